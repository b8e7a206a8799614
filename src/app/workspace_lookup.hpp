#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "app/command_error.hpp"

namespace tavlen::workspace {
struct WorkspaceError;
}

namespace tavlen::app {

struct AppState;

// A workspace or file failure in a command: the error's text with the code its kind maps to.
CommandError command_error_from(const workspace::WorkspaceError& error);

// The root folder of a stored workspace as a canonical path, the lookup every file and git command starts
// with. Reads the row under the database lock ("workspace not found", not_found, for an unknown id) and
// releases the lock before it touches the file system; then the stored root must resolve, be a folder and
// resolve to itself once more. Changes nothing; does not look at the workspace's Git switch. Blocks
// briefly on the file system; any thread.
std::expected<std::filesystem::path, CommandError> load_workspace(AppState& state, std::string_view workspace_id);

}  // namespace tavlen::app
