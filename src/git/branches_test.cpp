/*
 * Runs the branch functions against git repositories built in a sandbox and checks both the
 * returned value or error and what git itself reports afterwards. The tests about remotes and
 * filters start from a clone whose origin has one more branch. Two tests put a shell script in
 * git's place that passes calls on to the real program; its call log shows whether git was
 * started, and its special case forces a failure on demand.
 */
#include "git/branches.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git/attributes.hpp"
#include "git/commits.hpp"
#include "testing/git_fixture.hpp"
#include "testing/probes.hpp"

namespace tavlen::git {
namespace {

namespace fs = std::filesystem;
using testing::GitSandbox;

class Branches : public ::testing::Test {
protected:
    // Members are constructed before this body runs, so `sandbox` already has its root here and
    // the scratch folder lands inside it.
    Branches() { set_git_scratch_dir(sandbox.root() / "scratch"); }

    // A repository with one commit on main, cloned from a bare origin that also holds "feature".
    fs::path clone_with_remote_feature(const std::string& feature_file = "f.txt") {
        auto seed = sandbox.make_repo("seed");
        sandbox.commit_file(seed, "a.txt", "a\n");
        sandbox.git(seed, {"checkout", "-q", "-b", "feature"});
        sandbox.commit_file(seed, feature_file, "feature\n");
        // A clone checks out the branch its source's HEAD names. Going back to main here makes
        // main the branch of the work clone and leaves feature there as origin/feature alone.
        sandbox.git(seed, {"checkout", "-q", "main"});
        sandbox.git(sandbox.root(), {"clone", "-q", "--bare", seed.string(), (sandbox.root() / "origin.git").string()});
        sandbox.git(sandbox.root(), {"clone", "-q", (sandbox.root() / "origin.git").string(), (sandbox.root() / "work").string()});
        return sandbox.root() / "work";
    }

    GitSandbox sandbox;
};

TEST_F(Branches, NamesAreCheckedBeforeAndByGit) {
    auto repo = sandbox.make_repo("repo");
    sandbox.install_stand_in_git("exec '" + sandbox.real_git() + "' \"$@\"");
    for (std::string_view bad : {"", "-x", "a@{b", "@"}) {
        auto r = check_branch_name(repo, bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), GitError::invalid(fmt::format("{} is not a valid branch name", bad)));
    }
    // The log has to be read before the next two checks, whose names are meant to get as far as
    // git. Empty at this point, it shows that the four names above were refused without starting
    // it.
    EXPECT_EQ(testing::read_text(sandbox.invocations_log()), "");
    EXPECT_TRUE(check_branch_name(repo, "feature/x"));
    EXPECT_EQ(check_branch_name(repo, "a..b").error(), GitError::invalid("a..b is not a valid branch name"));
}

TEST_F(Branches, CreateAndSwitch) {
    auto repo = sandbox.make_repo("repo");
    sandbox.commit_file(repo, "a.txt", "a\n");
    ASSERT_TRUE(create_branch(repo, "side"));
    EXPECT_EQ(sandbox.git(repo, {"branch", "--show-current"}), "main\n");
    ASSERT_TRUE(create_and_switch_branch(repo, "topic"));
    EXPECT_EQ(sandbox.git(repo, {"branch", "--show-current"}), "topic\n");

    auto place = switch_branch_checked(repo, "side");
    ASSERT_TRUE(place) << git_error_message(place.error());
    EXPECT_EQ(*place, std::nullopt);
    EXPECT_EQ(sandbox.git(repo, {"branch", "--show-current"}), "side\n");
}

TEST_F(Branches, RemoteOnlyBranchIsCheckedOutTrackingIt) {
    auto work = clone_with_remote_feature();
    auto place = switch_branch_checked(work, "feature");
    ASSERT_TRUE(place) << git_error_message(place.error());
    // This resolves only when a local feature branch exists with an upstream configured; a
    // detached checkout of origin/feature would fail here.
    EXPECT_EQ(sandbox.git(work, {"rev-parse", "--abbrev-ref", "feature@{upstream}"}), "origin/feature\n");
}

TEST_F(Branches, ARepositoryFilterGuardsTheSwitch) {
    auto work = clone_with_remote_feature();
    sandbox.git(work, {"config", "filter.crypt.clean", "cat"});
    auto r = switch_branch_checked(work, "feature");
    ASSERT_FALSE(r);
    // No attribute uses the driver yet. For a branch that exists only on the remote, the refusal
    // names the branch itself in place of a file.
    EXPECT_EQ(r.error(), GitError::invalid(filter_sentence("feature", "crypt")));
    EXPECT_EQ(sandbox.git(work, {"branch", "--show-current"}), "main\n");

    // A local branch whose changes hold a .gitattributes file is refused naming that path; one whose
    // changes hold only unfiltered files goes ahead.
    sandbox.git(work, {"checkout", "-q", "-b", "attrs"});
    // No file matches *.x, so the change to the attributes file alone has to cause the refusal.
    sandbox.commit_file(work, "docs/.gitattributes", "*.x filter=crypt\n");
    // Starting from main and not from attrs keeps the attributes file out of this branch's
    // changes.
    sandbox.git(work, {"checkout", "-q", "-b", "plain", "main"});
    sandbox.commit_file(work, "plain.txt", "p\n");
    sandbox.git(work, {"checkout", "-q", "main"});
    EXPECT_EQ(switch_branch_checked(work, "attrs").error(), GitError::invalid(filter_sentence("docs/.gitattributes", "crypt")));
    EXPECT_TRUE(switch_branch_checked(work, "plain"));

    // A filtered file among the changes is refused naming it.
    sandbox.commit_file(work, ".gitattributes", "*.enc filter=crypt\n");
    // The attributes were committed on plain, which the successful switch above left checked out,
    // and secret starts from there. The two branches therefore differ in s.enc alone, and that is
    // the path the refusal must name.
    sandbox.git(work, {"checkout", "-q", "-b", "secret"});
    sandbox.commit_file(work, "s.enc", "x\n");
    sandbox.git(work, {"checkout", "-q", "plain"});
    EXPECT_EQ(switch_branch_checked(work, "secret").error(), GitError::invalid(filter_sentence("s.enc", "crypt")));
}

TEST_F(Branches, AnLfsDownloadFailureGetsItsOwnSentence) {
    auto work = clone_with_remote_feature();
    // The new branch points at the same commit as main, so the failure below comes from the script
    // and not from the repository.
    sandbox.git(work, {"branch", "other"});
    // The script looks at $1, so it depends on "switch" being the first argument git receives.
    // Other commands reach the real git, which lets the checks before the switch work as usual.
    sandbox.install_stand_in_git(
        "case \"$1\" in switch) echo 'fatal: big.bin: smudge filter lfs failed' >&2; exit 128;; esac\n"
        "exec '" + sandbox.real_git() + "' \"$@\"");
    auto r = switch_branch_checked(work, "other");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, GitError::Kind::Failed);
    EXPECT_TRUE(r.error().detail.starts_with("Git LFS could not download a file of \"other\", so the switch stopped part way"));
    EXPECT_TRUE(r.error().detail.ends_with("Git said: fatal: big.bin: smudge filter lfs failed"));
}

}  // namespace
}  // namespace tavlen::git
