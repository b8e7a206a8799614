#include "github/records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/github_presets.hpp"

namespace tavlen::github {
namespace {

core::json::Value value_of(const nlohmann::json& j) {
    return *core::json::parse(j.dump());
}

std::string shown(const std::optional<RepoRef>& r) {
    return r ? r->owner + "/" + r->name : "none";
}

TEST(GitHubAddresses, RecogniseGitHubRepositoriesAndNothingElse) {
    const struct {
        const char* url;
        const char* from_url;  // github_repo_from_url
        const char* detected;  // detect_github_repo
    } cases[] = {
        {"https://USER:tok@GitHub.com:443/Octo/Repo.git/", "Octo/Repo", "Octo/Repo"},
        {"  https://github.com/o/r.git.git  ", "o/r", "o/r"},
        {"ssh://git@github.com/o/r", "o/r", "o/r"},
        {"git@github.com:o/r.git", "o/r", "o/r"},
        {"https://github.com:/o/r", "none", "none"},
        {"https://github.com:8a/o/r", "none", "none"},
        {"git://github.com/o/r", "none", "none"},
        {"https://github.com/o/r?x", "none", "none"},
        {"https://github.com/o/r#x", "none", "none"},
        {"https://github.com/o/r/extra", "none", "none"},
        {"https://github.com/../r", "none", "none"},
        {"https://github.com/o/r%20x", "none", "none"},
        {"https://github.com/o r/x", "none", "none"},
        {"https://git.example.com/o/r", "none", "none"},
        {"https://github.com", "none", "none"},
        {"me@github.com:o/r", "none", "o/r"},
        {"me@ghalias:o/r", "none", "o/r"},
        {"ghalias:o/r", "none", "o/r"},
        {"ssh://git@My-GitHub.example/o/r", "none", "o/r"},
        {"git@gitlab.com:o/r", "none", "none"},
        {"ssh://git@gitlab.com/o/r", "none", "none"},
        {"/srv/x", "none", "none"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown(github_repo_from_url(c.url, "github.com")), c.from_url) << c.url;
        EXPECT_EQ(shown(detect_github_repo(c.url, "github.com")), c.detected) << c.url;
    }
}

TEST(GitHubAddresses, DisplayRemoteLeavesCredentialsOut) {
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"https://user:tok@git.example.com/a/b.git", "https://git.example.com/a/b.git"},
        {"https://tok@git.example.com", "https://git.example.com/"},
        {"git@github.com:o/r.git", "o/r"},
        {"https://x:y@github.com/o/r", "o/r"},
        {"/srv/x", "/srv/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(display_remote(c.url, "github.com"), c.shown) << c.url;
}

TEST(GitHubRecords, ReadersFallBackToDefaultsAndNeverFail) {
    auto pull = testing::github_pull_json(3, "Fix", "closed", std::string(40, 'a'), "2026-01-01T00:00:00Z");
    EXPECT_EQ(read_pull_json(value_of(pull)).state, "merged");
    pull["merged_at"] = nullptr;
    EXPECT_EQ(read_pull_json(value_of(pull)).state, "closed");
    const PullSummary p = read_pull_json(value_of(pull));
    EXPECT_EQ(
        serialize_pull_summary(p).dump(),
        R"({"number":3,"title":"Fix","state":"closed","draft":false,"author":"octo","head":"feature-3","base":"main",)"
        R"("html_url":"https://github.com/octo/hello/pull/3","updated_at":"2026-01-02T03:04:05Z","checks":null})");

    auto issue = testing::github_issue_json(7, "Crash", {"bug", "p1"}, 4);
    EXPECT_EQ(
        issue_summary_json(read_issue_json(value_of(issue))).dump(),
        R"({"number":7,"title":"Crash","state":"open","author":"octo","labels":["bug","p1"],"comments":4,)"
        R"("updated_at":"2026-01-02T03:04:05Z","html_url":"https://github.com/octo/hello/issues/7"})");
    issue["labels"].push_back("plain");
    EXPECT_TRUE(read_issue_json(value_of(issue)).labels.empty());
    issue["comments"] = -1;
    issue["number"] = 2.5;
    EXPECT_EQ(read_issue_json(value_of(issue)).comments, 0u);
    EXPECT_EQ(read_issue_json(value_of(issue)).number, 0u);
    issue["comments"] = 4294967298ull;
    EXPECT_EQ(read_issue_json(value_of(issue)).comments, 2u) << "its low 32 bits";

    auto repo = testing::github_repo_json("octo", "hello", true, "trunk");
    EXPECT_EQ(
        repo_info_json(read_repo_json(value_of(repo))).dump(),
        R"({"owner":"octo","name":"hello","default_branch":"trunk","private":true,"html_url":"https://github.com/octo/hello"})");
    repo.erase("default_branch");
    EXPECT_EQ(read_repo_json(value_of(repo)).default_branch, "main");
    repo["default_branch"] = "";
    EXPECT_EQ(read_repo_json(value_of(repo)).default_branch, "");

    for (const auto& odd :
         {nlohmann::json(nullptr), nlohmann::json::array(), nlohmann::json("x"), nlohmann::json(5)}) {
        EXPECT_EQ(read_repo_json(value_of(odd)), RepoInfo{}) << odd.dump();
        EXPECT_EQ(read_pull_json(value_of(odd)), PullSummary{}) << odd.dump();
        EXPECT_EQ(read_issue_json(value_of(odd)), IssueSummary{}) << odd.dump();
    }
}

TEST(GitHubRecords, ChecksSerialiseWithTheirState) {
    EXPECT_EQ(serialize_checks_state(std::nullopt).dump(), "null");
    EXPECT_EQ(serialize_checks_state(ChecksState{ChecksState::State::Failure, 2, 1, 0}).dump(),
              R"({"state":"failure","passed":2,"failed":1,"pending":0})");
    EXPECT_EQ(serialize_checks_state(ChecksState{}).dump(),
              R"({"state":"none","passed":0,"failed":0,"pending":0})");
}

}  // namespace
}  // namespace tavlen::github
