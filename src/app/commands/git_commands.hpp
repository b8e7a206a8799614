#pragma once

// The window's git commands: status, the diff of one file, the log, branches and switching, staging,
// unstaging and committing. Each looks the workspace up, does its git work in one task on the blocking
// pool in the repository around the workspace's root, and maps a GitError to its command error. The four
// that change the repository announce git_changed {workspace_id} after success, before they reply.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/command_error.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"

namespace tavlen::git {
struct GitError;
struct RepoStatus;
}  // namespace tavlen::git

namespace tavlen::app {

class App;
class Args;
struct AppState;

// A command's reply: its result as JSON, or its error.
using GitCommandResult = std::expected<Json, CommandError>;

// Shared with the GitHub commands. NotInstalled, Failed and OutputTooLarge become git, NotARepository
// not_found and Invalid invalid_input; the message is the error's display text.
CommandError command_error_from_git(git::GitError error);

// Shared with the GitHub commands: refuses while a worker's direct job changes files in the workspace
// (invalid_input), or while a chat or task run there may change files or has a worker changing files on
// its behalf (busy). Holds each registry's lock only while it looks; nothing is
// reserved after it returns. Any thread.
std::expected<void, CommandError> ensure_branch_movable(AppState& state, std::string_view workspace_id);

// Gives every status entry whose path, or else whose path before a rename or copy, may hold secrets that
// reason as its protection; other entries keep what the status read gave them.
void mark_protected_entries(git::RepoStatus& status);

// The repository's status with protection marks; an unknown workspace, a missing folder and a folder
// outside any repository all reply the empty status (is_repo false).
core::Task<GitCommandResult> git_status(App& app, std::string workspace_id);

// The unified diff of one file relative to the repository's top folder: untracked (against /dev/null),
// staged, or in the work tree. A path that may hold secrets is refused before git runs.
core::Task<GitCommandResult> git_diff(App& app, std::string workspace_id, std::string path, bool staged,
                                      bool untracked);

// The newest commits reachable from HEAD, newest first (`limit` 0 reads as 1, at most 500).
core::Task<GitCommandResult> git_log(App& app, std::string workspace_id, std::uint32_t limit);

// The local branches.
core::Task<GitCommandResult> git_branches(App& app, std::string workspace_id);

// Makes the branch at HEAD and switches to it (`create`), or switches to it behind the branch guards;
// null, or where Git LFS would have fetched the branch's large files from.
core::Task<GitCommandResult> git_switch_branch(App& app, std::string workspace_id, std::string name, bool create);

// Stages the paths; one that may hold secrets needs `allow_protected`.
core::Task<GitCommandResult> git_stage(App& app, std::string workspace_id, std::vector<std::string> paths,
                                       bool allow_protected);

// Takes the staged changes of the paths back out of the index; the work tree is not touched.
core::Task<GitCommandResult> git_unstage(App& app, std::string workspace_id, std::vector<std::string> paths);

// Commits what is staged; a staged path that may hold secrets needs `allow_protected`. Replies the
// new commit.
core::Task<GitCommandResult> git_commit(App& app, std::string workspace_id, std::string message,
                                        bool allow_protected);

// The bodies of the command table's rows: each reads its arguments (already checked by the router, an
// absent allowProtected as false) and runs the command above.
core::Task<GitCommandResult> git_status(App& app, Args args);
core::Task<GitCommandResult> git_diff(App& app, Args args);
core::Task<GitCommandResult> git_log(App& app, Args args);
core::Task<GitCommandResult> git_branches(App& app, Args args);
core::Task<GitCommandResult> git_switch_branch(App& app, Args args);
core::Task<GitCommandResult> git_stage(App& app, Args args);
core::Task<GitCommandResult> git_unstage(App& app, Args args);
core::Task<GitCommandResult> git_commit(App& app, Args args);

}  // namespace tavlen::app
