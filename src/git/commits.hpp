#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "git/git_error.hpp"

// Commits, the log, capped diff text, and the sentence for a stop on a repository's own filter. Every
// operation takes the repository's top-level folder, blocks on git, and is meant for the blocking pool.
namespace tavlen::git {

// One commit as the log shows it.
struct CommitInfo {
    std::string hash;        // %H
    std::string short_hash;  // %h
    std::string subject;     // %s
    std::string author;      // %an
    std::string date;        // %aI, as git prints it
    bool operator==(const CommitInfo&) const = default;
};

// Keys hash, short_hash, subject, author, date.
void to_json(Json& out, const CommitInfo& commit);

// The paths in order when the list is not empty ("no files given") and each passes
// check_git_relative_path (its refusal is returned).
std::expected<std::vector<std::string>, GitError> check_git_paths(const std::vector<std::string>& paths);

// Commits what is staged, or with `paths` exactly those paths as they are in the work tree. The message
// (refused with "write a commit message" when blank, before git runs) is passed untrimmed on standard
// input. Hooks run; the repository's own filters are required, and a stop on one becomes the filter
// sentence. `stop` may end the commit from another thread. Returns the new commit.
std::expected<CommitInfo, GitError> commit_staged(const std::filesystem::path& toplevel, std::string_view message,
                                                  const std::vector<std::string>& paths,
                                                  const std::atomic<bool>* stop = nullptr);

// check_git_paths, then commit_staged with those paths.
std::expected<CommitInfo, GitError> commit_paths(const std::filesystem::path& toplevel, std::string_view message,
                                                 const std::vector<std::string>& paths,
                                                 const std::atomic<bool>* stop = nullptr);

// The newest commits, newest first: `limit` clamped to 1..500. A branch without commits gives none.
std::expected<std::vector<CommitInfo>, GitError> git_log_entries(const std::filesystem::path& toplevel,
                                                                 std::uint32_t limit);

// One entry per line with at least four NULs (hash, short hash, subject, author, date).
std::vector<CommitInfo> parse_log_entries(const std::vector<std::string>& lines);

// Text of at most 1 MiB unchanged; longer text cut on a character boundary at or below 1 MiB, followed by
// "\n… diff truncated …\n".
std::string truncate_diff(std::string text);

// The filter drivers the configuration of the repository around `folder` defines on its own (none when
// a quick look at its config file finds no filter settings).
std::vector<std::string> filter_config_entries(const std::filesystem::path& folder);

// The sentence for a git failure that stopped on one of the repository's own filters, as Invalid; every
// other error unchanged.
GitError filter_error_message(const std::filesystem::path& folder, GitError error);

// "{path} goes through the filter "{name}" this repository's own Git config sets up, ..."
std::string filter_sentence(std::string_view path, std::string_view driver);

// core::text_lines, as strings that outlive `text`.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace tavlen::git
