/*
 * Checks commits, the log and filter refusals against git repositories in a sandbox, then tests
 * the plain text helpers on hand-made input. The repository tests compare returned values with
 * what git shows of the last commit, the index and the work tree. One test replaces git with a
 * script that does nothing, so its call log tells whether git was started. The filter tests define
 * a driver in the repository's own configuration, since that is what turns a git failure into the
 * filter sentence.
 */
#include "git/commits.hpp"

#include <gtest/gtest.h>

#include "git/attributes.hpp"
#include "git/status.hpp"
#include "testing/git_fixture.hpp"
#include "testing/probes.hpp"

namespace tavlen::git {
namespace {

namespace fs = std::filesystem;
using testing::GitSandbox;

class Commits : public ::testing::Test {
protected:
    Commits() { set_git_scratch_dir(sandbox.root() / "scratch"); }
    GitSandbox sandbox;
};

TEST_F(Commits, UnbornBranchHasAnEmptyLogAndAFirstCommit) {
    auto repo = sandbox.make_repo("repo");
    auto log = git_log_entries(repo, 10);
    ASSERT_TRUE(log) << git_error_message(log.error());
    // git log fails in a repository without commits; the empty list shows that this failure was
    // recognised and not passed on.
    EXPECT_TRUE(log->empty());

    GitSandbox::write(repo, "a.txt", "a\n");
    ASSERT_TRUE(stage_paths(repo, {"a.txt"}));
    // The two leading spaces show that the message reaches git untrimmed; they must come back in
    // the subject and in the body below.
    auto commit = commit_staged(repo, "  first line\n\nbody", {});
    ASSERT_TRUE(commit) << git_error_message(commit.error());
    EXPECT_EQ(commit->hash.size(), 40u);
    EXPECT_EQ(commit->hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(commit->subject, "  first line");
    EXPECT_EQ(commit->author, "Test User");
    // One of the two final line feeds ends the stored message, the other is added by git log after
    // the entry.
    EXPECT_EQ(sandbox.git(repo, {"log", "-1", "--format=%B"}), "  first line\n\nbody\n\n");
    // A limit of 0 is raised to 1, so the one commit is returned and not an empty list.
    EXPECT_EQ(git_log_entries(repo, 0)->size(), 1u);
}

TEST_F(Commits, BlankMessagesAreRefusedWithoutStartingGit) {
    auto repo = sandbox.make_repo("repo");
    sandbox.install_stand_in_git("exit 0");
    // The last message mixes a tab with an ideographic and a no-break space, so a check for ASCII
    // white space alone would let it through.
    for (std::string_view message : {"", " \n ", "\t\u3000\u00a0"}) {
        auto r = commit_staged(repo, message, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), GitError::invalid("write a commit message"));
    }
    EXPECT_EQ(testing::read_text(sandbox.invocations_log()), "");
}

TEST_F(Commits, CommitPathsCommitsOnlyThoseAndChecksThemFirst) {
    auto repo = sandbox.make_repo("repo");
    sandbox.commit_file(repo, "src/a.txt", "one\n");
    GitSandbox::write(repo, "src/a.txt", "two\n");
    GitSandbox::write(repo, "b.txt", "b\n");
    // b.txt is staged but not named in the commit, while the change to src/a.txt is named but not
    // staged. The commit must take the second from the work tree and leave the first in the index.
    sandbox.git(repo, {"add", "b.txt"});

    EXPECT_EQ(commit_paths(repo, "m", {}).error(), GitError::invalid("no files given"));
    EXPECT_EQ(commit_paths(repo, "m", {"../x"}).error(), GitError::invalid("invalid path ../x"));

    auto commit = commit_paths(repo, "only a", {"src/a.txt"});
    ASSERT_TRUE(commit) << git_error_message(commit.error());
    EXPECT_EQ(sandbox.git(repo, {"show", "--name-only", "--format=", "HEAD"}), "src/a.txt\n");
    EXPECT_EQ(sandbox.git(repo, {"diff", "--cached", "--name-only"}), "b.txt\n");
}

TEST_F(Commits, ARepositoryFilterStopsStagingAndCommittingWithASentence) {
    auto repo = sandbox.make_repo("repo");
    sandbox.git(repo, {"config", "filter.crypt.clean", "cat"});
    sandbox.git(repo, {"config", "filter.crypt.smudge", "cat"});
    // The attributes are committed before the .psd file so that they already apply to it. As cat
    // passes content through unchanged, the fixture's own git calls can commit the file.
    sandbox.commit_file(repo, ".gitattributes", "*.psd filter=crypt\n");
    sandbox.commit_file(repo, "src/a.psd", "first\n");
    GitSandbox::write(repo, "src/a.psd", "second\n");

    const auto sentence = filter_sentence("src/a.psd", "crypt");
    // The wording is written out in full here because the other tests build their expectation with
    // filter_sentence and would follow any change to it.
    EXPECT_EQ(sentence,
              "src/a.psd goes through the filter \"crypt\" this repository's own Git config sets up, which Tavlen "
              "doesn't run; nothing was changed. Stage, commit and switch branches in this repository from a terminal");
    auto staged = stage_paths(repo, {"src/a.psd"});
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), GitError::invalid(sentence));
    auto committed = commit_paths(repo, "m", {"src/a.psd"});
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), GitError::invalid(sentence));
    // The first status column is the index and the second the work tree. " M" therefore shows that
    // nothing was staged and the edit is still there, as the sentence promises.
    EXPECT_EQ(sandbox.git(repo, {"status", "--porcelain"}), " M src/a.psd\n");
}

TEST_F(Commits, FilterErrorMessageNeedsTheRepositoryToDefineTheDriver) {
    auto repo = sandbox.make_repo("repo");
    // Two "fatal: " parts come before the path, so the test fails if the path is taken from after
    // the first one.
    auto error = GitError::failed("error: x fatal: one fatal: src/a.psd: clean filter 'lfs' failed");
    EXPECT_EQ(filter_error_message(repo, error), error);
    sandbox.git(repo, {"config", "filter.lfs.clean", "git-lfs clean -- %f"});
    EXPECT_EQ(filter_error_message(repo, error), GitError::invalid(filter_sentence("src/a.psd", "lfs")));
    EXPECT_EQ(filter_error_message(repo, GitError::failed("fatal: b.bin: smudge filter lfs failed")),
              GitError::invalid(filter_sentence("b.bin", "lfs")));
    // The text would match, but the kind is Invalid and not Failed, so the error must come back as
    // it was.
    EXPECT_EQ(filter_error_message(repo, GitError::invalid("fatal: b: smudge filter lfs failed")),
              GitError::invalid("fatal: b: smudge filter lfs failed"));
}

TEST(ParseLogEntries, SkipsLinesWithTooFewFields) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NULs, where a plain C string would end at the first. The
    // literal is split before 2024 because "\0" followed by digits would be read as one octal
    // escape. The lines hold four, three and five NULs: the first is kept with an empty subject,
    // the second is skipped, and the third loses its sixth field.
    auto entries = parse_log_entries({"h1\0s1\0\0Ann\0" "2024-01-01T00:00:00+00:00"s, "h2\0s2\0subj\0Bob"s,
                                      "h3\0s3\0x\0A\0d\0extra"s});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (CommitInfo{"h1", "s1", "", "Ann", "2024-01-01T00:00:00+00:00"}));
    EXPECT_EQ(entries[1].date, "d");
}

TEST(TruncateDiff, CutsOnACharacterBoundary) {
    // Text of exactly the limit must stay whole, which pins the comparison as "at most" and not
    // "less than".
    std::string exact(1048576, 'a');
    EXPECT_EQ(truncate_diff(exact), exact);

    std::string text(1048574, 'a');
    text += "\xE2\x80\xA6";  // a three-byte character over the limit: its last byte is at 1,048,576
    ASSERT_EQ(text.size(), 1048577u);
    auto cut = truncate_diff(text);
    EXPECT_EQ(cut, std::string(1048574, 'a') + "\n\u2026 diff truncated \u2026\n");
    // The marker has 24 bytes: two ellipses of three bytes each and 18 ASCII characters.
    EXPECT_EQ(cut.size(), 1048574u + 24u);
}

TEST(CheckGitPaths, RefusesEmptyListsAndBadPaths) {
    EXPECT_EQ(check_git_paths({}).error(), GitError::invalid("no files given"));
    // Both "/b" and ".." are bad; the error names the one that comes first.
    EXPECT_EQ(check_git_paths({"a", "/b", ".."}).error(), GitError::invalid("invalid path /b"));
    EXPECT_EQ(check_git_paths({"a", "b/c"}).value(), (std::vector<std::string>{"a", "b/c"}));
}

}  // namespace
}  // namespace tavlen::git
