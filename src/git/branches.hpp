#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "git/git_error.hpp"

// Branch names, creating and switching branches behind their filter and Git LFS guards. Every operation
// takes the repository's top-level folder, blocks on git, and is meant for the blocking pool.
namespace tavlen::git {

// A path relative to the top level and the name of the filter driver it goes through.
using FilteredPath = std::pair<std::string, std::string>;

// The paths whose "filter" attribute names one of `drivers`, in git's order. No paths: none, and git is
// not run.
std::expected<std::vector<FilteredPath>, GitError> paths_with_filter(const std::filesystem::path& toplevel,
                                                                     const std::vector<std::string>& paths,
                                                                     const std::vector<std::string>& drivers);

}  // namespace tavlen::git
