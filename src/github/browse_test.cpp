/*
 * Drives the listing, detail and check-folding calls and compares both the results and the
 * requests that reached a scripted server. The server tests register answers by method, path and
 * query, run one coroutine to its end with a client whose base is that server, then look at what
 * was recorded. The fixture supplies one server, config and client; where a second set of answers
 * is needed, a test builds its own set locally. The folding test needs no server and hands parsed
 * JSON pages straight to the function.
 */
#include "github/browse.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/github_presets.hpp"

namespace tavlen::github {
namespace {

using nlohmann::json;
using testing::ScriptedServer;

class GitHubBrowse : public ::testing::Test {
  protected:
    // The client's base address comes from the running server, so the server has to exist before
    // either of the other two members.
    GitHubBrowse() : config_(make_config(server_)), client_(github_client("t", config_)) {}
    // Static because the constructor calls it before config_ exists, and because tests reuse it
    // for their local servers.
    static GitHubConfig make_config(const ScriptedServer& s) {
        GitHubConfig c;
        c.api_base = testing::github_origin(s);
        c.destination_guard = core::loopback_only_guard();
        return c;
    }
    std::string origin() const { return testing::github_origin(server_); }
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests()) out.push_back(r.target);
        return out;
    }
    // T appears only as the return type, so callers must name it. The callable makes the task when
    // block_on asks for it, and its by-reference captures stay valid because this call returns
    // only after the task is done.
    template <typename T, typename Make>
    T run(Make make) {
        return core::block_on<T>(make);
    }

    // Declaration order is initialization order: the server comes first, then the config made from
    // it, then the client made from the config. Reordering these would read a member that is not
    // built yet.
    ScriptedServer server_;
    GitHubConfig config_;
    GitHubClient client_;
};

// Two ways for the listing to stop: 50 issues found inside the first page, and the page limit
// reached with no issue found.
TEST_F(GitHubBrowse, OpenIssuesStopAtFiftyAndSkipPullRequests) {
    json full = json::array();
    for (int i = 1; i <= 100; ++i) full.push_back(testing::github_issue_json(i, "Issue"));
    // The answer names a second page, so the single recorded request shows that the count of 50
    // ended the paging, not a missing link.
    server_.set_default({"GET", "/repos/o/r/issues", "state=open&sort=updated&per_page=100"},
                        testing::github_answer(full, origin(), "/repos/o/r/issues?page=2"));
    const std::string owner = "o", name = "r";
    auto issues =
        run<GitHubResult<std::vector<IssueSummary>>>([&] { return list_open_issues(client_, owner, name); });
    ASSERT_TRUE(issues);
    EXPECT_EQ(issues->size(), 50u);
    EXPECT_EQ(issues->back().number, 50u);
    EXPECT_EQ(server_.requests().size(), 1u);

    ScriptedServer only_pulls;
    const std::string base = testing::github_origin(only_pulls);
    // Seven linked pages are more than the limit lets through. Were the limit gone, the later
    // pages would still answer and the request count would rise above five.
    for (int page = 1; page <= 7; ++page) {
        json pulls = json::array({testing::github_issue_pull_json(page, "PR")});
        pulls.push_back(testing::github_issue_json(100 + page, "null marks it too"));
        // The key's presence marks a pull request, whatever its value, so a null here must keep
        // the entry out of the issues.
        pulls.back()["pull_request"] = nullptr;
        only_pulls.set_default({"GET", "/i", "page=" + std::to_string(page)},
                               testing::github_answer(pulls, base, "/i?page=" + std::to_string(page + 1)));
    }
    // The first page is empty but links on, so an empty page must not end the walk.
    only_pulls.set_default({"GET", "/repos/o/r/issues"},
                           testing::github_answer(json::array(), base, "/i?page=1"));
    auto config = make_config(only_pulls);
    const auto client = github_client("t", config);
    auto none =
        run<GitHubResult<std::vector<IssueSummary>>>([&] { return list_open_issues(client, owner, name); });
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(only_pulls.requests().size(), 5u) << "the first page and four more, no sixth";
}

// With 100 comments to a page, a count of 150 puts the latest 50 (101 to 150) wholly on page 2,
// while 120 needs 71 to 120 and so both pages. A count of 0 still asks for page 1.
TEST_F(GitHubBrowse, AnIssueBringsThePagesOfItsLatestFiftyComments) {
    const struct {
        json comments;  // the issue's "comments"
        std::vector<int> pages;
        // Numbers of the oldest and newest comment expected back, counted from 1; a first of 0
        // marks the case without comments.
        int first;
        int last;
    } cases[] = {
        {150, {2}, 101, 150},
        {120, {1, 2}, 71, 120},
        {30, {1}, 1, 30},
        {0, {1}, 0, 0},
    };
    for (const auto& c : cases) {
        // A new server for each case keeps its list of requests free of the earlier cases.
        ScriptedServer server;
        json issue = testing::github_issue_json(7, "Crash", {}, 0, "octo", nullptr);
        issue["comments"] = c.comments;
        server.set_default({"GET", "/repos/o/r/issues/7"}, testing::github_answer(issue));
        const int total = c.comments.get<int>();
        // The division rounds up: 120 gives 219 / 100 = 2 pages, the second holding comments 101
        // to 120. A total of 0 gives no page at all.
        for (int page = 1; page <= (total + 99) / 100; ++page) {
            json list = json::array();
            for (int i = (page - 1) * 100 + 1; i <= std::min(total, page * 100); ++i)
                list.push_back(testing::github_comment_json(i, "u", "c" + std::to_string(i)));
            server.set_default(
                {"GET", "/repos/o/r/issues/7/comments", "per_page=100&page=" + std::to_string(page)},
                testing::github_answer(list));
        }
        // Page 1 is requested even for a count of 0, and the loop above has scripted nothing for
        // it.
        if (total == 0)
            server.set_default({"GET", "/repos/o/r/issues/7/comments", "per_page=100&page=1"},
                               testing::github_answer(json::array()));
        auto config = make_config(server);
        const auto client = github_client("t", config);
        const std::string owner = "o", name = "r";
        auto detail =
            run<GitHubResult<IssueDetail>>([&] { return fetch_issue_detail(client, owner, name, 7); });
        ASSERT_TRUE(detail) << github_error_message(detail.error());
        EXPECT_EQ(detail->body, "") << "a null body";
        // The whole list is compared, so a wrong order or an extra page fails as surely as a
        // missing one.
        std::vector<std::string> asked;
        for (const auto& r : server.requests()) asked.push_back(r.target);
        std::vector<std::string> expected = {"/repos/o/r/issues/7"};
        for (int p : c.pages)
            expected.push_back("/repos/o/r/issues/7/comments?per_page=100&page=" + std::to_string(p));
        EXPECT_EQ(asked, expected) << c.comments;
        if (c.first == 0) {
            EXPECT_TRUE(detail->comments.empty());
            continue;
        }
        // Both ends count: 120 - 71 + 1 = 50. This must be an ASSERT, as front() and back() on an
        // empty vector are undefined.
        ASSERT_EQ(detail->comments.size(), std::size_t(c.last - c.first + 1)) << c.comments;
        EXPECT_EQ(detail->comments.front().body, "c" + std::to_string(c.first));
        EXPECT_EQ(detail->comments.back().body, "c" + std::to_string(c.last));
    }
}

TEST_F(GitHubBrowse, WithoutACountTheCommentsFollowTheirLinksAndAFailedPageFailsTheIssue) {
    json issue = testing::github_issue_json(7, "Crash", {}, 0, "octo", "text");
    // Without a count no page range can be worked out, so the first request carries no page number
    // and the link leads to the second.
    issue.erase("comments");
    server_.set_default({"GET", "/repos/o/r/issues/7"}, testing::github_answer(issue));
    server_.set_default({"GET", "/repos/o/r/issues/7/comments", "per_page=100"},
                        testing::github_answer(json::array({testing::github_comment_json(1, "a", "one")}),
                                               origin(), "/repos/o/r/issues/7/comments?per_page=100&page=2"));
    // A body of the wrong type and absent author and time become empty strings; the comment is
    // kept and the issue does not fail.
    server_.set_default({"GET", "/repos/o/r/issues/7/comments", "per_page=100&page=2"},
                        testing::github_answer(json::array({json{{"body", 5}}})));
    const std::string owner = "o", name = "r";
    auto detail = run<GitHubResult<IssueDetail>>([&] { return fetch_issue_detail(client_, owner, name, 7); });
    ASSERT_TRUE(detail);
    EXPECT_EQ(
        issue_detail_json(*detail)["comments"].dump(),
        R"([{"author":"a","body":"one","created_at":"2026-01-02T03:04:05Z"},{"author":"","body":"","created_at":""}])");

    ScriptedServer failing;
    json counted = testing::github_issue_json(8, "x", {}, 3);
    failing.set_default({"GET", "/repos/o/r/issues/8"}, testing::github_answer(counted));
    // The issue itself arrives and only its comments fail. The error must reach the caller instead
    // of a detail that looks as if it had no comments.
    failing.set_default({"GET", "/repos/o/r/issues/8/comments"}, testing::github_error(500, "boom"));
    auto config = make_config(failing);
    const auto client = github_client("t", config);
    auto failed = run<GitHubResult<IssueDetail>>([&] { return fetch_issue_detail(client, owner, name, 8); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(github_error_message(failed.error()), "GitHub answered 500: boom");
}

TEST_F(GitHubBrowse, PullRequestsCarryTheChecksOfOpenOnes) {
    // Four heads have 40 hex digits and one has 64, so both accepted lengths lead to check
    // requests.
    const std::string a(40, 'a'), b(40, 'b'), c(40, 'c'), d(40, 'd'), e(64, 'e');
    json pulls = json::array({testing::github_pull_json(1, "two passed, one failed", "open", a),
                              testing::github_pull_json(2, "queued", "open", b),
                              testing::github_pull_json(3, "nothing", "open", c),
                              testing::github_pull_json(4, "merged", "closed", d, "2026-01-01T00:00:00Z"),
                              testing::github_pull_json(5, "rate limited", "open", e),
                              testing::github_pull_json(6, "odd head", "open", "../../x")});
    server_.set_default({"GET", "/repos/o/r/pulls", "state=all&sort=updated&direction=desc&per_page=20"},
                        testing::github_answer(pulls));
    // Statuses are scripted empty, so the state of these commits comes from their check runs
    // alone.
    auto runs = [&](const std::string& sha, json body) {
        server_.set_default({"GET", "/repos/o/r/commits/" + sha + "/check-runs", "per_page=100"},
                            testing::github_answer(body));
        server_.set_default({"GET", "/repos/o/r/commits/" + sha + "/status", "per_page=100"},
                            testing::github_answer(testing::github_statuses_json({})));
    };
    // A skipped run counts as passed, hence 2 passed, and one failure outweighs them.
    runs(a, testing::github_check_runs_json(
                {{"completed", "success"}, {"completed", "skipped"}, {"completed", "failure"}}));
    runs(b, testing::github_check_runs_json({{"queued", std::nullopt}}));
    runs(c, testing::github_check_runs_json({}));
    server_.set_default({"GET", "/repos/o/r/commits/" + e + "/check-runs"},
                        testing::github_error(403, "API rate limit exceeded", std::nullopt, "0"));
    const std::string owner = "o", name = "r";
    auto listed =
        run<GitHubResult<std::vector<PullSummary>>>([&] { return list_pulls(client_, owner, name); });
    ASSERT_TRUE(listed) << github_error_message(listed.error());
    std::vector<std::string> checks;
    for (const auto& p : *listed) checks.push_back(serialize_checks_state(p.checks).dump());
    // An open pull request without runs has the state "none", which differs from null: null means
    // the checks were not obtained, here for the merged one, the rate-limited one and the one with
    // an odd head.
    EXPECT_EQ(checks, (std::vector<std::string>{R"({"state":"failure","passed":2,"failed":1,"pending":0})",
                                                R"({"state":"pending","passed":0,"failed":0,"pending":1})",
                                                R"({"state":"none","passed":0,"failed":0,"pending":0})",
                                                "null", "null", "null"}));
    EXPECT_EQ(listed->at(3).state, "merged");
    for (const auto& t : targets()) {
        EXPECT_EQ(t.find(d), std::string::npos) << "no check request for a merged pull request";
        EXPECT_EQ(t.find(".."), std::string::npos);
        EXPECT_EQ(t.find(e + "/status"), std::string::npos) << "no statuses after failed check runs";
    }
    // One list request, two for each of the first three heads, and one for the rate-limited head:
    // 1 + 6 + 1 = 8.
    EXPECT_EQ(server_.requests().size(), 8u);
}

TEST(GitHubChecks, FoldRunsAndStatusesIntoOneState) {
    // The presets build nlohmann values while fold_checks takes the project's own, so each page
    // goes through text. The parse result is used unchecked because dump() writes valid JSON.
    auto pages_of = [](std::vector<json> pages, bool more = false) {
        GitHubPages p;
        for (auto& j : pages) p.pages.push_back(*core::json::parse(j.dump()));
        p.more = more;
        return p;
    };
    const auto passed_page = testing::github_check_runs_json(
        std::vector<std::pair<std::string, std::optional<std::string>>>(100, {"completed", "success"}));
    // Five pages of 100 give 500 passed, yet the state is Pending: with `more` set, runs that were
    // not read might still be unfinished or failed.
    const ChecksState many = fold_checks(
        pages_of({passed_page, passed_page, passed_page, passed_page, passed_page}, true), pages_of({}));
    EXPECT_EQ(many, (ChecksState{ChecksState::State::Pending, 500, 0, 0}));
    // Neutral and success make 2 passed, the completed run without a conclusion and the error make
    // 2 failed, the running one and the pending status make 2 pending. Failure wins over pending.
    const ChecksState mixed = fold_checks(
        pages_of({testing::github_check_runs_json(
            {{"completed", "neutral"}, {"completed", std::nullopt}, {"in_progress", std::nullopt}})}),
        pages_of({testing::github_statuses_json({"success", "pending", "error"})}));
    EXPECT_EQ(mixed, (ChecksState{ChecksState::State::Failure, 2, 2, 2}));
    // Statuses alone are enough for Success when there are no check runs.
    EXPECT_EQ(fold_checks(pages_of({}), pages_of({testing::github_statuses_json({"success"})})).state,
              ChecksState::State::Success);
}

}  // namespace
}  // namespace tavlen::github
