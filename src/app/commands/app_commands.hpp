#pragma once

// The command bodies that belong to the router itself.

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/commands/command_table.hpp"

namespace tavlen::app {

CommandResult app_info(App& app, const Args& args);
CommandResult list_workspaces(App& app, const Args& args);
CommandResult open_workspace_path(App& app, const Args& args);
CommandResult set_workspace_git(App& app, const Args& args);
CommandResult remote_status(App& app, const Args& args);
CommandResult running_compat_check(App& app, const Args& args);

// The folder a typed workspace path names: white space (every Unicode White_Space character) trimmed
// from both ends, and a leading "~" or "~/" (or "~\") read as the home folder when there is one. None
// when nothing is left after trimming. `home` is HOME, else USERPROFILE, else none.
std::optional<std::filesystem::path> resolve_typed_folder(std::string_view typed,
                                                          const std::optional<std::filesystem::path>& home);
// The home folder of the environment: HOME, else USERPROFILE, else none.
std::optional<std::filesystem::path> home_folder();

}  // namespace tavlen::app
