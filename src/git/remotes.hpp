#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/config_readers.hpp"
#include "git/git_error.hpp"

// A repository's remotes, and the Git LFS checks that tell whether large files would come from (or go to)
// somewhere other than origin. Git LFS itself is never run. Every operation blocks on git.
namespace tavlen::git {

// The LFS place texts besides a host name.
inline constexpr std::string_view another_address = "another address";
inline constexpr std::string_view configured_program = "a program the folder's Git config names";

// The remote's URL, or none (no such remote, git failed, empty answer).
std::optional<std::string> remote_url(const std::filesystem::path& folder, std::string_view remote);

// The remote's push URLs in git's order; empty on any failure.
std::vector<std::string> remote_push_urls(const std::filesystem::path& folder, std::string_view remote);

// Adds the remote "origin" with this URL.
std::expected<void, GitError> add_origin_remote(const std::filesystem::path& folder, std::string_view url);

// Fetches origin, asks it for its default branch and checks that branch out tracking origin's, with Git
// LFS smudging skipped when LFS would fetch from elsewhere. None (after the fetch, nothing changed) when
// origin's HEAD names no branch; otherwise the branch and the LFS place.
std::expected<std::optional<std::pair<std::string, std::optional<std::string>>>, GitError>
checkout_origin_default_branch(const std::filesystem::path& folder);

// The entries of the repository's own configuration (scope local or worktree) whose key matches.
std::vector<ConfigEntry> repo_local_config(const std::filesystem::path& folder, std::string_view expression);

// The Git LFS addresses that apply, in order, from the repository's own configuration and the .lfsconfig
// files (work tree, index, HEAD and, with a ref, the ref's); includes give "another address".
std::expected<std::vector<std::string>, GitError> lfs_endpoint_config(const std::filesystem::path& folder,
                                                                      const std::optional<std::string>& ref,
                                                                      const std::vector<std::string>& remotes);

// The first of `urls` that is rewritten by the repository's own insteadOf settings or leads to no place of
// `origins`: its host, or "another address"; none when every URL is fine.
std::optional<std::string> insteadof_rewrites(const std::filesystem::path& folder, const std::vector<std::string>& urls,
                                              const std::vector<std::string>& origins);

struct UrlParts {
    std::string scheme;  // ssh, http, https or file
    std::string host;    // lower case, with any port
    std::string path;    // without slashes at its ends, "/info/lfs" and ".git"
    bool operator==(const UrlParts&) const = default;
};

// Reads an ssh, http(s) or file URL, or an scp-like address; none for anything else or anything with
// white space, control characters, "#", "?" or "\".
std::optional<UrlParts> remote_url_parts(std::string_view url);

// Whether two URLs lead to the same place: same host and path, and a plain http first URL only matches
// another http one.
bool same_place(std::string_view url, std::string_view other);

// Where Git LFS would fetch the files of `ref` (a full ref name) from when that is not origin: a host,
// "another address", or "a program the folder's Git config names"; none for origin or nowhere.
std::expected<std::optional<std::string>, GitError> lfs_source_elsewhere(const std::filesystem::path& folder,
                                                                         std::string_view ref);

// The next entry of the listing whose name can be read and is valid UTF-8; none at the end.
std::optional<std::string> next_dir_entry_name(std::filesystem::directory_iterator& it);

}  // namespace tavlen::git
