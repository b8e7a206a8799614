#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "git/git_error.hpp"

// Finding a folder's repository, its status, and the small queries built on the same runner. Every
// operation blocks on git and is meant for the blocking pool.
namespace tavlen::git {

// A folder's repository: the top level exactly as git printed it, and the folder's place inside it
// ("" at the top, else a relative folder ending in "/").
struct Repo {
    std::string toplevel;
    std::string prefix;
    bool operator==(const Repo&) const = default;
};

enum class ChangeKind { Added, Modified, Deleted, Renamed, Copied, TypeChanged };

// "added", "modified", "deleted", "renamed", "copied", "type_changed".
std::string_view change_kind_text(ChangeKind kind);

// The change kind of a porcelain status letter (A M D R C T); none for any other.
std::optional<ChangeKind> change_kind_from_letter(char letter);

struct StatusEntry {
    std::string path;                      // relative to the top level, as git printed it
    std::optional<std::string> orig_path;  // before a rename or copy
    std::optional<ChangeKind> staged;      // HEAD to index
    std::optional<ChangeKind> unstaged;    // index to work tree
    bool untracked = false;
    bool conflicted = false;
    std::optional<std::string> protection;  // the filter note here; the git_status command adds secret reasons
    bool operator==(const StatusEntry&) const = default;
};

struct RepoStatus {
    bool is_repo = false;
    std::string prefix;
    std::optional<std::string> branch;  // none when HEAD is detached
    std::optional<std::string> upstream;
    std::uint32_t ahead = 0;
    std::uint32_t behind = 0;
    std::vector<StatusEntry> files;
};

struct BranchInfo {
    std::string name;  // without "refs/heads/"
    bool current = false;
    std::optional<std::string> upstream;
    bool operator==(const BranchInfo&) const = default;
};

// Keys in field order, change kinds as their texts, absent values as null.
void to_json(Json& out, const StatusEntry& entry);
void to_json(Json& out, const RepoStatus& status);
void to_json(Json& out, const BranchInfo& branch);

// The repository around `folder`: NotARepository outside one (or for a bare repository not named
// explicitly); Invalid "this folder's Git config points at another folder, {}" when git's top level
// does not hold the folder.
std::expected<Repo, GitError> open_repository(const std::filesystem::path& folder);

// Branch, upstream, ahead and behind, and every changed, untracked and conflicted file, with the filter
// note on files that go through a filter the repository's own configuration sets up.
std::expected<RepoStatus, GitError> read_git_status(const Repo& repo);

// Reads porcelain v2 output (-z, --branch) into a status; the fields a header does not set stay as given.
void parse_status_output(std::string_view output, RepoStatus& status);

// The tracked paths among `paths` (all tracked files when none are given).
std::expected<std::vector<std::string>, GitError> list_files(const std::filesystem::path& folder,
                                                             const std::vector<std::string>& paths);

// The files that staging the paths would add or remove, as git's own dry run names them (relative to the
// top-level folder): a folder path stands for every file git would stage inside it. Stages nothing.
std::expected<std::vector<std::string>, GitError> files_to_stage(const std::filesystem::path& folder,
                                                                 const std::vector<std::string>& paths);

// The file names in the output of git's "add --dry-run": lines "add '{name}'" and "remove '{name}'".
// git does not quote names, so a name may hold a line break: every line that does not begin a record
// belongs to the name before it.
std::vector<std::string> parse_dry_run_names(std::string_view output);

// Stages the paths; a stop on one of the repository's own filters gives the filter sentence.
std::expected<void, GitError> stage_paths(const std::filesystem::path& folder, const std::vector<std::string>& paths);

// The local branches in git's order (by name).
std::expected<std::vector<BranchInfo>, GitError> list_branches(const std::filesystem::path& folder);

// One line of the branch listing: name NUL head-mark NUL upstream; none without a NUL.
std::optional<BranchInfo> parse_branch_rows(std::string_view line);

// The first push address of origin, or none.
std::optional<std::string> origin_push_url(const std::filesystem::path& folder);

}  // namespace tavlen::git
