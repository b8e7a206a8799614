#pragma once

// The workspace command family: the open list and the workspace records as the window uses them.

#include <expected>
#include <filesystem>

#include "app/base/command_error.hpp"
#include "app/commands/command_table.hpp"
#include "storage/workspaces.hpp"

namespace tavlen::app {

class App;

// Opens or adds the workspace of a folder: checks the folder (before any lock), stores or refreshes its
// row and adds it to the open list under the database lock, then emits workspace_opened. Any thread;
// the caller must not hold the database lock.
std::expected<storage::Workspace, CommandError> open_workspace_by_path(App& app, const std::filesystem::path& folder);

CommandResult open_workspaces(App& app, const Args& args);
CommandResult find_workspaces(App& app, const Args& args);
CommandResult open_workspace(App& app, const Args& args);
CommandResult close_workspace(App& app, const Args& args);
core::Task<CommandResult> remove_workspace(App& app, Args args);
core::Task<CommandResult> pick_workspace(App& app, Args args);
core::Task<CommandResult> reveal_path(App& app, Args args);

}  // namespace tavlen::app
