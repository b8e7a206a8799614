#pragma once

// Opening a pull request from the workspace's branch. The user confirmed a branch and an origin in the
// interface; the command checks again, on the workspace as it is now, everything that confirmation
// rested on, and only then pushes the branch and asks GitHub for the pull request. It takes no lock on
// the workspace: these checks are the guard against changes since the confirmation.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/commands/command_table.hpp"
#include "core/json_reader.hpp"

namespace tavlen::app {

// The `input` of github_create_pull: `origin` in the shown form of a remote address.
struct PullInput {
    std::string title;
    std::string body;
    std::string base;
    bool draft = false;
    std::string origin;
    std::string branch;
};

// All six members required.
core::json::ReadResult<PullInput> read_pull_input(const core::json::Value& v);

// The branch the workspace is on and origin's first push address.
struct PullWorkspace {
    std::string branch;
    std::string push_url;
};

// Refuses a detached HEAD, another branch than the confirmed one, the base branch, and an origin with
// no push address or with push addresses that lead to more than one place. Blocks on git.
std::expected<PullWorkspace, CommandError> check_pull_workspace(const std::filesystem::path& root,
                                                                std::string_view branch,
                                                                std::string_view base,
                                                                std::string_view web_host);

// Reply: the created pull request (checks null). Emits git_changed once the branch is pushed.
core::Task<CommandResult> github_create_pull(App& app, Args args);

}  // namespace tavlen::app
