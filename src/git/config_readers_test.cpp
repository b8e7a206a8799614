/*
 * Checks the readers of Git configuration, submodule listings and repository folders. The parsers
 * are fed literal text in the shape git prints with NUL separators, while the lookups that touch
 * the disk run against throwaway repositories made by GitSandbox. Several tests change one thing
 * in the same repository and ask again, so the order of steps inside a test matters.
 */
#include "git/config_readers.hpp"

#include <gtest/gtest.h>

#include "testing/git_fixture.hpp"

namespace tavlen::git {
namespace {

namespace fs = std::filesystem;
using testing::GitSandbox;

// Fields are read in pairs split at NUL: a scope, then a key and value parted at the first line
// feed. Later line feeds belong to the value, so "a.b\nmulti\nline" gives key a.b with a two-line
// value.
TEST(ParseConfigEntries, ReadsScopedPairs) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::vector<ConfigEntry> entries;
    };
    // The s suffix keeps the embedded NULs; a plain literal turned into a string would end at the
    // first one.
    const Case cases[] = {
        {"global\0user.name\nA B\0local\0core.bare\nfalse\0"s,
         {{"global", "user.name", "A B"}, {"local", "core.bare", "false"}}},
        {"local\0filter.x.required\0"s, {{"local", "filter.x.required", ""}}},  // no line feed: empty value
        {"global\0a.b\nmulti\nline"s, {{"global", "a.b", "multi\nline"}}},   // last field without NUL
        {"global\0a.b\nv\0local\0"s, {{"global", "a.b", "v"}}},               // dangling scope dropped
        {""s, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_config_entries(c.text), c.entries);
}

TEST(RepoFilterDrivers, OnlyDriversTheRepositoryAloneDefines) {
    // lfs drops out because the global scope defines it too, "only" because it sets nothing but
    // required, and mine because it is global. crypt has two settings but is listed once, and a.b
    // shows that a driver name may hold a dot.
    std::vector<ConfigEntry> entries = {
        {"global", "filter.lfs.clean", "git-lfs clean -- %f"},
        {"local", "filter.lfs.clean", "evil"},
        {"local", "filter.crypt.clean", "x"},
        {"local", "filter.crypt.smudge", "x"},
        {"worktree", "filter.a.b.process", "x"},
        {"local", "filter.only.required", "true"},
        {"global", "filter.mine.clean", "x"},
    };
    EXPECT_EQ(repo_filter_drivers(entries), (std::vector<std::string>{"crypt", "a.b"}));
}

TEST(SubmoduleEntries, YieldsGitlinkPaths) {
    using namespace std::string_literals;
    // 160000 is the mode git gives a submodule entry. The path starts after the tab, so the piece
    // without a tab is dropped, and the last piece counts although no NUL ends it.
    auto listing = "100644 abc 0\tfile.txt\0"s + "160000 def 0\tlibs/sub one\0"s + "160000 broken\0"s +
                   "160000 fed 0\tlast"s;
    EXPECT_EQ(submodule_entries(listing), (std::vector<std::string>{"libs/sub one", "last"}));
}

TEST(LocateGitDir, FindsTheWorkTreeTop) {
    GitSandbox sandbox;
    auto repo = sandbox.make_repo("repo");
    fs::create_directories(repo / "a" / "b");
    EXPECT_EQ(locate_git_dir(repo / "a" / "b"), repo);
    EXPECT_EQ(locate_git_dir(repo), repo);
    EXPECT_EQ(locate_git_dir(sandbox.root() / "home"), std::nullopt);

    // A ".git" folder without a valid HEAD is not a repository; the search goes on upwards.
    fs::create_directories(repo / "a" / ".git" / "objects");
    fs::create_directories(repo / "a" / ".git" / "refs");
    GitSandbox::write(repo / "a" / ".git", "HEAD", "garbage");
    EXPECT_EQ(locate_git_dir(repo / "a" / "b"), repo);
    // With objects and refs in place, the text of HEAD alone decides: the same search now stops at
    // "a" instead of going on to the repository above.
    GitSandbox::write(repo / "a" / ".git", "HEAD", "ref: refs/heads/main\n");
    EXPECT_EQ(locate_git_dir(repo / "a" / "b"), repo / "a");
}

TEST(ReadGitdirFile, FollowsRelativeAndAbsoluteGitdirLines) {
    GitSandbox sandbox;
    auto repo = sandbox.make_repo("repo");
    EXPECT_EQ(read_gitdir_file(repo), repo / ".git");
    auto linked = sandbox.root() / "linked";
    fs::create_directories(linked);
    GitSandbox::write(linked, ".git", "gitdir: ../repo/.git/worktrees/x \n");
    // The relative target is joined to the folder holding the .git file and keeps its "..", while
    // the blank and line feed at the end are cut.
    EXPECT_EQ(read_gitdir_file(linked), linked / "../repo/.git/worktrees/x");
    GitSandbox::write(linked, ".git", "gitdir: /abs/place\n");
    EXPECT_EQ(read_gitdir_file(linked), fs::path("/abs/place"));
    GitSandbox::write(linked, ".git", "something else\n");
    EXPECT_EQ(read_gitdir_file(linked), std::nullopt);
}

TEST(ConfigGetRegexp, ListsEntriesWithScopes) {
    GitSandbox sandbox;
    auto repo = sandbox.make_repo("repo");
    sandbox.git(repo, {"config", "--global", "filter.a.clean", "global-clean"});
    sandbox.git(repo, {"config", "filter.a.clean", "local-clean"});
    // A setting with an empty value must still be listed, not taken for an unset one.
    sandbox.git(repo, {"config", "filter.b.smudge", ""});
    EXPECT_EQ(config_get_regexp(repo, "^filter\\."),
              (std::vector<ConfigEntry>{{"global", "filter.a.clean", "global-clean"},
                                        {"local", "filter.a.clean", "local-clean"},
                                        {"local", "filter.b.smudge", ""}}));
    // Without a repository only the user's own configuration is listed, from wherever the program runs.
    EXPECT_EQ(config_get_regexp(std::nullopt, "^filter\\."),
              (std::vector<ConfigEntry>{{"global", "filter.a.clean", "global-clean"}}));
    EXPECT_TRUE(config_get_regexp(repo, "^nothing\\.matches$").empty());
}

TEST(ScanRepoConfigFiles, AnswersYesWhenTheConfigMayHoldDrivers) {
    GitSandbox sandbox;
    auto repo = sandbox.make_repo("repo");
    EXPECT_FALSE(scan_repo_config_files(repo));
    sandbox.git(repo, {"config", "diff.x.textconv", "cat"});
    EXPECT_TRUE(scan_repo_config_files(repo));

    auto plain = sandbox.make_repo("plain");
    sandbox.git(plain, {"config", "include.path", "other"});
    // The included file is never created; naming an include is enough for a yes.
    EXPECT_TRUE(scan_repo_config_files(plain));

    // A linked work tree shares a config the scan cannot see whole.
    auto base = sandbox.make_repo("base");
    // The new work tree starts from HEAD, so a commit has to exist first.
    sandbox.commit_file(base, "f.txt", "x");
    sandbox.git(base, {"worktree", "add", "-q", (sandbox.root() / "wt").string()});
    EXPECT_TRUE(scan_repo_config_files(sandbox.root() / "wt"));
    // A folder that does not exist also answers yes, so a no is kept for a configuration that was
    // really looked at.
    EXPECT_TRUE(scan_repo_config_files(sandbox.root() / "no-repo-here"));
}

}  // namespace
}  // namespace tavlen::git
