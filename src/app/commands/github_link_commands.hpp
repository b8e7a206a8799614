#pragma once

// Tying a workspace to a GitHub repository, and what the workspace's GitHub panel shows of it.

#include "app/commands/command_table.hpp"

namespace tavlen::app {

// {"repo","from","origin","current_branch","ahead","has_upstream"}: the repository the workspace belongs
// to (read from GitHub, so GitHub must be connected when there is one), origin's shown push address, and
// the folder's branch state; nulls (not errors) for a folder in no repository.
core::Task<CommandResult> github_workspace_repo(App& app, Args args);

// Stores `repo` ("owner/name"; null unlinks) as the workspace's link and, when its Git is on, sets the
// folder up for it: {"setup","branch","origin","lfs_elsewhere"}. Sends git_changed after every stored
// link. An unknown workspace fails not_found and stores nothing.
core::Task<CommandResult> github_link_repo(App& app, Args args);

}  // namespace tavlen::app
