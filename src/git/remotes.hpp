#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A repository's remotes, and the Git LFS checks that tell whether large files would come from (or go to)
// somewhere other than origin. Git LFS itself is never run. Every operation blocks on git.
namespace tavlen::git {

// The remote's URL, or none (no such remote, git failed, empty answer).
std::optional<std::string> remote_url(const std::filesystem::path& folder, std::string_view remote);

// The remote's push URLs in git's order; empty on any failure.
std::vector<std::string> remote_push_urls(const std::filesystem::path& folder, std::string_view remote);

}  // namespace tavlen::git
