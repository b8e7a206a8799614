#pragma once

// The leader's team_delegate call, checked before it is shown for approval or run: the job type, the
// strategy, the access a file-changing job needs, the owned files, the inputs read within a budget, and
// the files the job may change. Synchronous and blocking: it reads files and may run git, on the
// blocking thread of the call's preparation; it writes and claims nothing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/prepare_error.hpp"
#include "agent/tool_args.hpp"
#include "storage/chats.hpp"
#include "storage/job_type.hpp"
#include "workspace/workspace_error.hpp"

namespace tavlen::agent {

using storage::AccessMode;
using storage::JobType;

// The most bytes of inputs, text and instructions one job may carry.
inline constexpr std::uint64_t kJobBudgetBytes = 49152;

// One file the worker reads.
struct JobInput {
    std::string path;          // as the leader wrote it; an owned file read as input: its normalised path
    std::string text;          // the file's text, or the range's lines joined with "\n"
    std::string content_hash;  // of the whole file as read, before a range was cut
    std::optional<std::string> range_label;  // "lines {}–{} of {}"; none for a whole file

    bool operator==(const JobInput&) const = default;
};

// A checked team_delegate call.
struct JobRequest {
    std::string title;         // "Delegate {job type}: {subject}"
    std::string instructions;  // as the leader wrote them, untrimmed
    std::vector<JobInput> inputs;
    std::vector<std::string> owned_files;   // normalised, without repeats; empty for jobs that only read
    std::optional<std::string> acceptance;  // only when it holds more than white space, untrimmed
    std::optional<std::string> text;        // inputs.text under the same rule, or the diff taken
    std::optional<std::string> worker;
    std::optional<std::string> reason;
    bool wait = false;  // as given, else the job type's default
    JobType job_type = JobType::SummarizeFile;

    bool operator==(const JobRequest&) const = default;
};

// Refusals are invalid_arguments sentences for the leader model, tried in a fixed order with the first
// one ending the check; failures of reading a file or of git keep the kind their source gave them.
std::expected<JobRequest, PrepareError> check_delegate_call(const std::filesystem::path& root,
                                                            bool git_enabled, const DelegateArgs& args,
                                                            AccessMode access);

// The paths the job may change: its owned files; for write_docstrings and mechanical_edit without owned
// files, every input's path; nothing for the job types that only read.
std::vector<std::string> job_writable_paths(const JobRequest& request);

// Whether a write of `content` to `path` could be made, asked of the change-set preview; writes nothing.
std::expected<void, workspace::WorkspaceError> preview_new_file(const std::filesystem::path& root,
                                                                std::string_view path,
                                                                std::string_view content);

// The budget refusal: the total, and the three largest inputs with their sizes and lines.
std::string budget_exceeded_message(std::span<const JobInput> inputs, const std::optional<std::string>& text,
                                    std::string_view instructions);

// One path the job may change: refused when it goes through a symbolic link, is a hard link, or (for
// write_docstrings) is of a kind whose comments Tavlen does not know.
std::expected<void, PrepareError> check_writable_path(const std::filesystem::path& root, JobType type,
                                                      std::string_view path);

// The diff a draft_commit_message or review_diff job looks at when given no text and no inputs: for a
// commit message the staged changes, else the unstaged ones; for a review only the unstaged ones.
std::expected<std::string, PrepareError> working_tree_diff_text(const std::filesystem::path& root,
                                                                bool git_enabled, JobType type);

}  // namespace tavlen::agent
