#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_error.hpp"

namespace tavlen::git {

// The options of one git run; the defaults (all absent or false) are what most runs use.
struct GitRunOptions {
    // Given to the child as GIT_WORK_TREE (see repository_toplevel).
    std::optional<std::filesystem::path> work_tree;
    // When it becomes true while git runs, the run is ended and fails as stopped. Owned by the caller.
    const std::atomic<bool>* stop = nullptr;
    // Hooks may run; otherwise core.hooksPath is /dev/null and configured hooks are disabled.
    bool run_hooks = false;
    // The run reaches remotes: the transport and network overrides and the network environment.
    bool network = false;
    // GIT_LFS_SKIP_SMUDGE=1.
    bool skip_lfs_smudge = false;
    // The repository's own filter drivers are marked required, so git fails rather than store a file
    // unfiltered.
    bool require_filters = false;
};

// What a successful run gives: standard output, at most 4 MiB, and whether more came; with the exit code
// and standard error for callers that accept codes besides 0 and must tell an answer from a failure.
struct GitOutput {
    std::string stdout_data;
    bool truncated = false;
    int exit_code = 0;
    std::string stderr_data;
};

inline constexpr std::size_t git_output_cap = 4 * 1024 * 1024;

// Runs git in `folder` with the fixed prefix ("-c core.quotepath=false -c color.ui=false -c core.pager=cat"),
// the environment rebuilt from a short list, and the overrides of inspect_repo_config; never through a
// shell. `stdin_data` absent gives the null device. Exit codes in `accepted_codes` count as success like 0.
// A run that outlives `timeout_secs` or is stopped gets SIGTERM and then SIGKILL on its whole process
// group and fails "git {subcommand} timed out" / "was stopped". Blocks; meant for the blocking pool; any
// thread.
std::expected<GitOutput, GitError> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                           const std::optional<std::string>& stdin_data, unsigned timeout_secs,
                                           const std::vector<int>& accepted_codes, const GitRunOptions& options);

// run_git without standard input, with 30 seconds, no accepted codes and the default options.
std::expected<GitOutput, GitError> run_git_plain(const std::filesystem::path& folder, const std::vector<std::string>& args);

// Refuses a path argument that is empty, absolute ("/...") or has a ".." component (between "/" or "\")
// with Invalid "invalid path {}".
std::expected<void, GitError> check_git_relative_path(std::string_view path);

// For callers that run git in a folder they did not choose: the repository root around `folder` when git
// would take its work tree from somewhere outside it (the caller then passes it as work_tree); none for
// an ordinary repository or no repository.
std::optional<std::filesystem::path> repository_toplevel(const std::filesystem::path& folder);

// The subcommand named in error texts: the first argument not starting with "-", or empty.
std::string git_subcommand(const std::vector<std::string>& args);

// The failure message of a git that exited with a code not accepted: standard error without hint and
// blank lines, else the trimmed standard output, else "git exited with code {}".
std::string git_failure_message(std::string_view stderr_bytes, std::string_view stdout_bytes, int exit_code);

}  // namespace tavlen::git
