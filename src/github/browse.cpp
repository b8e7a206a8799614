/*
 * Reads repositories, issues, pull requests and check results from GitHub and shapes the JSON into
 * the program's own types. The list and detail functions are coroutines that build a path, await
 * the client and pass each item to a small reader; a failed main request ends them with its error.
 * Only the check lookups in list_pulls may fail without losing the answer. comment_pages and
 * fold_checks do no requests, so the page arithmetic and the overall check state can be worked out
 * apart from the network.
 */
#include "github/browse.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavlen::github {
namespace {

using core::json::Kind;
using core::json::Value;

// Gives "" when string_member finds nothing, so callers cannot tell a missing text from an empty
// one.
std::string browse_text(const Value& v, std::string_view key) {
    const std::string* s = string_member(v, key);
    return s ? *s : std::string();
}

IssueComment read_comment(const Value& v) {
    IssueComment c;
    // The author stays empty when the comment has no "user" member.
    if (v.kind == Kind::Object)
        if (const Value* user = v.find("user")) c.author = browse_text(*user, "login");
    c.body = browse_text(v, "body");
    c.created_at = browse_text(v, "created_at");
    return c;
}

bool is_commit_id(std::string_view sha) {
    // A full SHA-1 id has 40 hex digits and a SHA-256 one has 64; shortened ids are refused.
    if (sha.size() != 40 && sha.size() != 64) return false;
    for (const char c : sha)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Null stands for a missing key, a value of another kind and a parent that is no object, so
// fold_checks needs a single test before it loops.
const Value* array_member(const Value& v, std::string_view key) {
    const Value* a = v.kind == Kind::Object ? v.find(key) : nullptr;
    return a && a->kind == Kind::Array ? a : nullptr;
}

}  // namespace

Json issue_detail_json(const IssueDetail& d) {
    Json out = Json::object();
    out["summary"] = issue_summary_json(d.summary);
    out["body"] = d.body;
    Json comments = Json::array();
    for (const auto& c : d.comments) {
        Json j = Json::object();
        j["author"] = c.author;
        j["body"] = c.body;
        j["created_at"] = c.created_at;
        comments.push_back(std::move(j));
    }
    out["comments"] = std::move(comments);
    return out;
}

core::Task<GitHubResult<std::vector<RepoInfo>>> list_repos(const GitHubClient& client) {
    // The view refers to a string literal, so it stays valid while the coroutine is suspended.
    const std::string_view path = "/user/repos?sort=updated&per_page=100";
    auto pages = co_await github_get_pages(client, path);
    if (!pages) co_return std::unexpected(std::move(pages.error()));
    std::vector<RepoInfo> repos;
    for (const Value& page : pages->pages)
        if (page.kind == Kind::Array)
            for (const Value& item : page.items) repos.push_back(read_repo_json(item));
    co_return repos;
}

core::Task<GitHubResult<std::vector<IssueSummary>>> list_open_issues(const GitHubClient& client,
                                                                     std::string owner, std::string name) {
    // The owner and name are taken by value because the coroutine may outlive the caller's
    // strings. The client is a reference and has to outlive the task.
    std::vector<IssueSummary> issues;
    std::optional<std::string> path =
        fmt::format("/repos/{}/{}/issues?state=open&sort=updated&per_page=100", owner, name);
    // Pages are counted as well as issues, since a page of nothing but pull requests adds no issue
    // and the loop could otherwise run on through a long list.
    for (std::size_t fetched = 0; path && fetched < kMaxPages && issues.size() < kMaxIssues; ++fetched) {
        core::HttpRequest request = github_headers(client, "GET", *path);
        auto page = co_await github_response(client, std::move(request));
        if (!page) co_return std::unexpected(std::move(page.error()));
        if (page->value.kind == Kind::Array)
            for (const Value& item : page->value.items) {
                // GitHub lists pull requests among the issues; whatever "pull_request" holds marks one.
                if (item.kind == Kind::Object && item.find("pull_request")) continue;
                issues.push_back(read_issue_json(item));
            }
        // Without a next page the path becomes empty, and that ends the loop.
        path = std::move(page->next);
    }
    // A page is added whole, so the last one can overshoot the limit.
    if (issues.size() > kMaxIssues) issues.resize(kMaxIssues);
    co_return issues;
}

std::pair<std::uint64_t, std::uint64_t> comment_pages(std::uint64_t count) {
    // Rounds up to pages of 100, with at least page 1 even for no comments: 250 comments give page
    // 3, and 200 give page 2.
    const std::uint64_t last = std::max<std::uint64_t>(1, (count + 99) / 100);
    const std::uint64_t on_last = count >= 100 * (last - 1) ? count - 100 * (last - 1) : 0;
    // One page is enough if the last holds kMaxComments; otherwise the page before it is fetched
    // too. For 250 comments the last page holds 50, so a cap of 100 gives pages 2 to 3. The outer
    // max keeps the result from falling to page 0.
    const std::uint64_t first = std::max<std::uint64_t>(1, on_last >= kMaxComments ? last : last - 1);
    return {first, last};
}

core::Task<GitHubResult<IssueDetail>> fetch_issue_detail(const GitHubClient& client, std::string owner,
                                                         std::string name, std::uint64_t number) {
    const std::string issue_path = fmt::format("/repos/{}/{}/issues/{}", owner, name, number);
    auto issue = co_await github_get(client, issue_path);
    if (!issue) co_return std::unexpected(std::move(issue.error()));
    const std::string comments_path = issue_path + "/comments?per_page=100";
    std::vector<Value> pages;
    const Value* count = issue->kind == Kind::Object ? issue->find("comments") : nullptr;
    if (count && count->kind == Kind::Unsigned) {
        // GitHub lists comments oldest first, so the newest are on the last pages and the earlier
        // ones need not be fetched.
        const auto [first, last] = comment_pages(count->unsigned_value);
        for (std::uint64_t page_number = first; page_number <= last; ++page_number) {
            core::HttpRequest request =
                github_headers(client, "GET", fmt::format("{}&page={}", comments_path, page_number));
            auto page = co_await github_response(client, std::move(request));
            if (!page) co_return std::unexpected(std::move(page.error()));
            pages.push_back(std::move(page->value));
        }
    } else {
        // Without a usable count the last page is unknown, so the pages are read from the start.
        auto all = co_await github_get_pages(client, comments_path);
        if (!all) co_return std::unexpected(std::move(all.error()));
        pages = std::move(all->pages);
    }
    // Holds pointers into pages, which must not be changed or moved until the comments are read
    // below.
    std::vector<const Value*> joined;
    for (const Value& page : pages)
        if (page.kind == Kind::Array)
            for (const Value& item : page.items) joined.push_back(&item);
    IssueDetail detail;
    detail.summary = read_issue_json(*issue);
    detail.body = browse_text(*issue, "body");
    // Skips from the front so that the newest comments remain: 150 fetched with a cap of 100 would
    // skip the first 50.
    const std::size_t skip = joined.size() > kMaxComments ? joined.size() - kMaxComments : 0;
    for (std::size_t i = skip; i < joined.size(); ++i) detail.comments.push_back(read_comment(*joined[i]));
    co_return detail;
}

ChecksState fold_checks(const GitHubPages& runs, const GitHubPages& statuses) {
    ChecksState s;
    for (const Value& page : runs.pages)
        if (const Value* list = array_member(page, "check_runs"))
            for (const Value& run : list->items) {
                const std::string* status = string_member(run, "status");
                // A run with no status counts as pending, not as failed, and its conclusion is not
                // looked at.
                if (!status || *status != "completed") {
                    ++s.pending;
                    continue;
                }
                // Neutral and skipped runs do not hold a commit back. A finished run with any
                // other conclusion, or with none, counts as failed.
                const std::string* conclusion = string_member(run, "conclusion");
                const bool passed = conclusion && (*conclusion == "success" || *conclusion == "neutral" ||
                                                   *conclusion == "skipped");
                ++(passed ? s.passed : s.failed);
            }
    for (const Value& page : statuses.pages)
        if (const Value* list = array_member(page, "statuses"))
            for (const Value& status : list->items) {
                // Here a missing state falls through to failed, unlike a check run without a
                // status.
                const std::string* state = string_member(status, "state");
                if (state && *state == "success")
                    ++s.passed;
                else if (state && *state == "pending")
                    ++s.pending;
                else
                    ++s.failed;
            }
    using State = ChecksState::State;
    // The order sets the priority: one failure outweighs any number of passes or pending checks.
    // Results that were not all read (more) count as pending, because a failure could be among the
    // rest; 5 passes with more to come is Pending, not Success.
    if (s.failed > 0)
        s.state = State::Failure;
    else if (s.pending > 0 || runs.more || statuses.more)
        s.state = State::Pending;
    else if (s.passed > 0)
        s.state = State::Success;
    else
        s.state = State::None;
    return s;
}

core::Task<GitHubResult<std::vector<PullSummary>>> list_pulls(const GitHubClient& client, std::string owner,
                                                              std::string name) {
    const std::string list_path = fmt::format(
        "/repos/{}/{}/pulls?state=all&sort=updated&direction=desc&per_page={}", owner, name, kMaxPulls);
    auto list = co_await github_get(client, list_path);
    if (!list) co_return std::unexpected(std::move(list.error()));
    std::vector<PullSummary> pulls;
    // An answer that is no array gives an empty list, not an error.
    if (list->kind != Kind::Array) co_return pulls;
    for (const Value& item : list->items) {
        PullSummary pull = read_pull_json(item);
        const Value* head = item.kind == Kind::Object ? item.find("head") : nullptr;
        const std::string* sha = head ? string_member(*head, "sha") : nullptr;
        // Only a commit id goes into the check paths, so GitHub's answer cannot steer the request.
        if (pull.state == "open" && sha && is_commit_id(*sha)) {
            // Each open pull costs at least two further requests, made one after the other; closed
            // ones cost none.
            const std::string runs_path =
                fmt::format("/repos/{}/{}/commits/{}/check-runs?per_page=100", owner, name, *sha);
            auto runs = co_await github_get_pages(client, runs_path);
            if (runs) {
                const std::string status_path =
                    fmt::format("/repos/{}/{}/commits/{}/status?per_page=100", owner, name, *sha);
                auto statuses = co_await github_get_pages(client, status_path);
                // Both lookups must succeed, as half the results could show a failing commit as
                // passed. Otherwise the pull is still listed, with its checks as read_pull_json
                // left them.
                if (statuses) pull.checks = fold_checks(*runs, *statuses);
            }
        }
        pulls.push_back(std::move(pull));
    }
    co_return pulls;
}

}  // namespace tavlen::github
