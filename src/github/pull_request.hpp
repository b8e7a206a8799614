#pragma once

// What opening a pull request needs of GitHub besides the request itself: telling whether two
// repositories are one, whether a remote's push addresses all lead to one place, where a fork comes
// from, the head of the pull request, and the request.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "github/client.hpp"
#include "github/records.hpp"

namespace tavlen::github {

// Both owners and both names equal, ignoring ASCII case.
bool same_repo(const RepoRef& a, const RepoRef& b);

// Whether every push address leads where the first does: the same text, or, when the first names a
// repository on the GitHub web host, one that names the same repository in any ASCII case.
bool push_urls_agree(std::string_view first, const std::vector<std::string>& all, std::string_view web_host);

// The "head" (and "head_repo") of a pull request from `origin` into `linked`.
struct PullHead {
    std::string head;
    std::optional<std::string> head_repo;
    bool operator==(const PullHead&) const = default;
};

// The bare branch for the linked repository itself; "{owner}:{branch}" for a fork, with the fork's name
// as head_repo when the same account owns both.
PullHead pull_head(const RepoRef& linked, const RepoRef& origin, std::string_view branch);

// The full name of the root of the repository's fork network, ASCII lower-cased: the reply's
// "source" → "full_name", else its own "full_name"; Unexpected "no repository name" when neither is text.
core::Task<GitHubResult<std::string>> repo_network_root(const GitHubClient& client, std::string owner,
                                                        std::string name);

struct NewPull {
    std::string title;
    std::string body;
    PullHead head;
    std::string base;
    bool draft = false;
};

// {"title","body","head","base","draft"} and "head_repo" when set; title and body as written.
Json new_pull_json(const NewPull& pull);

// POST /repos/{owner}/{name}/pulls; the created pull request, its checks none.
core::Task<GitHubResult<PullSummary>> create_pull(const GitHubClient& client, std::string owner,
                                                  std::string name, NewPull pull);

}  // namespace tavlen::github
