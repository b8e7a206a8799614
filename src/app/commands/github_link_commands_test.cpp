// Linking workspaces to a GitHub repository through the headless driver: real folders and real git, the
// repository served by the loopback git server as the GitHub web origin, a scripted GitHub API and the
// stand-in gh for the token.

#include "app/commands/github_link_commands.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/git_fixture.hpp"
#include "testing/git_http_server.hpp"
#include "testing/github_presets.hpp"
#include "testing/invoke_driver.hpp"
#include "testing/scripted_server.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;
using LinkJson = nlohmann::ordered_json;

// A reply and the events sent before it.
struct LinkCall {
    LinkJson reply;
    std::vector<LinkJson> events;
};

// Each test gets its own sandbox, git server and API server. Folders, data and served repositories
// all live under the sandbox root, so a test can compare what the command replied with what git
// says about the folder.
class GitHubLinkRepo : public ::testing::Test {
  protected:
    GitHubLinkRepo() : served_(git_.root() / "served"), web_(served_) {
        fs::create_directories(git_.root() / "bin");
        fs::create_symlink(TAVLEN_GH_STANDIN, git_.root() / "bin" / "gh");
        std::ofstream(git_.root() / "token") << "gho_cli\n";
        github_.set_default({"GET", "/user"},
                            tavlen::testing::github_answer(tavlen::testing::github_user_json("octo")));
        // Only this repository has an API answer; Octo/Empty is served over git alone, so tests
        // link it but do not read it back.
        github_.set_default(
            {"GET", "/repos/Octo/Repo"},
            tavlen::testing::github_answer(tavlen::testing::github_repo_json("Octo", "Repo", true, "trunk")));
        const fs::path bare = git_.make_bare_repo(served_ / "Octo", "Repo.git", {{"README.md", "hello\n"}});
        // Renaming the branch makes the default one "trunk", so a reply or checkout that assumed
        // "main" would fail the tests.
        git_.git(bare, {"branch", "-m", "main", "trunk"});
        // A bare repository without commits has no default branch to check out, which is the case
        // of a fetch that reports no branch.
        git_.git(served_, {"init", "-q", "--bare", (served_ / "Octo" / "Empty.git").string()});
    }

    // A new folder under the sandbox holding `files` (empty ones).
    fs::path folder(const std::string& name, const std::vector<std::string>& files) {
        const fs::path path = git_.root() / name;
        fs::create_directories(path);
        for (const auto& f : files) git_.write(path, f, "");
        // Symbolic links in the path are resolved, so the returned path can be spelled differently
        // from one built on the sandbox root.
        return fs::canonical(path);
    }

    // Runs the commands in one driver run, one line each: name, tab, JSON arguments. Every run
    // uses the same data folder, so workspaces and links from an earlier run are still there in
    // the next.
    std::vector<LinkCall> calls(const std::vector<std::pair<std::string, LinkJson>>& list) {
        std::string input;
        for (const auto& [name, args] : list) input += name + "\t" + args.dump() + "\n";
        const std::string path =
            (git_.root() / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
        auto run = tavlen::testing::run_invoke(
            TAVLEN_INVOKE, git_.root() / "data", input,
            {"--github-api", tavlen::testing::github_origin(github_), "--github-web", web_.origin()},
            {"PATH=" + path, "TAVLEN_GH_STANDIN_DIR=" + git_.root().string()});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // The last slot is always the one still open. Events go into it, and a reply closes it and
        // opens another: the lines event, reply, reply give three slots, the first with one event.
        std::vector<LinkCall> out(1);
        for (const auto& line : run.lines) {
            if (line.starts_with("event ")) {
                out.back().events.push_back(LinkJson::parse(line.substr(6))["event"]);
                continue;
            }
            out.back().reply = LinkJson::parse(line);
            out.emplace_back();
        }
        // The slot opened after the final reply belongs to no command. Once it is dropped, there
        // must be one slot for each command.
        out.pop_back();
        EXPECT_EQ(out.size(), list.size()) << input;
        return out;
    }

    // Opens the folders as workspaces with GitHub connected through gh; their ids in order.
    std::vector<std::string> open(const std::vector<fs::path>& folders) {
        std::vector<std::pair<std::string, LinkJson>> list = {
            {"update_settings", {{"patch", {{"github", "gh_cli"}}}}}};
        for (const auto& f : folders) list.push_back({"open_workspace_path", {{"path", f.string()}}});
        std::vector<std::string> ids;
        const auto replies = calls(list);
        // Reply 0 belongs to update_settings, so the ids start at reply 1 and line up with
        // `folders`.
        for (std::size_t i = 1; i < replies.size(); ++i) ids.push_back(replies[i].reply["ok"]["id"]);
        return ids;
    }

    // With `init` left null the command behaves as if it were false.
    static LinkJson link(const std::string& id, LinkJson repo, LinkJson init = nullptr) {
        return {{"workspaceId", id}, {"repo", std::move(repo)}, {"init", std::move(init)}};
    }
    // The LFS note is null in every expected reply, since no repository here uses LFS.
    static LinkJson setup(const std::string& outcome, LinkJson branch = nullptr, LinkJson origin = nullptr) {
        return {
            {"ok", {{"setup", outcome}, {"branch", branch}, {"origin", origin}, {"lfs_elsewhere", nullptr}}}};
    }
    // Compared with the whole event list of a call, so a second or a different event fails the
    // test as well.
    static std::vector<LinkJson> git_changed(const std::string& id) {
        return {{{"type", "git_changed"}, {"workspace_id", id}}};
    }

    std::string git(const fs::path& folder, const std::vector<std::string>& args) {
        const std::string out = git_.git(folder, args);
        // Drops the trailing newlines git prints. If nothing else was printed, find_last_not_of
        // gives npos, and npos + 1 wraps to 0, which yields an empty string.
        return out.substr(0, out.find_last_not_of('\n') + 1);
    }

    // The order of these members matters: they are built from top to bottom, served_ needs the
    // root of git_, and web_ is given served_.
    tavlen::testing::GitSandbox git_;
    fs::path served_;
    tavlen::testing::GitHttpServer web_;
    tavlen::testing::ScriptedServer github_;
};

// Links the same folder twice, first without and then with `init`, to show that the link is stored
// at once while git waits for consent.
TEST_F(GitHubLinkRepo, AFolderWithContentGetsGitOnlyWhenAsked) {
    const fs::path one = folder("one", {"notes.txt"});
    const auto ids = open({one});
    const auto r = calls({
        {"github_link_repo", link(ids[0], "Octo/Repo", false)},
        {"github_workspace_repo", {{"workspaceId", ids[0]}}},
    });
    EXPECT_EQ(r[0].reply, setup("needs_init"));
    // The event comes even though no git was made, because it follows the stored link and not the
    // change to the folder.
    EXPECT_EQ(r[0].events, git_changed(ids[0]));
    EXPECT_FALSE(fs::exists(one / ".git"));
    // Comparing the dumped text also fixes the order of the keys, which a comparison of parsed
    // objects with sorted keys would not.
    EXPECT_EQ(
        r[1].reply.dump(),
        R"({"ok":{"repo":{"owner":"Octo","name":"Repo","default_branch":"trunk","private":true,)"
        R"("html_url":"https://github.com/Octo/Repo"},"from":"linked","origin":null,"current_branch":null,)"
        R"("ahead":0,"has_upstream":false}})");
    // Typed with a trailing ".git/": the link and the address are made of owner/name alone.
    const auto again = calls({
        {"github_link_repo", link(ids[0], "Octo/Repo.git/", true)},
        {"github_workspace_repo", {{"workspaceId", ids[0]}}},
    });
    EXPECT_EQ(again[0].reply, setup("origin_added"));
    EXPECT_EQ(git(one, {"remote", "get-url", "origin"}), web_.origin() + "/Octo/Repo.git");
    EXPECT_EQ(again[1].reply["ok"]["from"], "linked");
    EXPECT_EQ(again[1].reply["ok"]["origin"], "Octo/Repo") << "origin is shown by its repository";
    // The last API request was made by the read in the second run, so its path shows what was
    // stored from the typed "Octo/Repo.git/".
    EXPECT_EQ(github_.requests().back().target, "/repos/Octo/Repo") << "the stored link is owner/name";
    EXPECT_TRUE(web_.requests().empty()) << "a folder with content is never fetched into";
}

// Covers three kinds of empty folder: only ignorable files, an ignorable file beside a git without
// commits, and nothing at all. None of the calls passes `init` as true, as an empty folder does
// not need it.
TEST_F(GitHubLinkRepo, AnEmptyFolderFetchesTheDefaultBranch) {
    const fs::path junk = folder("junk", {".DS_Store", "Thumbs.db"});
    const fs::path desk = folder("desk", {"desktop.ini"});
    git_.git(desk, {"init", "-q"});
    const fs::path empty = folder("empty", {});
    const auto ids = open({junk, desk, empty});
    const auto r = calls({
        {"github_link_repo", link(ids[0], "Octo/Repo")},
        {"github_link_repo", link(ids[1], "Octo/Repo", false)},
        {"github_link_repo", link(ids[2], "Octo/Empty")},
    });
    EXPECT_EQ(r[0].reply, setup("fetched", "trunk"));
    EXPECT_EQ(r[0].events, git_changed(ids[0]));
    EXPECT_EQ(r[1].reply, setup("fetched", "trunk"));
    // Fetching from a repository without commits still succeeds; there is just no branch to name.
    EXPECT_EQ(r[2].reply, setup("fetched"));
    for (const auto& f : {junk, desk}) {
        EXPECT_EQ(git(f, {"rev-parse", "--abbrev-ref", "HEAD"}), "trunk") << f;
        // The branch must track origin's, since the ahead count and has_upstream read later depend
        // on it.
        EXPECT_EQ(git(f, {"rev-parse", "--abbrev-ref", "trunk@{upstream}"}), "origin/trunk") << f;
        EXPECT_TRUE(fs::exists(f / "README.md")) << f;
    }
    EXPECT_EQ(git(empty, {"remote", "get-url", "origin"}), web_.origin() + "/Octo/Empty.git");
    // The first request is the fetch for `junk`, which shows that the files came from the server
    // at the address built from the web origin.
    EXPECT_EQ(web_.requests().front(), "GET /Octo/Repo.git/info/refs?service=git-upload-pack 200");

    // A commit of its own puts the fetched branch ahead of origin's.
    git_.commit_file(junk, "more.txt", "more\n");
    const auto state = calls({{"github_workspace_repo", {{"workspaceId", ids[0]}}}});
    const auto& ok = state[0].reply["ok"];
    EXPECT_EQ(ok["repo"]["default_branch"], "trunk");
    EXPECT_EQ(ok["current_branch"], "trunk");
    // One local commit on top of the fetched "trunk" gives 1, counted against origin/trunk without
    // a push.
    EXPECT_EQ(ok["ahead"], 1);
    EXPECT_EQ(ok["has_upstream"], true);
}

TEST_F(GitHubLinkRepo, WhatIsAlreadyThereIsLeftAlone) {
    // Cutting off the scheme leaves host and port, so that a user part can be put in front of them
    // below.
    const std::string host = web_.origin().substr(std::string("http://").size());
    const fs::path other = folder("other", {"a.txt"});
    git_.git(other, {"init", "-q"});
    // This origin is on the right host but names another repository, and it carries a user part
    // that must not show up in the reply.
    const std::string other_url = "http://me:s3cret@" + host + "/other/x.git";
    git_.git(other, {"remote", "add", "origin", other_url});
    const fs::path ssh = folder("ssh", {"a.txt"});
    git_.git(ssh, {"init", "-q"});
    // The SSH form with other letter case still names Octo/Repo, so the result is "connected" and
    // the address stays as it is.
    git_.git(ssh, {"remote", "add", "origin", "git@127.0.0.1:OCTO/repo.git"});
    const fs::path outer = folder("outer", {"a.txt"});
    git_.git(outer, {"init", "-q"});
    // `inner` has no .git of its own but lies within the repository of `outer`.
    const fs::path inner = folder("outer/inner", {"b.txt"});
    const fs::path off = folder("off", {"a.txt"});
    const auto ids = open({other, ssh, inner, off});
    const auto r = calls({
        {"github_link_repo", link(ids[0], "Octo/Repo")},
        {"github_link_repo", link(ids[1], "Octo/Repo")},
        {"github_link_repo", link(ids[2], "Octo/Repo", true)},
        {"set_workspace_git", {{"id", ids[3]}, {"enabled", false}}},
        {"github_link_repo", link(ids[3], "Octo/Repo", true)},
        {"github_workspace_repo", {{"workspaceId", ids[3]}}},
    });
    // Origin is shown as "other/x", without host or user part, while the next check finds the full
    // address unchanged in git.
    EXPECT_EQ(r[0].reply, setup("other_origin", nullptr, "other/x"));
    EXPECT_EQ(git(other, {"remote", "get-url", "origin"}), other_url);
    EXPECT_EQ(r[1].reply, setup("connected"));
    // `init` was true here, yet the surrounding repository wins and no nested one is made.
    EXPECT_EQ(r[2].reply, setup("inside_repository"));
    EXPECT_FALSE(fs::exists(inner / ".git"));
    // Reply 3 belongs to set_workspace_git, so the link made with Git off is reply 4 and the read
    // after it reply 5.
    EXPECT_EQ(r[4].reply, setup("git_off"));
    EXPECT_EQ(r[4].events, git_changed(ids[3]));
    EXPECT_FALSE(fs::exists(off / ".git"));
    EXPECT_EQ(r[5].reply["ok"]["from"], "linked") << "the link is stored with Git off too";
    // Reading and adding remotes is local work; only a checkout into an empty folder contacts the
    // server, and there is none here.
    EXPECT_TRUE(web_.requests().empty());
}

TEST_F(GitHubLinkRepo, RefusalsUnlinkingAndWhatIsReadWithoutARepository) {
    const fs::path plain = folder("plain", {"a.txt"});
    const auto ids = open({plain});
    std::vector<std::pair<std::string, LinkJson>> list;
    // Six texts that form no owner/name: too many parts, no slash, an empty name, a space, a
    // dot-dot name and a query. They fill replies 0 to 5, so the later commands start at reply 6.
    for (const char* bad : {"a/b/c", "ab", "a/", "a b/c", "a/..", "a/b?x"})
        list.push_back({"github_link_repo", link(ids[0], bad)});
    list.push_back({"github_link_repo", link(ids[0], nullptr)});
    // The name is valid here, so the refusal comes from the workspace lookup and not from the
    // check of the text.
    list.push_back({"github_link_repo", link("nope", "Octo/Repo")});
    list.push_back({"github_workspace_repo", {{"workspaceId", ids[0]}}});
    list.push_back({"github_link_repo", link(ids[0], "Octo/Repo")});
    // Turning GitHub off after linking leaves the link in place, so the next read has a repository
    // but no connection to ask with.
    list.push_back({"update_settings", {{"patch", {{"github", "none"}}}}});
    list.push_back({"github_workspace_repo", {{"workspaceId", ids[0]}}});
    const auto r = calls(list);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(r[i].reply.dump(),
                  R"({"error":{"code":"invalid_input","message":"use the form owner/name"}})")
            << i;
        EXPECT_TRUE(r[i].events.empty());
    }
    EXPECT_EQ(r[6].reply, setup("unlinked"));
    EXPECT_TRUE(r[6].events.empty());
    EXPECT_EQ(r[7].reply.dump(), R"({"error":{"code":"not_found","message":"workspace not found"}})");
    EXPECT_TRUE(r[7].events.empty());
    // With no link and no origin there is nothing to look up, and the read succeeds with nulls.
    EXPECT_EQ(r[8].reply.dump(), R"({"ok":{"repo":null,"from":"none","origin":null,"current_branch":null,)"
                                 R"("ahead":0,"has_upstream":false}})");
    EXPECT_EQ(r[9].reply, setup("needs_init"));
    // The same read as reply 8 now fails, because the stored link makes the GitHub connection
    // necessary. Reply 10 is the settings change.
    EXPECT_EQ(r[11].reply.dump(),
              R"x({"error":{"code":"credentials","message":"connect GitHub first (Settings → GitHub)"}})x");
    EXPECT_TRUE(github_.requests().empty()) << "no request without a repository or a sign-in";
}

}  // namespace
}  // namespace tavlen::app
