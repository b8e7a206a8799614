#include "github/sign_in.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/github_presets.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::github {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stand-in gh as "gh" in a folder of its own, steered through files in that folder.
class GhStandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(bin());
        // The bin folder has to exist by now: create_symlink throws when the parent folder is
        // missing.
        fs::create_symlink(TAVLEN_GH_STANDIN, gh());
        ::setenv("TAVLEN_GH_STANDIN_DIR", dir_.path().c_str(), 1);
        // A token cached earlier in this process would be answered without running gh, and
        // calls.log would stay empty.
        clear_gh_token_cache();
    }
    void TearDown() override { clear_gh_token_cache(); }

    fs::path bin() const { return dir_.path() / "bin"; }
    std::string gh() const { return (bin() / "gh").string(); }
    // Opening the file truncates it, so steering the same name twice replaces the content, as the
    // cache test does with gho_1 and gho_2. The stream is a temporary and closes at the end of the
    // statement, so the content is on file before gh starts.
    void steer(const std::string& name, const std::string& content) {
        std::ofstream(dir_.path() / name, std::ios::binary) << content;
    }
    // A log that does not exist gives an empty string, since the insertion then takes no
    // characters.
    std::string calls() const {
        std::ifstream in(dir_.path() / "calls.log");
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    testing::TempDir dir_;
};

TEST_F(GhStandIn, ReadsTheTokenFromTheFirstCandidateThatExists) {
    steer("token", "  gho_abc\n");
    // The first path does not exist and must be passed over; the single line in the log shows that
    // gh ran once. The blanks and the newline around the token are trimmed.
    const std::vector<std::string> candidates = {(dir_.path() / "nowhere" / "gh").string(), gh()};
    auto token = read_gh_token(candidates, "github.com");
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(*token, "gho_abc");
    EXPECT_EQ(calls(), "args=auth token --hostname github.com\n");

    auto none = read_gh_token({}, "github.com");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "the GitHub CLI (gh) is not installed");
    EXPECT_EQ(read_gh_token({(dir_.path() / "nowhere").string()}, "github.com").error().message,
              "the GitHub CLI (gh) is not installed");
}

// The first case prints a token and still counts as signed out, because the exit code is 1. The
// last asks for 1048576 bytes on standard error, more than a pipe normally buffers, and must still
// yield its token.
TEST_F(GhStandIn, TellsEveryWayGhCanFail) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::string outcome;  // the token, or the error's message
    } cases[] = {
        {"exit 1",
         {{"token", "gho_abc\n"}, {"exit", "1"}},
         "the GitHub CLI is not signed in; run `gh auth login` first"},
        {"blanks", {{"token", " \n\t \n"}}, "the GitHub CLI is not signed in; run `gh auth login` first"},
        {"nothing", {}, "the GitHub CLI is not signed in; run `gh auth login` first"},
        {"not UTF-8",
         {{"token", "gho_\xff\xfe"}},
         "the GitHub CLI is not signed in; run `gh auth login` first"},
        {"chatty", {{"stderr_bytes", "1048576"}, {"token", "gho_loud\n"}}, "gho_loud"},
    };
    for (const auto& c : cases) {
        // Files left by the previous case would steer this one: "nothing" would find the token
        // file of "blanks". Removing a file that is not there is no error.
        for (const char* f : {"token", "exit", "stderr_bytes"}) fs::remove(dir_.path() / f);
        for (const auto& [name, content] : c.files) steer(name, content);
        auto token = read_gh_token({gh()}, "github.com");
        EXPECT_EQ(token ? *token : token.error().message, c.outcome) << c.name;
    }
}

TEST_F(GhStandIn, KillsAGhThatDoesNotAnswerInTime) {
    steer("sleep", "60");
    steer("token", "late\n");
    const auto start = std::chrono::steady_clock::now();
    auto token = read_gh_token({gh()}, "github.com", 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message, "the GitHub CLI did not answer");
    // The limit is 300 ms, so 10 s leaves a slow machine ample room and still fails a call that
    // waits far beyond its limit.
    EXPECT_LT(took, 10s);
}

TEST_F(GhStandIn, TheGhSourceRunsGhOnceUntilTheCacheIsEmptied) {
    steer("token", "gho_1\n");
    GitHubConfig config;
    config.gh_candidates = {gh()};
    config.web_host = "github.example";
    EXPECT_EQ(github_token(storage::GitHubSource::GhCli, config).value(), "gho_1");
    steer("token", "gho_2\n");
    // The file now says gho_2, so the old answer can only come from the cache; the log with one
    // line confirms it.
    EXPECT_EQ(github_token(storage::GitHubSource::GhCli, config).value(), "gho_1");
    EXPECT_EQ(calls(), "args=auth token --hostname github.example\n");
    clear_gh_token_cache();
    EXPECT_EQ(github_token(storage::GitHubSource::GhCli, config).value(), "gho_2");

    steer("exit", "1");
    // Without this the cached gho_2 would be answered and the failing gh never run.
    clear_gh_token_cache();
    EXPECT_FALSE(github_token(storage::GitHubSource::GhCli, config));
    EXPECT_EQ(cached_gh_token(), std::nullopt) << "a failed read caches nothing";
    EXPECT_EQ(github_token(storage::GitHubSource::None, config).error().message,
              "connect GitHub first (Settings → GitHub)");
}

TEST(GitHubUser, TakesTheLoginWhenItIsAString) {
    const struct {
        nlohmann::json body;
        std::string outcome;
    } cases[] = {
        {testing::github_user_json("octo"), "octo"},
        {{{"login", ""}}, ""},
        {{{"login", 5}}, "unexpected response from GitHub: no login"},
        {nlohmann::json::array(), "unexpected response from GitHub: no login"},
    };
    for (const auto& c : cases) {
        testing::ScriptedServer server;
        server.set_default({"GET", "/user"}, testing::github_answer(c.body));
        GitHubConfig config;
        config.api_base = testing::github_origin(server);
        config.destination_guard = core::loopback_only_guard();
        const auto client = github_client("t", config);
        // The client is a named local because the lambda and github_user both refer to it while
        // the task runs.
        auto login = core::block_on<GitHubResult<std::string>>([&] { return github_user(client); });
        EXPECT_EQ(login ? *login : github_error_message(login.error()), c.outcome) << c.body.dump();
    }
}

}  // namespace
}  // namespace tavlen::github
