#pragma once

// Reading a repository's open issues, one issue with its latest comments, and the pull requests with
// the checks of the open ones. Every request of one call goes out after the one before it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "github/client.hpp"
#include "github/records.hpp"

namespace tavlen::github {

inline constexpr std::size_t kMaxIssues = 50;
inline constexpr std::size_t kMaxComments = 50;
inline constexpr std::size_t kMaxPulls = 20;

struct IssueComment {
    std::string author;
    std::string body;
    std::string created_at;
};

struct IssueDetail {
    IssueSummary summary;
    std::string body;
    std::vector<IssueComment> comments;  // the latest 50, in GitHub's order
};

// {"summary","body","comments":[{"author","body","created_at"}]}.
Json issue_detail_json(const IssueDetail& detail);

// The repositories of the token's user, most recently updated first (at most 5 pages of 100).
core::Task<GitHubResult<std::vector<RepoInfo>>> list_repos(const GitHubClient& client);

// At most 50 open issues, pull requests left out, from at most 5 pages.
core::Task<GitHubResult<std::vector<IssueSummary>>> list_open_issues(const GitHubClient& client,
                                                                     std::string owner, std::string name);

// One issue, its text and the pages that hold its latest 50 comments.
core::Task<GitHubResult<IssueDetail>> fetch_issue_detail(const GitHubClient& client, std::string owner,
                                                         std::string name, std::uint64_t number);

// The pages of comments to ask for so that the latest 50 of `count` are among them: first and last.
std::pair<std::uint64_t, std::uint64_t> comment_pages(std::uint64_t count);

// The 20 most recently updated pull requests; an open one whose head commit is known (40 or 64 hex
// digits) gets its checks, which stay none when a check request fails.
core::Task<GitHubResult<std::vector<PullSummary>>> list_pulls(const GitHubClient& client, std::string owner,
                                                              std::string name);

// The check runs' and statuses' pages folded into one state; `more` when either stopped at its page limit.
ChecksState fold_checks(const GitHubPages& runs, const GitHubPages& statuses);

}  // namespace tavlen::github
