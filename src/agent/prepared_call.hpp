#pragma once

// A tool call after preparation: everything the approval step shows and judges, and everything the
// execution (or, for the team tools, the leadership) needs to carry it out. Plain data; preparation makes
// it on a blocking thread and hands it on by value.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/delegate_check.hpp"
#include "agent/tool_args.hpp"
#include "agent/tool_paths.hpp"
#include "agent/tool_registry.hpp"
#include "storage/tool_actions.hpp"
#include "workspace/change_set.hpp"

namespace tavlen::agent {

struct ListAction {
    std::string path;                     // as given; "" is the workspace root
    std::optional<OutsideTarget> outside;  // the approved folder when it lies outside the project
};

struct ReadAction {
    std::string path;  // as given
    std::optional<std::uint64_t> start_line;
    std::optional<std::uint64_t> end_line;  // never below start_line
    std::optional<OutsideTarget> outside;    // the approved file when it lies outside the project
};

struct SearchAction {
    std::string query;
    bool regex = false;
    std::optional<std::string> glob;
    std::optional<std::uint64_t> context;
    std::optional<std::uint64_t> max_results;
    bool operator==(const SearchAction&) const = default;
};

struct GitStatusAction {
    bool operator==(const GitStatusAction&) const = default;
};

struct GitDiffAction {
    std::optional<std::string> path;  // as given
    bool staged = false;
    bool operator==(const GitDiffAction&) const = default;
};

struct SkillLoadAction {
    std::string name;
    bool operator==(const SkillLoadAction&) const = default;
};

struct FileChangeAction {
    std::vector<workspace::FileChange> changes;  // exactly one change
};

struct CommandAction {
    std::string program;
    std::vector<std::string> args;
    std::filesystem::path cwd;  // absolute working folder
    std::uint64_t timeout_seconds = 0;
    // The workspace root the kernel keeps the command in (command_sandbox.hpp); none when commands may
    // reach outside: not kept inside the project, or a call the user approved as reaching outside.
    std::optional<std::filesystem::path> confined_to;
    bool operator==(const CommandAction&) const = default;
};

struct CommitAction {
    std::string message;
    std::vector<std::string> paths;  // as given
    bool operator==(const CommitAction&) const = default;
};

// A team_delegate call as the team's leader checks it, its inputs read; carried out by the team
// leadership.
struct DelegateAction {
    JobRequest request;
    bool operator==(const DelegateAction&) const = default;
};

struct WaitAction {
    std::vector<std::string> job_ids;  // none: every open job
    std::uint64_t timeout_seconds = 0;
    bool operator==(const WaitAction&) const = default;
};

struct ReviewAction {
    std::string job_id;
    std::string decision;  // accept, rework, reject or tests_failed
    std::optional<std::string> feedback;
    bool operator==(const ReviewAction&) const = default;
};

// One variant per kind of action, in the tools' order (edit_file and write_file share FileChange).
using PreparedAction = std::variant<ListAction, ReadAction, SearchAction, GitStatusAction, GitDiffAction,
                                    SkillLoadAction, FileChangeAction, CommandAction, CommitAction,
                                    DelegateAction, WaitAction, ReviewAction>;

struct PreparedCall {
    std::string title;                              // one line naming the call for the user
    std::optional<storage::Provenance> provenance;  // a file change that applies a finished team job
    std::optional<std::string> outside;             // why the call reaches outside the project
    std::optional<storage::ActionPreview> preview;  // what approval shows
    PreparedAction action;
    bool git_secrets_risk = false;  // auto mode only: a git read whose output may show secret files
    bool cwd_protected = false;     // a command whose working folder lies in a protected place
    ToolCategory category = ToolCategory::Read;
    Tool tool = Tool::WorkspaceList;
};

}  // namespace tavlen::agent
