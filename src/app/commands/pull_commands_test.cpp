// Opening a pull request through the headless driver: a real workspace repository whose origin
// "git@ghtest:o/r.git" reaches a local bare repository through the ssh stand-in, Git LFS played by its
// stand-in, gh's token from the gh stand-in, and a scripted GitHub on 127.0.0.1.

#include "app/commands/pull_commands.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/database.hpp"
#include "storage/settings.hpp"
#include "storage/workspaces.hpp"
#include "testing/git_fixture.hpp"
#include "testing/github_presets.hpp"
#include "testing/invoke_driver.hpp"
#include "testing/scripted_server.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tavlen::testing::GitSandbox;
using tavlen::testing::ScriptedServer;

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

json repo_with_root(const std::string& full_name, std::optional<std::string> source = std::nullopt) {
    const auto slash = full_name.find('/');
    json repo = tavlen::testing::github_repo_json(full_name.substr(0, slash), full_name.substr(slash + 1));
    repo["full_name"] = full_name;
    if (source) repo["source"] = {{"full_name", *source}};
    return repo;
}

TEST(PullInputReader, TakesAllSixMembersWithABooleanDraft) {
    const struct {
        std::string text;
        std::string error;  // empty: read
    } cases[] = {
        {R"({"title":" t ","body":"","base":"main","draft":true,"origin":"o/r","branch":"feat"})", ""},
        {R"({"title":"t","body":"","base":"main","draft":"no","origin":"o/r","branch":"feat"})",
         "invalid type: string \"no\", expected a boolean"},
        {R"({"title":"t","body":"","base":"main","draft":false,"branch":"feat"})", "missing field `origin`"},
    };
    for (const auto& c : cases) {
        auto value = core::json::parse(c.text);
        ASSERT_TRUE(value);
        auto in = read_pull_input(*value);
        if (c.error.empty()) {
            ASSERT_TRUE(in) << in.error().text();
            EXPECT_EQ(in->title, " t ");
            EXPECT_TRUE(in->draft);
            EXPECT_EQ(in->origin, "o/r");
            EXPECT_EQ(in->branch, "feat");
        } else {
            ASSERT_FALSE(in) << c.text;
            EXPECT_EQ(in.error().message, c.error);
        }
    }
}

class CreatePullRequest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(bin());
        fs::create_directories(gh_dir());
        fs::create_directories(data());
        fs::create_symlink(TAVLEN_GH_STANDIN, bin() / "gh");
        std::ofstream(gh_dir() / "token") << "gho_cli\n";
        ::setenv("PATH", (bin().string() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("GIT_SSH_COMMAND", ssh_command().c_str(), 1);

        bare_ = make_remote("o/r.git");
        sandbox_.commit_file(work_, "a.txt", "a\n");
        git({"remote", "add", "origin", "git@ghtest:o/r.git"});
        git({"push", "-q", "origin", "main"});
        git({"switch", "-q", "-c", "feat"});
        sandbox_.commit_file(work_, "b.txt", "b\n");

        auto db = storage::open_database(data() / "tavlen.sqlite");
        ASSERT_TRUE(db) << db.error().text();
        auto& c = db->connection;
        // The unlinked one is a folder inside the same repository.
        fs::create_directories(work_ / "docs");
        for (const auto& [id, root] : {std::pair{"linked", work_}, std::pair{"unlinked", work_ / "docs"}}) {
            auto r = c.execute(
                "INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES (?1, ?1, "
                "?2, ?3, ?3)",
                std::string(id), fs::canonical(root).string(), "2026-01-01T00:00:00.000Z");
            ASSERT_TRUE(r) << r.error().text();
        }
        ASSERT_TRUE(storage::update_workspace_github_repo(c, "linked", "O/R"));
        auto settings = storage::load_settings(c);
        ASSERT_TRUE(settings);
        settings->github = storage::GitHubSource::GhCli;
        ASSERT_TRUE(storage::save_settings(c, *settings));
    }

    fs::path bin() const { return sandbox_.root() / "bin"; }
    fs::path gh_dir() const { return sandbox_.root() / "gh"; }
    fs::path remotes() const { return sandbox_.root() / "remotes"; }
    fs::path data() const { return sandbox_.root() / "data"; }
    fs::path lfs_dir() const { return sandbox_.root() / "lfs"; }
    std::string ssh_command() const {
        return fmt::format("'{}' '{}'", TAVLEN_SSH_STANDIN, remotes().string());
    }

    std::string git(const std::vector<std::string>& args) { return sandbox_.git(work_, args); }
    std::string head() { return git({"rev-parse", "HEAD"}); }

    // An empty bare repository behind "git@ghtest:{path}".
    fs::path make_remote(const std::string& path) {
        const fs::path bare = remotes() / "ghtest" / path;
        fs::create_directories(bare);
        sandbox_.git(bare, {"init", "-q", "--bare"});
        return bare;
    }
    std::string remote_refs(const fs::path& bare) const { return sandbox_.git(bare, {"for-each-ref"}); }

    // Git LFS first on PATH, logging each call into the ssh stand-in's log too, so the order of the LFS
    // push and the push shows; `objects` puts one object into the folder it names as LocalMediaDir.
    void install_lfs(bool objects) {
        fs::create_directories(lfs_dir() / "media");
        if (objects) GitSandbox::write(lfs_dir() / "media", "ab/cd/abcd", "object");
        GitSandbox::write_script(
            bin() / "git-lfs",
            fmt::format("echo \"lfs $*\" >> '{}'\nexec '{}' '{}' \"$@\"\n", (remotes() / "ssh.log").string(),
                        TAVLEN_LFS_STANDIN, lfs_dir().string()));
    }

    tavlen::testing::InvokeSession session() {
        return tavlen::testing::InvokeSession(
            TAVLEN_INVOKE, data(), {"--github-api", tavlen::testing::github_origin(github_)},
            {"GIT_SSH_COMMAND=" + ssh_command(), "TAVLEN_GH_STANDIN_DIR=" + gh_dir().string()});
    }

    static json input(std::string branch = "feat", std::string origin = "git@ghtest:o/r.git") {
        return json{{"title", "Add b"}, {"body", "Adds b."}, {"base", "main"},
                    {"draft", false},   {"origin", origin},  {"branch", branch}};
    }

    // Sends one github_create_pull and gives the lines up to and including its reply.
    std::vector<std::string> create(tavlen::testing::InvokeSession& s, const json& in,
                                    const std::string& workspace = "linked") {
        const std::size_t before = s.lines().size();
        s.send("github_create_pull", json{{"workspaceId", workspace}, {"input", in}}.dump());
        const bool replied = s.wait_for([](const std::string& line) { return !line.starts_with("event "); });
        if (!replied) return {};
        return {s.lines().begin() + static_cast<std::ptrdiff_t>(before), s.lines().end()};
    }

    std::vector<tavlen::testing::RecordedRequest> posts() const {
        std::vector<tavlen::testing::RecordedRequest> out;
        for (auto& r : github_.requests())
            if (r.method == "POST") out.push_back(r);
        return out;
    }

    static std::string refusal(const std::string& message) {
        return json{{"error", {{"code", "invalid_input"}, {"message", message}}}}.dump();
    }
    static std::string git_changed(const std::string& id) {
        return fmt::format(R"(event {{"version":1,"event":{{"type":"git_changed","workspace_id":"{}"}}}})",
                           id);
    }

    GitSandbox sandbox_;
    fs::path work_ = sandbox_.make_repo("work");
    fs::path bare_;
    ScriptedServer github_;
};

TEST_F(CreatePullRequest, RefusesInTheOrderOfItsChecksAndChangesNothing) {
    github_.set_default({"GET", "/repos/O/R"}, tavlen::testing::github_answer(repo_with_root("O/R")));
    github_.set_default({"GET", "/repos/x/y"}, tavlen::testing::github_answer(repo_with_root("x/y")));
    const std::string bare_refs = remote_refs(bare_);
    const std::string token_origin = "ssh://me:tok3n@ghtest/x/y.git";
    const struct {
        const char* name;
        std::function<void()> before, after;
        json in;
        std::string workspace;
        std::string message;
    } cases[] = {
        {"blank title, unlinked",
         {},
         {},
         [] {
             auto in = input();
             in["title"] = " \u3000 ";
             return in;
         }(),
         "unlinked",
         "the pull request needs a title"},
        {"unlinked", {}, {}, input(), "unlinked", "this workspace isn't linked to a GitHub repository"},
        {"detached",
         [&] {
             git({"switch", "-q", "--detach"});
         },
         [&] {
             git({"switch", "-q", "feat"});
         },
         input(), "linked", "check out a branch first (HEAD is detached)"},
        {"switched",
         [&] {
             git({"switch", "-q", "-c", "main2"});
         },
         [&] {
             git({"switch", "-q", "feat"});
         },
         input(), "linked", "the workspace is on main2 now, not feat as confirmed; nothing was pushed"},
        {"base",
         [&] {
             git({"switch", "-q", "main"});
         },
         [&] {
             git({"switch", "-q", "feat"});
         },
         input("main"), "linked", "create a branch for your changes; you're on the base branch"},
        {"no origin",
         [&] {
             git({"remote", "rename", "origin", "kept"});
         },
         [&] {
             git({"remote", "rename", "kept", "origin"});
         },
         input(), "linked", "this repository has no origin to push to"},
        {"two places",
         [&] {
             git({"remote", "set-url", "--add", "--push", "origin", "git@ghtest:o/r.git"});
             git({"remote", "set-url", "--add", "--push", "origin", "git@git.example.org:o/r.git"});
         },
         [&] {
             git({"config", "--unset-all", "remote.origin.pushurl"});
         },
         input(), "linked", "this folder's Git config pushes to more than one place"},
        {"other origin confirmed",
         {},
         {},
         input("feat", "x/y"),
         "linked",
         "origin is now git@ghtest:o/r.git, not the x/y you confirmed; nothing was pushed"},
        {"not on GitHub",
         [&] {
             git({"remote", "set-url", "origin", "git@git.example.org:o/r.git"});
         },
         [&] {
             git({"remote", "set-url", "origin", "git@ghtest:o/r.git"});
         },
         input("feat", "git@git.example.org:o/r.git"), "linked",
         "origin (git@git.example.org:o/r.git) isn't on GitHub, so it can't be the source of a pull request; "
         "nothing was pushed"},
        {"no fork",
         [&] {
             git({"remote", "set-url", "origin", "git@ghtest:x/y.git"});
         },
         [&] {
             git({"remote", "set-url", "origin", "git@ghtest:o/r.git"});
         },
         input("feat", "git@ghtest:x/y.git"), "linked",
         "origin (git@ghtest:x/y.git) isn't a fork of O/R, so a pull request can't come from it; nothing was "
         "pushed"},
        {"credentials, changed",
         [&] {
             git({"remote", "set-url", "origin", token_origin});
         },
         {},
         input(),
         "linked",
         "origin is now ssh://ghtest/x/y.git, not the git@ghtest:o/r.git you confirmed; nothing was pushed"},
        {"credentials, no fork",
         {},
         [&] {
             git({"remote", "set-url", "origin", "git@ghtest:o/r.git"});
         },
         input("feat", "ssh://ghtest/x/y.git"),
         "linked",
         "origin (ssh://ghtest/x/y.git) isn't a fork of O/R, so a pull request can't come from it; nothing "
         "was "
         "pushed"},
    };
    auto s = session();
    for (const auto& c : cases) {
        if (c.before) c.before();
        const auto lines = create(s, c.in, c.workspace);
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0], refusal(c.message)) << c.name;
        EXPECT_EQ(lines[0].find("tok3n"), std::string::npos) << c.name;
        EXPECT_EQ(remote_refs(bare_), bare_refs) << c.name;
        EXPECT_TRUE(posts().empty()) << c.name;
        if (c.after) c.after();
    }
    std::vector<std::string> asked;
    for (const auto& r : github_.requests()) asked.push_back(r.target);
    EXPECT_EQ(asked, (std::vector<std::string>{"/repos/O/R", "/repos/x/y", "/repos/O/R", "/repos/x/y"}))
        << "only the fork checks ask GitHub, the linked repository first";
    s.finish();
}

TEST_F(CreatePullRequest, PushesTheBranchAnnouncesItAndOpensThePullRequest) {
    json created = tavlen::testing::github_pull_json(42, "Add b");
    created["head"]["ref"] = "feat";
    auto answer = tavlen::testing::github_answer(created);
    answer.status = 201;
    answer.body.insert(answer.body.begin(), tavlen::testing::BodyAction::wait_gate("created"));
    github_.set_default({"POST", "/repos/O/R/pulls"}, answer);

    auto s = session();
    s.send("github_create_pull", json{{"workspaceId", "linked"}, {"input", input()}}.dump());
    ASSERT_TRUE(github_.wait_for_requests(1));
    // The pull request is not answered yet, and the branch is already announced.
    ASSERT_TRUE(s.wait_for([](const std::string& l) { return l.starts_with("event "); }));
    EXPECT_EQ(s.lines().back(), git_changed("linked"));
    github_.open_gate("created");
    ASSERT_TRUE(s.wait_for([](const std::string& l) { return !l.starts_with("event "); }));
    const auto reply = json::parse(s.lines().back());
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_EQ(reply["ok"]["number"], 42);
    EXPECT_EQ(reply["ok"]["head"], "feat");
    EXPECT_TRUE(reply["ok"]["checks"].is_null());
    s.finish();

    EXPECT_EQ(sandbox_.git(bare_, {"rev-parse", "refs/heads/feat"}), head());
    EXPECT_EQ(git({"config", "branch.feat.remote"}), "origin\n");
    const auto requests = github_.requests();
    ASSERT_EQ(requests.size(), 1u) << "o/r and O/R are one repository: no repository request";
    EXPECT_EQ(requests[0].target, "/repos/O/R/pulls");
    EXPECT_EQ(requests[0].body,
              R"({"title":"Add b","body":"Adds b.","head":"feat","base":"main","draft":false})");
}

TEST_F(CreatePullRequest, AForkIsTheHeadsOwnerAndItsNameWhenTheAccountIsTheSame) {
    github_.set_default({"POST", "/repos/O/R/pulls"},
                        tavlen::testing::github_answer(tavlen::testing::github_pull_json(7, "Add b")));
    github_.set_default({"GET", "/repos/O/R"}, tavlen::testing::github_answer(repo_with_root("O/R")));
    github_.set_default({"GET", "/repos/forker/r"},
                        tavlen::testing::github_answer(repo_with_root("forker/r", "o/R")));
    github_.set_default({"GET", "/repos/o/r-fork"},
                        tavlen::testing::github_answer(repo_with_root("o/r-fork", "O/r")));
    const struct {
        std::string path;
        std::string body;
    } cases[] = {
        {"forker/r",
         R"({"title":"Add b","body":"Adds b.","head":"forker:feat","base":"main","draft":false})"},
        {"o/r-fork",
         R"({"title":"Add b","body":"Adds b.","head":"o:feat","base":"main","draft":false,"head_repo":"r-fork"})"},
    };
    auto s = session();
    for (const auto& c : cases) {
        const fs::path fork = make_remote(c.path + ".git");
        const std::string origin = "git@ghtest:" + c.path + ".git";
        git({"remote", "set-url", "origin", origin});
        const std::size_t asked_before = github_.requests().size();
        const auto lines = create(s, input("feat", origin));
        ASSERT_EQ(lines.size(), 2u) << c.path;
        EXPECT_TRUE(lines[1].starts_with(R"({"ok":{"number":7,)")) << lines[1];
        EXPECT_EQ(sandbox_.git(fork, {"rev-parse", "refs/heads/feat"}), head());
        const auto requests = github_.requests();
        ASSERT_EQ(requests.size(), asked_before + 3) << c.path;
        EXPECT_EQ(requests[asked_before].target, "/repos/O/R");
        EXPECT_EQ(requests[asked_before + 1].target, "/repos/" + c.path);
        EXPECT_EQ(requests[asked_before + 2].body, c.body);
    }
    s.finish();
}

TEST_F(CreatePullRequest, PushesGitLfsObjectsOnlyToOriginAndOnlyWhenThereAreAny) {
    github_.set_default({"POST", "/repos/O/R/pulls"},
                        tavlen::testing::github_answer(tavlen::testing::github_pull_json(7, "Add b")));
    const std::string push = "host=ghtest command=git-receive-pack 'o/r.git'";
    const struct {
        const char* name;
        std::optional<bool> lfs;  // none: no Git LFS on PATH; else whether it holds objects
        std::vector<std::string> config;
        std::string refusal;
        std::string log;
    } cases[] = {
        {"transfer program",
         true,
         {"lfs.customtransfer.x.path", "/bin/true"},
         "this repository's Git config names a program for Git LFS; push from a terminal if you trust it",
         "lfs env\n"},
        {"uploads elsewhere",
         true,
         {"lfs.url", "https://lfs.example.net/o/r"},
         "this repository sends Git LFS uploads to lfs.example.net, not to the origin you confirmed; nothing "
         "was "
         "pushed. Push from a terminal if you trust it",
         "lfs env\n"},
        {"objects", true, {}, "", "lfs env\nlfs push origin refs/heads/feat\n" + push + "\n"},
        {"no objects", false, {}, "", "lfs env\n" + push + "\n"},
        {"no Git LFS", std::nullopt, {}, "", push + "\n"},
    };
    auto s = session();
    for (const auto& c : cases) {
        fs::remove(bin() / "git-lfs");
        fs::remove_all(lfs_dir());
        fs::remove(remotes() / "ssh.log");
        if (c.lfs) install_lfs(*c.lfs);
        if (!c.config.empty()) git({"config", "--local", c.config[0], c.config[1]});
        const auto lines = create(s, input());
        if (!c.config.empty()) git({"config", "--local", "--unset", c.config[0]});
        ASSERT_FALSE(lines.empty()) << c.name;
        if (c.refusal.empty()) {
            EXPECT_TRUE(lines.back().starts_with(R"({"ok":{"number":7,)")) << c.name << ": " << lines.back();
            EXPECT_EQ(sandbox_.git(bare_, {"rev-parse", "refs/heads/feat"}), head()) << c.name;
            sandbox_.git(bare_, {"update-ref", "-d", "refs/heads/feat"});
        } else {
            EXPECT_EQ(lines.back(), refusal(c.refusal)) << c.name;
            EXPECT_EQ(sandbox_.git(bare_, {"for-each-ref", "refs/heads/feat"}), "") << c.name;
        }
        EXPECT_EQ(read_text(remotes() / "ssh.log"), c.log) << c.name;
    }
    s.finish();
}

TEST_F(CreatePullRequest, ARefusedPullRequestLeavesTheBranchPushed) {
    github_.set_default({"POST", "/repos/O/R/pulls"},
                        tavlen::testing::github_error(422, "Validation Failed",
                                                      json::array({{{"message",
                                                                     "A pull request already exists for "
                                                                     "o:feat."}}})));
    auto s = session();
    const auto lines = create(s, input());
    s.finish();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], git_changed("linked"));
    EXPECT_EQ(
        lines[1],
        json({{"error",
               {{"code", "git_hub"},
                {"message",
                 "GitHub answered 422: Validation Failed (A pull request already exists for o:feat.)"}}}})
            .dump());
    EXPECT_EQ(sandbox_.git(bare_, {"rev-parse", "refs/heads/feat"}), head());
}

}  // namespace
}  // namespace tavlen::app
