#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/git_error.hpp"

// Branch names, creating and switching branches behind their filter and Git LFS guards. Every operation
// takes the repository's top-level folder, blocks on git, and is meant for the blocking pool.
namespace tavlen::git {

// Refuses an empty name, one beginning with "-", holding "@{" or exactly "@" without starting git, and
// any name git's check-ref-format refuses: Invalid "{} is not a valid branch name".
std::expected<void, GitError> check_branch_name(const std::filesystem::path& toplevel, std::string_view name);

// Creates the branch at the current commit; the work tree stays on the current branch.
std::expected<void, GitError> create_branch(const std::filesystem::path& toplevel, std::string_view name);

// Creates the branch at the current commit and makes it current (no file changes).
std::expected<void, GitError> create_and_switch_branch(const std::filesystem::path& toplevel, std::string_view name);

// Switches the work tree to the branch (local, or a remote-tracking branch git's own rule picks) after two
// guards: where Git LFS would fetch the branch's files from (returned, so callers can tell the user;
// LFS smudging is skipped then), and a refusal with the filter sentence when the switch would change a
// file that goes through a filter the repository's own configuration sets up, or a .gitattributes file,
// or the changes cannot be listed. Nothing has changed when a guard refuses.
std::expected<std::optional<std::string>, GitError> switch_branch_checked(const std::filesystem::path& toplevel,
                                                                          std::string_view name);

// A path relative to the top level and the name of the filter driver it goes through.
using FilteredPath = std::pair<std::string, std::string>;

// The paths whose "filter" attribute names one of `drivers`, in git's order. No paths: none, and git is
// not run.
std::expected<std::vector<FilteredPath>, GitError> paths_with_filter(const std::filesystem::path& toplevel,
                                                                     const std::vector<std::string>& paths,
                                                                     const std::vector<std::string>& drivers);

}  // namespace tavlen::git
