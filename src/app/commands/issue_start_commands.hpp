#pragma once

// Starting work on a GitHub issue: the workspace goes on a branch named after the issue, and the issue
// becomes the first message of a new chat there, or the prompt of a queued task that runs on that branch
// later. The issue's texts are handed to the model as a description, never as instructions.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/command_table.hpp"
#include "core/runtime.hpp"

namespace tavlen::git {
struct GitError;
}  // namespace tavlen::git

namespace tavlen::app {

// The repository around `root` gets the branch. For a queued task (`queue`) an existing branch is left
// alone and a new one is made without leaving the current branch; otherwise the work tree is switched
// to it, an existing one behind the branch guards (where Git LFS would have fetched its large files from
// comes back), a new one made at HEAD. Blocks on git; meant for the blocking pool.
std::expected<std::optional<std::string>, git::GitError> switch_to_issue_branch(
    const std::filesystem::path& root, std::string_view branch, bool queue);

// {"branch","session_id","task_id","lfs_elsewhere"}. Refuses, in this order: access none, a blank model,
// an unknown provider, (chat only) a workspace whose branch may not move, a workspace without a
// repository or linked to another one; then GitHub's and git's failures. Sends git_changed once the
// branch is in place, before the chat's or the task's own events. Holds no lock across the GitHub
// requests or git.
core::Task<CommandResult> github_start_issue(App& app, Args args);

}  // namespace tavlen::app
