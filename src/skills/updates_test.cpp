/*
 * Runs the update code against real git repositories in a sandbox. The fixture installs a pack
 * from a served bare repository and uses a second clone to push new or rewritten commits, so each
 * test moves the upstream first and then checks or updates the pack. Results are compared with
 * HEAD, refs and file contents, which shows what was left alone as well as what moved. A separate
 * test places packs inside an outer repository to show that git does not reach it.
 */
#include "skills/updates.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

#include "skills/essentials.hpp"
#include "skills/packs.hpp"
#include "testing/git_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::skills {
namespace {

namespace fs = std::filesystem;

using tavlen::testing::write_text_file;

std::string update_file_text(const fs::path& file) {
    // Opened as binary so that line ends are compared as they are stored.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string update_skill_text(const std::string& name) {
    // Front matter with a name and a description, enough for the catalog to list the folder as a
    // skill.
    return "---\nname: " + name + "\ndescription: about " + name + "\n---\nbody\n";
}

TEST(CountPackCommits, ReadsOnlyATrimmedUnsignedCount) {
    const std::pair<const char*, unsigned> counts[] = {
        {"3\n", 3}, {"+3", 3}, {" 0 ", 0}, {"4294967295", 4294967295u}};
    for (const auto& [text, value] : counts) EXPECT_EQ(read_commit_count(text), value) << text;
    // The second string is the input after trimming, as the error quotes it: "4294967296\n" is
    // shown without its line end.
    const std::pair<const char*, const char*> refused[] = {
        {"", ""},       {"3x", "3x"},  {"-1", "-1"}, {"+", "+"}, {"4294967296\n", "4294967296"},
        {"++3", "++3"}, {"3 4", "3 4"}};
    for (const auto& [text, shown] : refused)
        EXPECT_EQ(
            read_commit_count(text),
            std::unexpected(SkillsError::git_failed(std::string("unexpected rev-list output: ") + shown)))
            << text;
}

// An upstream reached as https://skills.test/owner/repo.git, a pack installed from it, and a second
// clone through which the test moves the upstream on.
class PackUpdateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox.make_bare_repo(remotes, "repo.git", {{"review/SKILL.md", update_skill_text("review")}});
        // Must come before the install, which reaches the bare repository through this address.
        sandbox.serve_url_from("https://skills.test/owner/", remotes);
        ASSERT_TRUE(install_skill_pack(skills, "https://skills.test/owner/repo.git").has_value());
        // Cloned by path, after the install, so the pack and the pusher start from the same
        // commit.
        sandbox.git(sandbox.root(), {"clone", "-q", (remotes / "repo.git").string(), pusher.string()});
    }

    void push_skills(int count) {
        for (int i = 0; i < count; ++i) {
            // The number runs on between calls, so after push_skills(2) the next skill is new3 and
            // no folder is committed twice.
            const std::string name = "new" + std::to_string(next_skill++);
            // One commit for each skill, which makes count also the number of commits the pack
            // falls behind.
            sandbox.commit_file(pusher, name + "/SKILL.md", update_skill_text(name));
        }
        sandbox.git(pusher, {"push", "-q", "origin", "main"});
    }

    // Rewrites the upstream's only commit, as a forced push after an amend does.
    void force_push_amended() {
        sandbox.write(pusher, "review/SKILL.md", update_skill_text("reviewed"));
        sandbox.git(pusher, {"commit", "-q", "-a", "--amend", "-m", "amended"});
        sandbox.git(pusher, {"push", "-q", "--force", "origin", "main"});
    }

    std::string head(const fs::path& repo) const {
        std::string out = sandbox.git(repo, {"rev-parse", "HEAD"});
        // git ends its output with a line end, which would break the ranges built from this hash.
        if (out.ends_with('\n')) out.pop_back();
        return out;
    }

    // Declared first because the paths below are built from its root, and members are initialised
    // in order of declaration.
    tavlen::testing::GitSandbox sandbox;
    fs::path remotes = sandbox.root() / "remotes";
    fs::path pusher = sandbox.root() / "pusher";
    fs::path skills = sandbox.root() / "data" / "skills";
    fs::path pack = skills / "repo";
    // Number of the next skill folder that push_skills makes.
    int next_skill = 1;
};

TEST_F(PackUpdateTest, ACheckCountsWhatTheUpstreamHasAndMovesNothingElse) {
    push_skills(2);
    ASSERT_TRUE(install_essentials(skills).has_value());
    const std::string before = head(pack);
    const auto rows = check_skill_updates(skills);
    ASSERT_TRUE(rows.has_value()) << format_skills_error(rows.error());
    // The essentials pack has no origin, so it has no row.
    ASSERT_EQ(rows->size(), 1u);
    // Comparing the dumped text also checks the key order and that the missing error is written as
    // null.
    EXPECT_EQ(Json(rows->front()).dump(), R"({"name":"repo","behind":2,"error":null})");
    // The fetch may move the tracking ref, but HEAD and the work tree stay: new1 is upstream and
    // not yet in the folder.
    EXPECT_EQ(head(pack), before);
    EXPECT_FALSE(fs::exists(pack / "new1"));

    // A branch without an upstream, and a .git that points at another repository, fail only their rows.
    sandbox.git(pack, {"checkout", "-q", "-b", "loose"});
    // Gives a fetch something to bring, so that an unmoved tracking ref below proves that no fetch
    // took place.
    push_skills(1);
    const std::string tracking = sandbox.git(pack, {"rev-parse", "refs/remotes/origin/main"});
    write_text_file(pack / ".git" / "commondir", "../elsewhere\n");
    const auto failed = check_skill_updates(skills);
    ASSERT_TRUE(failed.has_value());
    ASSERT_EQ(failed->size(), 1u);
    EXPECT_EQ(failed->front().behind, std::nullopt);
    EXPECT_EQ(failed->front().error,
              "git failed: this pack's .git folder points at another repository, so it is not updated");
    // With this fault gone, the next check gets as far as the branch that has no upstream.
    fs::remove(pack / ".git" / "commondir");
    EXPECT_EQ(sandbox.git(pack, {"rev-parse", "refs/remotes/origin/main"}), tracking);
    const auto loose = check_skill_updates(skills);
    ASSERT_TRUE(loose.has_value());
    EXPECT_EQ(loose->front().behind, std::nullopt);
    ASSERT_TRUE(loose->front().error.has_value());
    // Only the prefix is fixed here, as the rest is git's own wording.
    EXPECT_TRUE(loose->front().error->starts_with("git failed: ")) << *loose->front().error;

    tavlen::testing::TempDir empty;
    // A skills folder that does not exist counts as one without packs, not as an error.
    EXPECT_EQ(check_skill_updates(empty.path() / "skills")->size(), 0u);
}

TEST_F(PackUpdateTest, UpdatesFastForwardAndCountWhatCameIn) {
    const auto same = update_skill_pack(skills, "repo");
    ASSERT_TRUE(same.has_value()) << format_skills_error(same.error());
    // Nothing was pushed yet, so the head stays the same and the count keeps its 0.
    EXPECT_EQ(same->pulled, 0u);

    push_skills(2);
    const auto pulled = update_skill_pack(skills, "repo");
    ASSERT_TRUE(pulled.has_value()) << format_skills_error(pulled.error());
    EXPECT_EQ(pulled->pulled, 2u);
    ASSERT_EQ(pulled->catalog.packs.size(), 1u);
    // The original review skill plus new1 and new2.
    EXPECT_EQ(pulled->catalog.packs[0].skills.size(), 3u);
    EXPECT_EQ(head(pack), head(pusher));

    // Both names fail while the folder is resolved, each with its own kind of error.
    EXPECT_EQ(update_skill_pack(skills, "x"), std::unexpected(SkillsError::no_pack("x")));
    EXPECT_EQ(update_skill_pack(skills, "a/b"),
              std::unexpected(SkillsError::message("invalid name \"a/b\"")));
}

TEST_F(PackUpdateTest, ARewrittenUpstreamMovesOnlyACleanShallowPackThatHeldAnUpstreamCommit) {
    // A tracked file changed: the fast-forward's own failure, nothing moved.
    force_push_amended();
    const std::string old_head = head(pack);
    // Changes a tracked file, which the status query reports even though untracked files are left
    // out of it.
    write_text_file(pack / "review" / "SKILL.md", "mine\n");
    const auto dirty = update_skill_pack(skills, "repo");
    ASSERT_FALSE(dirty.has_value());
    EXPECT_EQ(dirty.error().kind, SkillsError::Kind::GitFailed);
    EXPECT_EQ(head(pack), old_head);
    // The user's edit must outlive the refused update, not just the commit.
    EXPECT_EQ(update_file_text(pack / "review" / "SKILL.md"), "mine\n");

    // Clean again: moved to the new upstream, counting what git counts.
    sandbox.git(pack, {"checkout", "-q", "--", "."});
    const auto moved = update_skill_pack(skills, "repo");
    ASSERT_TRUE(moved.has_value()) << format_skills_error(moved.error());
    const std::string new_head = head(pack);
    EXPECT_EQ(new_head, head(pusher));
    // git is asked for the number because the clone is shallow, and its cut-off history decides
    // what the range contains.
    const std::string expected_count = sandbox.git(pack, {"rev-list", "--count", old_head + ".." + new_head});
    EXPECT_EQ(std::to_string(moved->pulled) + "\n", expected_count);
    EXPECT_EQ(update_file_text(pack / "review" / "SKILL.md"), update_skill_text("reviewed"));
}

TEST_F(PackUpdateTest, CommitsOfItsOwnAreNeverThrownAway) {
    // This commit was never a value of the upstream branch, so the reflog search cannot find it.
    sandbox.commit_file(pack, "mine/SKILL.md", update_skill_text("mine"));
    const std::string own = head(pack);
    // Without news upstream the merge would have nothing to do and would succeed, and the refusal
    // would not be reached.
    push_skills(1);
    const auto refused = update_skill_pack(skills, "repo");
    EXPECT_EQ(refused,
              std::unexpected(SkillsError::git_failed(
                  "this pack has commits of its own, which an update would throw away; nothing was changed. "
                  "Remove the pack and install it again to get the latest version")));
    EXPECT_EQ(head(pack), own);

    // A full clone cannot fast-forward past a rewritten upstream either: that failure is git's own.
    sandbox.git(skills, {"clone", "-q", "https://skills.test/owner/repo.git", "full"});
    // Replaces the upstream's newest commit, so the full clone now holds one commit the upstream
    // lacks and is turned back at the shallow check.
    force_push_amended();
    const std::string full_head = head(skills / "full");
    const auto full = update_skill_pack(skills, "full");
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().kind, SkillsError::Kind::GitFailed);
    EXPECT_NE(format_skills_error(full.error()).find("git failed: "), std::string::npos);
    // Shows that the full clone got the merge's error and not the message about commits of its
    // own.
    EXPECT_NE(full.error(), refused.error());
    EXPECT_EQ(head(skills / "full"), full_head);
}

// A data folder inside a repository: a pack without a .git of its own must never let git reach the
// repository above it.
TEST(PackUpdateSafety, APackThatIsNoCloneOfItsOwnIsNeverUpdated) {
    tavlen::testing::GitSandbox sandbox;
    const fs::path outer = sandbox.make_repo("outer");
    sandbox.commit_file(outer, "keep.txt", "keep\n");
    // Gives the outer repository a remote, so that a git command climbing up to it would have
    // something to fetch from.
    sandbox.git(outer, {"remote", "add", "origin", "https://skills.test/owner/outer.git"});
    const fs::path other = sandbox.make_repo("other");
    sandbox.commit_file(other, "x.txt", "x\n");
    sandbox.git(other, {"remote", "add", "origin", "https://skills.test/owner/other.git"});
    // Lies inside the outer work tree, where git run in a pack without .git would find the outer
    // repository.
    const fs::path skills = outer / "data" / "skills";
    write_text_file(skills / "plain" / "a" / "SKILL.md", update_skill_text("a"));
    write_text_file(skills / "linked" / "b" / "SKILL.md", update_skill_text("b"));
    // Looks like a clone to anything that follows links, yet belongs to the other repository.
    fs::create_directory_symlink(other / ".git", skills / "linked" / ".git");

    // The reflog is included because it would show a move even if HEAD ended where it began.
    const auto snapshot = [&](const fs::path& repo) {
        return sandbox.git(repo, {"rev-parse", "HEAD"}) + sandbox.git(repo, {"for-each-ref"}) +
               sandbox.git(repo, {"reflog"}) + sandbox.git(repo, {"status", "--porcelain"});
    };
    // Taken after the pack files are written, since those already show up in the outer status.
    const std::string outer_before = snapshot(outer);
    const std::string other_before = snapshot(other);
    const SkillsError not_clone =
        SkillsError::git_failed("this pack is not a git clone, so it is not updated");
    for (const char* name : {"plain", "linked"})
        EXPECT_EQ(update_skill_pack(skills, name), std::unexpected(not_clone)) << name;
    const auto rows = check_skill_updates(skills);
    ASSERT_TRUE(rows.has_value());
    // Whichever of the two packs gets a row, the row must carry the same refusal as the update.
    for (const UpdateRow& row : *rows) EXPECT_EQ(row.error, format_skills_error(not_clone)) << row.name;
    EXPECT_EQ(snapshot(outer), outer_before);
    EXPECT_EQ(snapshot(other), other_before);
}

}  // namespace
}  // namespace tavlen::skills
