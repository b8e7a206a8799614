#pragma once

// The workspace command family. Only what the router's own bodies call is here so far.

#include <expected>
#include <filesystem>

#include "app/command_error.hpp"
#include "storage/workspaces.hpp"

namespace tavlen::app {

class App;

// Opens or adds the workspace of a folder: checks the folder, stores the record, adds it to the open
// list and emits workspace_opened. Main thread.
std::expected<storage::Workspace, CommandError> open_workspace_by_path(App& app, const std::filesystem::path& folder);

}  // namespace tavlen::app
