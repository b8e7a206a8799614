#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "git/git_error.hpp"

// Publishing a branch to origin, with its Git LFS objects when the repository holds any. Blocks on git;
// meant for the blocking pool.
namespace tavlen::git {

// The folder Git LFS keeps the repository's objects in, from "git lfs env" (30 seconds, no network);
// none when Git LFS is missing, fails or names no such folder. Relative to `toplevel` if not absolute.
std::optional<std::filesystem::path> lfs_media_dir(const std::filesystem::path& toplevel);

// Whether the folder holds anything: false when it cannot be opened or is empty; a failure while
// reading its first entry counts as holding something.
bool folder_has_entries(const std::filesystem::path& folder);

// Pushes the branch to origin under its own name and sets it as the branch's upstream. When the
// repository holds Git LFS objects, first refuses (Invalid) a repository-local Git LFS transfer program
// or LFS uploads that would go somewhere other than origin, then pushes the LFS objects.
std::expected<void, GitError> push_pull_branch(const std::filesystem::path& root, std::string_view branch);

}  // namespace tavlen::git
