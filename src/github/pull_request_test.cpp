#include "github/pull_request.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/github_presets.hpp"

namespace tavlen::github {
namespace {

using nlohmann::json;
using testing::ScriptedServer;

TEST(PullHead, TheLinkedRepositoryItselfAForkOfAnotherAccountAndOneOfTheSameAccount) {
    const struct {
        RepoRef linked, origin;
        PullHead head;
    } cases[] = {
        {{"O", "R"}, {"o", "r"}, {"feat", std::nullopt}},
        {{"O", "R"}, {"forker", "r"}, {"forker:feat", std::nullopt}},
        {{"O", "R"}, {"o", "r-fork"}, {"o:feat", "r-fork"}},
        {{"O", "R"}, {"O", "R2"}, {"O:feat", "R2"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pull_head(c.linked, c.origin, "feat"), c.head) << c.origin.owner << "/" << c.origin.name;
        EXPECT_EQ(same_repo(c.linked, c.origin), !c.head.head.contains(':'));
    }
}

TEST(PushUrlsAgree, AddressesAgreeWhenTheyNameOneGitHubRepository) {
    const struct {
        std::string first;
        std::vector<std::string> all;
        bool agree;
    } cases[] = {
        {"git@github.com:o/r.git", {"git@github.com:o/r.git"}, true},
        {"git@github.com:o/r.git", {"git@github.com:o/r.git", "https://GitHub.com/O/R"}, true},
        {"git@github.com:o/r.git", {"git@github.com:o/r.git", "git@git.example.org:o/r.git"}, false},
        {"git@github.com:o/r.git", {"git@github.com:o/r.git", "git@github.com:o/other.git"}, false},
        // Without a GitHub repository to compare with, only the same text agrees.
        {"git@ghtest:o/r.git", {"git@ghtest:o/r.git", "git@ghtest:o/r.git"}, true},
        {"git@ghtest:o/r.git", {"git@ghtest:o/r.git", "git@ghtest:O/R.git"}, false},
    };
    for (const auto& c : cases) {
        std::string all;
        for (const auto& u : c.all) all += u + " ";
        EXPECT_EQ(push_urls_agree(c.first, c.all, "github.com"), c.agree) << all;
    }
}

class CreatePull : public ::testing::Test {
  protected:
    CreatePull() : client_(github_client("t", config())) {}
    GitHubConfig config() const {
        GitHubConfig c;
        c.api_base = testing::github_origin(server_);
        c.destination_guard = core::loopback_only_guard();
        return c;
    }
    ScriptedServer server_;
    GitHubClient client_;
};

TEST_F(CreatePull, NetworkRootIsTheSourceWhenThereIsOneAndFailsWithoutAName) {
    json fork = testing::github_repo_json("forker", "r");
    fork["full_name"] = "forker/r";
    fork["source"] = {{"full_name", "O/R"}};
    json root = testing::github_repo_json("O", "R");
    root["full_name"] = "O/R";
    server_.set_default({"GET", "/repos/forker/r"}, testing::github_answer(fork));
    server_.set_default({"GET", "/repos/O/R"}, testing::github_answer(root));
    server_.set_default({"GET", "/repos/x/y"}, testing::github_answer(json{{"source", {{"full_name", 5}}}}));
    const struct {
        std::string owner, name;
        GitHubResult<std::string> root;
    } cases[] = {
        {"forker", "r", "o/r"},
        {"O", "R", "o/r"},
        {"x", "y", std::unexpected(GitHubError{GitHubError::Unexpected{"no repository name"}})},
    };
    for (const auto& c : cases) {
        auto got = core::block_on<GitHubResult<std::string>>(
            [&] { return repo_network_root(client_, c.owner, c.name); });
        ASSERT_EQ(got.has_value(), c.root.has_value()) << c.owner;
        if (got)
            EXPECT_EQ(*got, *c.root);
        else
            EXPECT_EQ(github_error_message(got.error()), github_error_message(c.root.error()));
    }
}

TEST_F(CreatePull, PostsTheTextsAsWrittenAndReadsTheCreatedPullRequest) {
    json created =
        testing::github_pull_json(12, "  Fix it ", "open", std::string(40, 'b'), std::nullopt, true);
    server_.set_default({"POST", "/repos/O/R/pulls"}, testing::github_answer(created));
    NewPull pull{"  Fix it ", "line\n“quoted”", {"o:feat", "r-fork"}, "main", true};
    auto got =
        core::block_on<GitHubResult<PullSummary>>([&] { return create_pull(client_, "O", "R", pull); });
    ASSERT_TRUE(got) << github_error_message(got.error());
    EXPECT_EQ(got->number, 12u);
    EXPECT_EQ(got->title, "  Fix it ");
    EXPECT_TRUE(got->draft);
    EXPECT_FALSE(got->checks.has_value());
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer t");
    EXPECT_EQ(
        requests[0].body,
        R"({"title":"  Fix it ","body":"line\n“quoted”","head":"o:feat","base":"main","draft":true,"head_repo":"r-fork"})");
}

}  // namespace
}  // namespace tavlen::github
