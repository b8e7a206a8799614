#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/command_error.hpp"

namespace tavlen::workspace {
struct WorkspaceError;
}

namespace tavlen::app {

struct AppState;

// The one lookup of a workspace's folder that every file and git command, the GitHub commands and the
// agent's run steps start from: the row of id read under the database lock, then its stored root
// resolved to a canonical folder with the lock released. Changes nothing. Errors: "workspace not found"
// (not_found), storage, or the root's WorkspaceError ("does not exist: {}", "not a folder: {}",
// "cannot resolve {}: {}", "invalid path: workspace root must be canonical"). Any thread; the caller must
// not hold the database lock; it touches the file system, so asynchronous code calls it from blocking work
// or accepts a short block.
std::expected<std::filesystem::path, CommandError> load_workspace(AppState& state, std::string_view id);

// Whether the user has Git on for the workspace: false without a workspace, and when its row is gone or
// cannot be read. Takes the database lock for the row read; the caller must not hold it.
bool workspace_git_enabled(AppState& state, const std::optional<std::string>& workspace_id);

// A workspace or file failure in a command: its displayed text, and the code of its kind.
CommandError command_error_from(const workspace::WorkspaceError& error);

}  // namespace tavlen::app
