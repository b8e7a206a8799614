/*
 * Checks how remote addresses are read and compared, and when a repository's own settings send Git
 * LFS files somewhere other than origin. The parsing and comparison tests work on bare strings,
 * while the fixture tests run git on repositories in a sandbox. Web hosts there appear only as
 * configuration text or arguments, and the one remote that is checked out is a local bare
 * repository. The LFS address test changes one repository step by step, so each expectation rests
 * on the settings made before it.
 */
#include "git/remotes.hpp"

#include <gtest/gtest.h>

#include "git/attributes.hpp"
#include "testing/git_fixture.hpp"
#include "testing/probes.hpp"

namespace tavlen::git {
namespace {

namespace fs = std::filesystem;
using testing::GitSandbox;

class Remotes : public ::testing::Test {
protected:
    // The member sandbox is built before this body runs, so its root can be used here. GoogleTest
    // makes a new fixture for each test, which gives each its own scratch folder.
    Remotes() { set_git_scratch_dir(sandbox.root() / "scratch"); }
    GitSandbox sandbox;
};

TEST(RemoteUrlParts, ReadsUrlsAndScpAddresses) {
    // An scp-like address carries no scheme and is read as ssh.
    EXPECT_EQ(remote_url_parts("git@Host:team/app.git"), (UrlParts{"ssh", "host", "team/app"}));
    // Endings come off from the outside in: the slash, then "/info/lfs", then ".git".
    EXPECT_EQ(remote_url_parts("HTTPS://user@Example.com/team/app.git/info/lfs/"),
              (UrlParts{"https", "example.com", "team/app"}));
    // The port stays in the host, so that same_place can tell two servers on one machine apart.
    EXPECT_EQ(remote_url_parts("ssh://host:2222/team/app"), (UrlParts{"ssh", "host:2222", "team/app"}));
    for (std::string_view bad : {"git://host/x", "/local/path", "./rel:x", "https://host", "https://h/a b",
                                 "https://h/a#b", "https://h/a?b", "https://h/a\\b", "https://h/a\u00a0b", "plain"})
        EXPECT_EQ(remote_url_parts(bad), std::nullopt) << bad;
}

TEST(SamePlace, ComparesHostPathAndPlainHttp) {
    EXPECT_TRUE(same_place("git@host:team/app.git", "ssh://git@host/team/app.git"));
    EXPECT_FALSE(same_place("ssh://host:2222/team/app", "git@host:team/app.git"));
    EXPECT_TRUE(same_place("https://host/team/app.git/info/lfs", "git@host:team/app.git"));
    // The order of arguments matters: plain http comes first here and is refused against https.
    EXPECT_FALSE(same_place("http://host/team/app", "https://host/team/app"));
    EXPECT_TRUE(same_place("http://host/team/app", "http://host/team/app.git"));
}

TEST_F(Remotes, CustomTransferAgentsAreRefusedBeforeAnyRun) {
    auto repo = sandbox.make_repo("repo");
    sandbox.git(repo, {"config", "lfs.customtransfer.x.path", "/opt/agent"});
    // The setting above has to be stored first, since a git that only exits 0 would not write it.
    sandbox.install_stand_in_git("exit 0");
    auto place = lfs_source_elsewhere(repo, "refs/heads/main");
    ASSERT_TRUE(place);
    EXPECT_EQ(*place, "a program the folder's Git config names");
    EXPECT_EQ(testing::read_text(sandbox.invocations_log()).find("core.quotepath"), std::string::npos);
}

TEST_F(Remotes, LfsAddressesAreComparedWithOrigin) {
    auto repo = sandbox.make_repo("repo");
    sandbox.commit_file(repo, "a.txt", "a\n");
    sandbox.git(repo, {"remote", "add", "origin", "git@host:team/app.git"});
    EXPECT_EQ(lfs_source_elsewhere(repo, "refs/heads/main").value(), std::nullopt);

    // Once cut down, this is host and team/app, the same place as origin's scp address although
    // the schemes differ.
    sandbox.git(repo, {"config", "lfs.url", "https://host/team/app.git/info/lfs"});
    EXPECT_EQ(lfs_source_elsewhere(repo, "refs/heads/main").value(), std::nullopt);
    sandbox.git(repo, {"config", "lfs.url", "https://Other.example/big"});
    EXPECT_EQ(lfs_source_elsewhere(repo, "refs/heads/main").value(), "other.example");
    // With lfs.url gone, the results below depend on the remotes' settings alone.
    sandbox.git(repo, {"config", "--unset", "lfs.url"});

    // An upstream remote's LFS address counts only when upstream is a candidate.
    sandbox.git(repo, {"remote", "add", "upstream", "https://elsewhere.example/team/app"});
    sandbox.git(repo, {"config", "remote.upstream.lfsurl", "https://elsewhere.example/lfs"});
    EXPECT_EQ(lfs_source_elsewhere(repo, "refs/heads/main").value(), std::nullopt);
    // "TRUE" here and "Off" below also check that boolean words are read without regard to case.
    sandbox.git(repo, {"config", "lfs.remote.autodetect", "TRUE"});
    EXPECT_EQ(lfs_source_elsewhere(repo, "refs/heads/main").value(), "elsewhere.example");
    sandbox.git(repo, {"config", "lfs.remote.autodetect", "Off"});
    EXPECT_EQ(lfs_source_elsewhere(repo, "refs/heads/main").value(), std::nullopt);

    // A committed .lfsconfig that includes another file cannot be followed.
    sandbox.commit_file(repo, ".lfsconfig", "[include]\n\tpath = elsewhere\n");
    // The commit leaves the same file in the work tree, the index and HEAD, so the include is
    // reported three times; no ref is given that could add a fourth.
    EXPECT_EQ(lfs_endpoint_config(repo, std::nullopt, {}).value(),
              (std::vector<std::string>{"another address", "another address", "another address"}));
}

TEST_F(Remotes, RewritesMakeEvenOriginsAddressAnotherAddress) {
    auto repo = sandbox.make_repo("repo");
    sandbox.git(repo, {"config", "url.https://mirror.example/.insteadOf", "https://host/"});
    EXPECT_EQ(insteadof_rewrites(repo, {"https://host/team/app"}, {"https://host/team/app"}), "another address");
    EXPECT_EQ(insteadof_rewrites(repo, {"https://fine/x"}, {"git@fine:x.git"}), std::nullopt);
    EXPECT_EQ(insteadof_rewrites(repo, {"https://fine/x"}, {}), "fine");
    // The first URL passes; "nonsense" has no host that could be named, hence the general text.
    EXPECT_EQ(insteadof_rewrites(repo, {"https://fine/x", "nonsense"}, {"https://fine/x"}), "another address");
}

TEST_F(Remotes, CheckoutOriginDefaultBranchFollowsOriginsHead) {
    auto seed = sandbox.make_repo("seed");
    // An unusual branch name makes the test fail if a common default were assumed instead of
    // asking origin.
    sandbox.git(seed, {"checkout", "-q", "-b", "trunk"});
    sandbox.commit_file(seed, "a.txt", "a\n");
    auto origin = sandbox.root() / "origin.git";
    sandbox.git(sandbox.root(), {"clone", "-q", "--bare", seed.string(), origin.string()});
    sandbox.git(origin, {"symbolic-ref", "HEAD", "refs/heads/trunk"});

    auto repo = sandbox.make_repo("repo");
    ASSERT_TRUE(add_origin_remote(repo, origin.string()));
    EXPECT_EQ(remote_url(repo, "origin"), origin.string());
    auto result = checkout_origin_default_branch(repo);
    ASSERT_TRUE(result) << git_error_message(result.error());
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->first, "trunk");
    EXPECT_EQ((*result)->second, std::nullopt);
    EXPECT_EQ(sandbox.git(repo, {"branch", "--show-current"}), "trunk\n");
    EXPECT_EQ(sandbox.git(repo, {"rev-parse", "--abbrev-ref", "trunk@{upstream}"}), "origin/trunk\n");
}

TEST(NextDirEntryName, SkipsNamesThatAreNotUtf8) {
    testing::TempDir dir;
    // The byte 0xFF never occurs in UTF-8. Listing order does not matter: if this entry comes
    // last, the second call skips it and reaches the end.
    GitSandbox::write(dir.path(), "bad\xFF", "");
    GitSandbox::write(dir.path(), "good", "");
    std::filesystem::directory_iterator it(dir.path());
    EXPECT_EQ(next_dir_entry_name(it), "good");
    EXPECT_EQ(next_dir_entry_name(it), std::nullopt);
}

}  // namespace
}  // namespace tavlen::git
