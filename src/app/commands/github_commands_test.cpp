// The GitHub sign-in commands through the headless driver, against a scripted GitHub on 127.0.0.1, the
// stand-in gh, and a real Secret Service in a private session bus.

#include "app/commands/github_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "testing/github_presets.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;
using tavlen::testing::ScriptedServer;

// BadToken and NotFound have codes of their own, while the other four rows share GitHub. The
// message must stay exactly the text of github_error_message, whatever the code.
TEST(GitHubCommandErrors, GiveEachGitHubErrorItsCode) {
    using E = github::GitHubError;
    const struct {
        E error;
        ErrorCode code;
    } cases[] = {
        {{E::BadToken{}}, ErrorCode::Credentials},  {{E::NotFound{}}, ErrorCode::NotFound},
        {{E::RateLimited{}}, ErrorCode::GitHub},    {{E::Status{500, ""}}, ErrorCode::GitHub},
        {{E::Unreachable{"x"}}, ErrorCode::GitHub}, {{E::Unexpected{"x"}}, ErrorCode::GitHub},
    };
    for (const auto& c : cases) {
        const auto e = command_error_from_github(c.error);
        EXPECT_EQ(e.code, c.code) << e.message;
        EXPECT_EQ(e.message, github::github_error_message(c.error));
    }
}

// Looks in fixed folders instead of the test process's own PATH. X_OK makes a file that exists but
// cannot be run count as missing.
bool installed(const char* name) {
    for (const char* d : {"/usr/bin", "/bin", "/usr/local/bin"})
        if (::access((fs::path(d) / name).c_str(), X_OK) == 0) return true;
    return false;
}

// Shell scripts that drive tavlen-invoke on one data folder, aimed at the scripted GitHub: call NAME
// JSON prints the driver's output lines (events and replies); $GH_DIR steers the stand-in gh, which is
// first on PATH as "gh".
class GitHubSignIn : public ::testing::Test {
  protected:
    // The runtime folder gets mode 0700, which the XDG rules require of XDG_RUNTIME_DIR.
    void SetUp() override {
        fs::create_directories(home() / "data");
        fs::create_directories(home() / "run");
        fs::create_directories(bin());
        ::chmod((home() / "run").c_str(), 0700);
        fs::create_symlink(TAVLEN_GH_STANDIN, bin() / "gh");
        // A default answers any number of requests, and an answer queued with enqueue goes before
        // it. Tests use this to refuse one token and accept the next.
        github_.set_default({"GET", "/user"},
                            tavlen::testing::github_answer(tavlen::testing::github_user_json("octo")));
    }

    // Home, data and runtime folders all lie in the temporary folder, so the keyring and settings
    // of whoever runs the tests are not touched.
    fs::path home() const { return dir_.path() / "home"; }
    fs::path bin() const { return dir_.path() / "bin"; }
    fs::path gh_dir() const { return dir_.path(); }
    // The file's name selects what is steered: "token", "exit", "sleep" or "stderr_bytes". Writing
    // a name again replaces its content, and the value stays in force for later runs until it is
    // replaced or removed.
    void steer(const std::string& name, const std::string& content) {
        std::ofstream(gh_dir() / name, std::ios::binary) << content;
    }
    // If gh was not called there is no log, and the result is an empty string.
    std::string gh_calls() const {
        std::ifstream in(gh_dir() / "calls.log");
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Runs the script; with `session`, inside a private session bus with an unlocked keyring, else with
    // a session bus address that leads nowhere.
    std::string run(const std::string& script, bool session) {
        // With set -e a failing command ends the script, which shows up as a non-zero exit code
        // below. Each call starts a new driver, so only the data folder and the credential store
        // carry over between calls, not a token cached in memory. Scripts that need one process
        // for several commands pipe the lines to the driver themselves.
        const std::string prelude = R"sh(set -e
call() { printf '%s\t%s\n' "$1" "$2" | "$INVOKE" --data-dir "$DIR" --github-api "$API"; }
)sh";
        core::ProcessRequest request;
        request.search_path = "/usr/bin:/bin";
        request.environment = {
            "PATH=" + bin().string() + ":/usr/bin:/bin",      "HOME=" + home().string(),
            "XDG_DATA_HOME=" + (home() / "data").string(),    "XDG_RUNTIME_DIR=" + (home() / "run").string(),
            std::string("INVOKE=") + TAVLEN_INVOKE,           "DIR=" + (dir_.path() / "tavlen").string(),
            "API=" + tavlen::testing::github_origin(github_), "TAVLEN_GH_STANDIN_DIR=" + gh_dir().string()};
        // Passes the sanitizer settings of the test process on to the driver.
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* v = std::getenv(keep)) request.environment.push_back(std::string(keep) + "=" + v);
        if (session) {
            // dbus-run-session starts a bus for this script alone and ends it with the script. The
            // daemon reads the keyring's password from standard input, so no prompt can stall the
            // run, and its own output is dropped because the script's output is compared as text.
            request.program = "dbus-run-session";
            request.args = {"--", "sh", "-c",
                            prelude +
                                "echo -n test | gnome-keyring-daemon --unlock --components=secrets "
                                "--daemonize >/dev/null 2>&1\n" +
                                script};
        } else {
            request.program = "sh";
            request.args = {"-c", prelude + script};
            // No socket is created at this path, so connecting to the bus fails. Setting the
            // address outright also keeps the driver off a bus that happens to run on the machine.
            request.environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                                          (home() / "run" / "no-bus").string());
        }
        // Covers the whole script, with all the drivers it starts.
        request.time_limit = std::chrono::minutes(3);
        auto r = core::run_process(request);
        // EXPECT is used because a fatal ASSERT does not compile in a function that returns a
        // value. A process that could not be run therefore yields an empty output, which the
        // caller's comparison then reports as well.
        EXPECT_TRUE(r) << r.error().message;
        if (!r) return {};
        EXPECT_EQ(r->exit_code, 0) << r->stderr_data;
        return r->stdout_data;
    }

    tavlen::testing::TempDir dir_;
    ScriptedServer github_;
};

TEST_F(GitHubSignIn, APastedTokenIsCheckedStoredAndForgotten) {
    if (!installed("dbus-run-session") || !installed("gnome-keyring-daemon") || !installed("secret-tool"))
        GTEST_SKIP() << "no Secret Service to test with";
    // The first request for /user is refused; later ones get the default answer from SetUp and
    // sign in as octo.
    github_.enqueue({"GET", "/user"}, tavlen::testing::github_error(401, "Bad credentials"));
    // stored asks the keyring through secret-tool, independently of the app's own reading. The sed
    // commands cut the event's settings down to the GitHub source, so that a line ends in
    // "github=token" and other settings do not matter. The result is no longer valid JSON, which
    // is fine because it is only compared as text.
    const std::string script = R"sh(
stored() { echo "stored:$(secret-tool lookup service com.tavlen.desktop username github:token || true)"; }
source() { call get_settings '{}' | grep -o '"github":"[a-z_]*"'; }
call github_status '{}'
call github_connect '{"source":"token","token":"bad"}'
stored; source
call github_connect '{"source":"none"}'
call github_connect '{"source":"token"}'
call github_connect '{"source":"token","token":" \t "}'
call github_connect '{"source":"token","token":"  t0k  "}' | sed 's/"settings":{.*"github":"\([a-z_]*\)".*}}}$/github=\1/'
stored; source
call github_status '{}'
call github_disconnect '{}' | sed 's/"settings":{.*"github":"\([a-z_]*\)".*}}}$/github=\1/'
stored; source
call github_status '{}'
)sh";
    // After the rejected token the store is empty and the source still none. After the accepted
    // one the store holds "t0k" without its blanks. Both events come before the replies of their
    // commands, so sending the event after the reply would fail here.
    EXPECT_EQ(run(script, true),
              R"({"ok":{"source":"none","login":null,"error":null}})"
              "\n"
              R"({"error":{"code":"credentials","message":"GitHub rejected the token; sign in again"}})"
              "\nstored:\n\"github\":\"none\"\n"
              R"({"error":{"code":"invalid_input","message":"choose how to connect"}})"
              "\n"
              R"({"error":{"code":"invalid_input","message":"paste a token"}})"
              "\n"
              R"({"error":{"code":"invalid_input","message":"paste a token"}})"
              "\n"
              R"(event {"version":1,"event":{"type":"settings_changed",github=token)"
              "\n"
              R"({"ok":{"source":"token","login":"octo","error":null}})"
              "\nstored:t0k\n\"github\":\"token\"\n"
              R"({"ok":{"source":"token","login":"octo","error":null}})"
              "\n"
              R"(event {"version":1,"event":{"type":"settings_changed",github=none)"
              "\n"
              R"({"ok":null})"
              "\nstored:\n\"github\":\"none\"\n"
              R"({"ok":{"source":"none","login":null,"error":null}})"
              "\n");
    // The three connects with invalid input and the two status calls without a source must not
    // reach GitHub.
    const auto requests = github_.requests();
    ASSERT_EQ(requests.size(), 3u)
        << "/user for each token tried and for the one status call that had a source";
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer bad");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer t0k");
    EXPECT_EQ(requests[2].header("Authorization"), "Bearer t0k");
}

TEST_F(GitHubSignIn, GhsTokenIsReadOnceAndItsFailuresAreShown) {
    // The newline must be stripped from the token, since the header checked below is exactly
    // "Bearer gho_cli".
    steer("token", "gho_cli\n");
    // Three lines go to one driver, so the token cached by the connect is there for both status
    // calls. Using call would start three processes and hide the cache. Events are filtered out
    // because only the replies matter here.
    const std::string connect = R"sh(
printf 'github_connect\t{"source":"gh_cli"}\ngithub_status\t{}\ngithub_status\t{}\n' | "$INVOKE" --data-dir "$DIR" --github-api "$API" | grep -v '^event'
)sh";
    EXPECT_EQ(run(connect, false), R"({"ok":{"source":"gh_cli","login":"octo","error":null}})"
                                   "\n"
                                   R"({"ok":{"source":"gh_cli","login":"octo","error":null}})"
                                   "\n"
                                   R"({"ok":{"source":"gh_cli","login":"octo","error":null}})"
                                   "\n");
    // Connect clears the cache and then reads, which is the one call in the log; the two status
    // calls reuse that token.
    EXPECT_EQ(gh_calls(), "args=auth token --hostname github.com\n");
    for (const auto& request : github_.requests())
        EXPECT_EQ(request.header("Authorization"), "Bearer gho_cli");

    // Each case starts a new driver, so gh is asked afresh.
    const struct {
        const char* name;
        // Steering files as pairs of name and content, written after the defaults are restored.
        std::vector<std::pair<std::string, std::string>> files;
        // The end of the expected reply. The source is gh_cli in all rows, because the connect
        // above saved it in the data folder that the later drivers share.
        std::string status;
    } cases[] = {
        {"exit 1",
         {{"exit", "1"}},
         R"("login":null,"error":"the GitHub CLI is not signed in; run `gh auth login` first")"},
        {"blanks",
         {{"token", "  \n"}},
         R"("login":null,"error":"the GitHub CLI is not signed in; run `gh auth login` first")"},
        {"hangs", {{"sleep", "30"}}, R"("login":null,"error":"the GitHub CLI did not answer")"},
        {"chatty", {{"stderr_bytes", "1048576"}}, R"("login":"octo","error":null)"},
    };
    // A token of blanks counts as not signed in, just like exit code 1. The chatty row writes 1
    // MiB to standard error, more than a pipe normally holds, so gh would block if the driver left
    // that output unread.
    for (const auto& c : cases) {
        // Clears what the previous row steered; removing a file that is not there is no error. The
        // token is rewritten rather than removed, and a row with its own token, such as "blanks",
        // replaces it in the next loop.
        for (const char* f : {"exit", "sleep", "stderr_bytes"}) fs::remove(gh_dir() / f);
        steer("token", "gho_cli\n");
        for (const auto& [name, content] : c.files) steer(name, content);
        const auto start = std::chrono::steady_clock::now();
        const std::string out = run("call github_status '{}'\n", false);
        EXPECT_EQ(out, std::string(R"({"ok":{"source":"gh_cli",)") + c.status + "}}\n") << c.name;
        // Well below the 30 seconds that the hanging gh sleeps, so the driver must give up by
        // itself instead of waiting for it to end.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.name;
    }
}

TEST_F(GitHubSignIn, WithoutACredentialStoreOnlyATokenSourceCannotDisconnect) {
    // The source is set through update_settings because a connect with a token would need the
    // credential store that is absent here. The first sed cuts off the store's own wording after
    // "unavailable:", which depends on the system.
    const std::string script = R"sh(
call update_settings '{"patch":{"github":"token"}}' >/dev/null
call github_disconnect '{}' | sed 's/unavailable: .*"}}$/unavailable: …"}}/'
call update_settings '{"patch":{"github":"gh_cli"}}' >/dev/null
call github_disconnect '{}' | sed 's/"settings":{.*"github":"\([a-z_]*\)".*}}}$/github=\1/'
call get_settings '{}' | grep -o '"github":"[a-z_]*"'
)sh";
    // The first disconnect prints no event, so the source was not changed. With gh_cli as the
    // source the same failed deletion is ignored, and the command announces and reports success.
    EXPECT_EQ(run(script, false),
              R"({"error":{"code":"credentials","message":"the OS credential store is unavailable: …"}})"
              "\n"
              R"(event {"version":1,"event":{"type":"settings_changed",github=none)"
              "\n"
              R"({"ok":null})"
              "\n\"github\":\"none\"\n");
    // Disconnecting is purely local, so GitHub must not be asked even when it fails.
    EXPECT_EQ(github_.requests().size(), 0u);
}

TEST_F(GitHubSignIn, BrowsesRepositoriesIssuesAndPullRequests) {
    github_.load_script(tavlen::testing::github_preset(tavlen::testing::github_origin(github_)));
    steer("token", "gho_cli\n");
    // The first three calls run while no source is set. The two bad names still report
    // invalid_input and not the missing connection, which proves that names are checked first. The
    // printf repeats its format for each pair of arguments, so eight arguments become four command
    // lines for a single driver.
    const std::string script = R"sh(
call github_repos '{}'
call github_issues '{"owner":"o/..","name":"r"}'
call github_pulls '{"owner":"octo","name":"hel lo"}'
call update_settings '{"patch":{"github":"gh_cli"}}' >/dev/null
printf '%s\t%s\n' github_repos '{}' github_issues '{"owner":"octo","name":"hello"}' github_issue '{"owner":"octo","name":"hello","number":7}' github_pulls '{"owner":"octo","name":"hello"}' | "$INVOKE" --data-dir "$DIR" --github-api "$API"
)sh";
    const std::string out = run(script, false);
    std::vector<std::string> lines;
    // Splits the output into lines without an empty one at the end. If the last line has no
    // newline, nl is npos and substr stops at the end of the text.
    for (std::size_t at = 0; at < out.size();) {
        const auto nl = out.find('\n', at);
        lines.push_back(out.substr(at, nl - at));
        at = nl == std::string::npos ? out.size() : nl + 1;
    }
    // Three replies from the single calls and four from the shared driver; the reply to
    // update_settings is discarded. The check is fatal because the lines are indexed below.
    ASSERT_EQ(lines.size(), 7u) << out;
    EXPECT_EQ(lines[0],
              R"x({"error":{"code":"credentials","message":"connect GitHub first (Settings → GitHub)"}})x");
    EXPECT_EQ(lines[1], R"({"error":{"code":"invalid_input","message":"use the form owner/name"}})");
    EXPECT_EQ(lines[2], R"({"error":{"code":"invalid_input","message":"use the form owner/name"}})");
    // ordered_json keeps the keys as they were sent, so the comparison below also fixes their
    // order.
    const auto repos = nlohmann::ordered_json::parse(lines[3]).at("ok");
    EXPECT_EQ(
        repos.dump(),
        R"([{"owner":"octo","name":"hello","default_branch":"main","private":false,"html_url":"https://github.com/octo/hello"},)"
        R"({"owner":"octo","name":"secret","default_branch":"trunk","private":true,"html_url":"https://github.com/octo/secret"}])");
    const auto issues = nlohmann::ordered_json::parse(lines[4]).at("ok");
    ASSERT_EQ(issues.size(), 2u) << issues.dump();
    EXPECT_EQ(issues[0]["number"], 7);
    EXPECT_EQ(issues[0]["labels"].dump(), R"(["bug","p1"])");
    EXPECT_EQ(issues[1]["number"], 5);
    const auto issue = nlohmann::ordered_json::parse(lines[5]).at("ok");
    EXPECT_EQ(issue["comments"].size(), 3u);
    EXPECT_EQ(issue["comments"][2]["author"], "hubot");
    const auto pulls = nlohmann::ordered_json::parse(lines[6]).at("ok");
    ASSERT_EQ(pulls.size(), 2u);
    // One failed check makes the state a failure although another is still pending.
    EXPECT_EQ(pulls[0]["checks"].dump(), R"({"state":"failure","passed":2,"failed":1,"pending":1})");
    EXPECT_EQ(pulls[1]["state"], "merged");
    EXPECT_TRUE(pulls[1]["checks"].is_null());
    // The refused names must leave no trace here, and each request that was sent carries gh's
    // token.
    for (const auto& r : github_.requests())
        EXPECT_EQ(r.header("Authorization"), "Bearer gho_cli") << r.target;
    // Check runs and statuses are asked once each, for the open pull request; the merged one has
    // null checks and costs no request.
    EXPECT_EQ(github_.requests().size(), 7u)
        << "repositories, issues, issue and comments, pulls, check runs, statuses";
}

// Proves from the list of requests that no page is fetched without need: issue lists stop once
// they are full or after five pages, and comments are read from the pages that hold the latest 50.
TEST_F(GitHubSignIn, IssuesAskOnlyForThePagesTheyNeed) {
    using nlohmann::json;
    const std::string origin = tavlen::testing::github_origin(github_);
    // One page holds 100 issues, twice what the command returns. It names a second page, which
    // must not be asked for.
    json full = json::array();
    for (int i = 1; i <= 100; ++i) full.push_back(tavlen::testing::github_issue_json(i, "Issue"));
    github_.set_default({"GET", "/repos/o/full/issues", "state=open&sort=updated&per_page=100"},
                        tavlen::testing::github_answer(full, origin, "/repos/o/full/issues?page=2"));
    // Pages of pull requests only, each naming the next.
    for (int page = 1; page <= 7; ++page) {
        // Neither entry may be listed as an issue: the first is a pull request, and the second has
        // a pull_request key whose value is null. The presence of the key decides, so each page
        // adds nothing and the search goes on.
        json pulls = json::array({tavlen::testing::github_issue_pull_json(page, "PR"),
                                  tavlen::testing::github_issue_json(100 + page, "a null marks it too")});
        pulls.back()["pull_request"] = nullptr;
        const std::string query =
            page == 1 ? "state=open&sort=updated&per_page=100" : "page=" + std::to_string(page);
        // Seven pages are offered, each linking to the next, so only the command's own limit can
        // end the search.
        github_.set_default({"GET", "/repos/o/pulls/issues", query},
                            tavlen::testing::github_answer(
                                pulls, origin, "/repos/o/pulls/issues?page=" + std::to_string(page + 1)));
    }
    // Issues 150 and 120 have that many comments; 9 has no count and two linked pages; 4 fails.
    for (const int count : {150, 120}) {
        const std::string path = "/repos/o/r/issues/" + std::to_string(count);
        // The last argument gives the issue a null body, which must arrive as an empty string.
        json issue = tavlen::testing::github_issue_json(count, "Many", {}, count, "octo", nullptr);
        github_.set_default({"GET", path}, tavlen::testing::github_answer(issue));
        for (int page = 1; page <= 2; ++page) {
            json list = json::array();
            // For 120 comments, page 1 holds 1 to 100 and page 2 holds 101 to 120, where min cuts
            // the page short. For 150, page 2 runs from 101 to 150.
            for (int i = (page - 1) * 100 + 1; i <= std::min(count, page * 100); ++i)
                list.push_back(tavlen::testing::github_comment_json(i, "u", "c" + std::to_string(i)));
            github_.set_default({"GET", path + "/comments", "per_page=100&page=" + std::to_string(page)},
                                tavlen::testing::github_answer(list));
        }
    }
    json uncounted = tavlen::testing::github_issue_json(9, "No count", {}, 0, "octo", "text");
    // Without a count the last page cannot be worked out, so the command has to start at the first
    // page and follow the links.
    uncounted.erase("comments");
    github_.set_default({"GET", "/repos/o/r/issues/9"}, tavlen::testing::github_answer(uncounted));
    github_.set_default(
        {"GET", "/repos/o/r/issues/9/comments", "per_page=100"},
        tavlen::testing::github_answer(json::array({tavlen::testing::github_comment_json(1, "a", "one")}),
                                       origin, "/repos/o/r/issues/9/comments?per_page=100&page=2"));
    github_.set_default(
        {"GET", "/repos/o/r/issues/9/comments", "per_page=100&page=2"},
        tavlen::testing::github_answer(json::array({tavlen::testing::github_comment_json(2, "b", "two")})));
    github_.set_default(
        {"GET", "/repos/o/r/issues/4"},
        tavlen::testing::github_answer(tavlen::testing::github_issue_json(4, "Broken", {}, 3)));
    // The key names no query, and it answers the request with "per_page=100&page=1" all the same.
    github_.set_default({"GET", "/repos/o/r/issues/4/comments"},
                        tavlen::testing::github_error(502, "Server Error"));
    steer("token", "gho_cli\n");

    // All six commands go to one driver, so their requests arrive in the order of the lines. The
    // trailing pipe lets the command continue on the next line.
    const std::string script = R"sh(
call update_settings '{"patch":{"github":"gh_cli"}}' >/dev/null
printf '%s\t%s\n' github_issues '{"owner":"o","name":"full"}' github_issues '{"owner":"o","name":"pulls"}' \
  github_issue '{"owner":"o","name":"r","number":150}' github_issue '{"owner":"o","name":"r","number":120}' \
  github_issue '{"owner":"o","name":"r","number":9}' github_issue '{"owner":"o","name":"r","number":4}' |
  "$INVOKE" --data-dir "$DIR" --github-api "$API"
)sh";
    const std::string out = run(script, false);
    std::vector<json> replies;
    // Each line must be JSON by itself; an event line would make parse throw, so the output of
    // update_settings is discarded in the script.
    for (std::size_t at = 0; at < out.size();) {
        const auto nl = out.find('\n', at);
        replies.push_back(json::parse(out.substr(at, nl - at)));
        at = nl == std::string::npos ? out.size() : nl + 1;
    }
    ASSERT_EQ(replies.size(), 6u) << out;
    const auto& full_list = replies[0].at("ok");
    ASSERT_EQ(full_list.size(), 50u);
    // The first 50 issues are kept in the order GitHub gave them.
    EXPECT_EQ(full_list.back()["number"], 50);
    // Reaching the page limit without an issue gives an empty list, not an error.
    EXPECT_EQ(replies[1].at("ok"), json::array());
    // First and last comment expected in each reply. 150 comments leave 101 to 150, all on page 2.
    // 120 leave 71 to 120, which takes 30 from page 1 and 20 from page 2. The issue without a
    // count has two comments in all.
    const struct {
        std::size_t reply;
        int first;
        int last;
    } spans[] = {{2, 101, 150}, {3, 71, 120}, {4, 1, 2}};
    for (const auto& c : spans) {
        const auto& detail = replies[c.reply].at("ok");
        EXPECT_EQ(detail["body"], c.reply == 4 ? "text" : "") << "a null body is empty";
        const auto& comments = detail["comments"];
        // Both ends are inclusive, hence the + 1: 120 - 71 + 1 = 50. The check is fatal because
        // front and back need a list that is not empty.
        ASSERT_EQ(comments.size(), std::size_t(c.last - c.first + 1)) << c.reply;
        const std::string prefix = c.reply == 4 ? "" : "c";
        EXPECT_EQ(comments.front()["body"], c.reply == 4 ? "one" : prefix + std::to_string(c.first));
        EXPECT_EQ(comments.back()["body"], c.reply == 4 ? "two" : prefix + std::to_string(c.last));
    }
    // The failing comments request decides the whole reply, although the issue itself was
    // answered.
    EXPECT_EQ(replies[5].dump(),
              R"({"error":{"code":"git_hub","message":"GitHub answered 502: Server Error"}})");

    // Compares complete targets in order, so an extra, missing or reordered request fails. Issue
    // 150 asks only for comment page 2, issue 120 for both pages, and the list of pull requests
    // ends at page 5 of 7.
    std::vector<std::string> asked;
    for (const auto& r : github_.requests()) asked.push_back(r.target);
    const std::vector<std::string> expected = {
        "/repos/o/full/issues?state=open&sort=updated&per_page=100",
        "/repos/o/pulls/issues?state=open&sort=updated&per_page=100",
        "/repos/o/pulls/issues?page=2",
        "/repos/o/pulls/issues?page=3",
        "/repos/o/pulls/issues?page=4",
        "/repos/o/pulls/issues?page=5",
        "/repos/o/r/issues/150",
        "/repos/o/r/issues/150/comments?per_page=100&page=2",
        "/repos/o/r/issues/120",
        "/repos/o/r/issues/120/comments?per_page=100&page=1",
        "/repos/o/r/issues/120/comments?per_page=100&page=2",
        "/repos/o/r/issues/9",
        "/repos/o/r/issues/9/comments?per_page=100",
        "/repos/o/r/issues/9/comments?per_page=100&page=2",
        "/repos/o/r/issues/4",
        "/repos/o/r/issues/4/comments?per_page=100&page=1",
    };
    EXPECT_EQ(asked, expected);
}

}  // namespace
}  // namespace tavlen::app
