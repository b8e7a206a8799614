/*
 * Runs the status queries against real repositories built in a sandbox, and feeds the parsers
 * hand-written text for records that are awkward to produce with git. The fixture's status_of
 * chains open_repository and read_git_status, the same order a caller needs. One test replaces git
 * with a script, to print more rows than the output cap allows. Several expected lists also fix
 * the order of the results, so a change in sorting shows up here as a failure.
 */
#include "git/status.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/attributes.hpp"
#include "git/branches.hpp"
#include "git/remotes.hpp"
#include "testing/git_fixture.hpp"

namespace tavlen::git {
namespace {

namespace fs = std::filesystem;
using testing::GitSandbox;

class Status : public ::testing::Test {
protected:
    // Members are constructed before this body runs, so sandbox is ready although it is declared
    // further down.
    Status() { set_git_scratch_dir(sandbox.root() / "scratch"); }
    RepoStatus status_of(const fs::path& folder) {
        auto repo = open_repository(folder);
        // The streamed message is evaluated only when the check fails, so error() is not called on
        // a good result.
        EXPECT_TRUE(repo) << git_error_message(repo.error());
        // EXPECT_TRUE does not leave the function, so this return keeps the failed result from
        // being dereferenced below.
        if (!repo) return {};
        auto status = read_git_status(*repo);
        EXPECT_TRUE(status) << git_error_message(status.error());
        return status ? *status : RepoStatus{};
    }
    GitSandbox sandbox;
};

TEST_F(Status, ModifiedFilesAndRenames) {
    auto repo = sandbox.make_repo("repo");
    sandbox.commit_file(repo, "my file.txt", "one\n");
    sandbox.commit_file(repo, "a", "content of a\n");
    GitSandbox::write(repo, "my file.txt", "two\n");
    // git mv also updates the index, so the rename appears on the staged side, while the rewritten
    // file above is only an unstaged change.
    sandbox.git(repo, {"mv", "a", "b"});
    GitSandbox::write(repo, "new dir/deep/u.txt", "u\n");

    auto status = status_of(repo);
    EXPECT_TRUE(status.is_repo);
    EXPECT_EQ(status.branch, "main");
    StatusEntry modified{"my file.txt", std::nullopt, std::nullopt, ChangeKind::Modified, false, false, std::nullopt};
    StatusEntry renamed{"b", "a", ChangeKind::Renamed, std::nullopt, false, false, std::nullopt};
    StatusEntry untracked{"new dir/deep/u.txt", std::nullopt, std::nullopt, std::nullopt, true, false, std::nullopt};
    // git prints tracked changes first, by path, and untracked files after them, which gives "b",
    // "my file.txt" and then the new file.
    EXPECT_EQ(status.files, (std::vector<StatusEntry>{renamed, modified, untracked}));

    Json j;
    to_json(j, modified);
    // Compares the dumped text, so the order of the keys is checked along with their values.
    EXPECT_EQ(j.dump(), R"({"path":"my file.txt","orig_path":null,"staged":null,"unstaged":"modified","untracked":false,"conflicted":false,"protection":null})");
}

TEST_F(Status, UnbornBranchAndDetachedHead) {
    auto repo = sandbox.make_repo("repo");
    auto status = status_of(repo);
    EXPECT_EQ(status.branch, "main");
    // With no commit and no upstream git gives no counts, so both keep the zero they start with.
    EXPECT_EQ(status.ahead, 0u);
    EXPECT_EQ(status.behind, 0u);
    EXPECT_TRUE(status.files.empty());

    // Detaching needs a commit to point HEAD at; the new repository has none yet.
    sandbox.commit_file(repo, "a.txt", "a");
    sandbox.git(repo, {"checkout", "-q", "--detach"});
    EXPECT_EQ(status_of(repo).branch, std::nullopt);
}

TEST_F(Status, OpenRepositoryGivesThePrefixAndRefusesWhatIsNoRepository) {
    auto repo = sandbox.make_repo("repo");
    fs::create_directories(repo / "src");
    EXPECT_EQ(open_repository(repo)->prefix, "");
    EXPECT_EQ(open_repository(repo / "src")->prefix, "src/");
    EXPECT_EQ(open_repository(repo / "src")->toplevel, repo.string());

    fs::create_directories(sandbox.root() / "plain");
    EXPECT_EQ(open_repository(sandbox.root() / "plain").error(), GitError::not_a_repository());
    auto bare = sandbox.root() / "bare.git";
    sandbox.git(sandbox.root(), {"init", "-q", "--bare", bare.string()});
    EXPECT_EQ(open_repository(bare).error(), GitError::not_a_repository());

    fs::create_directories(sandbox.root() / "elsewhere");
    // git now reports "elsewhere" as the top level, which does not contain repo/src, so the folder
    // check in open_repository refuses it.
    sandbox.git(repo, {"config", "core.worktree", (sandbox.root() / "elsewhere").string()});
    EXPECT_EQ(open_repository(repo / "src").error(),
              GitError::invalid("this folder's Git config points at another folder, " +
                                (sandbox.root() / "elsewhere").string()));
}

TEST(ParseStatusOutput, HeadersConflictsAndOddRecords) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NULs, where a plain literal would end at the first one.
    // Ending each literal right after its \0 also matters: followed by the digit of "1 AD" in the
    // same literal, it would be read as the single octal escape \01.
    auto output = "# branch.oid abc\0# branch.head topic\0# branch.upstream origin/topic\0# branch.ab +3 -x\0"s
                  "u AA N... 100644 100644 100644 100644 h1 h2 h3 both added.txt\0"s
                  "u UU N... 100644 100644 100644 100644 h1 h2 h3 both mod.txt\0"s
                  "1 AD N... 000000 100644 000000 h1 h2 added\nthen deleted\0"s
                  "1 .M too few\0! ignored.txt\0? untracked\0\0\0"s;
    RepoStatus status;
    parse_status_output(output, status);
    EXPECT_EQ(status.branch, "topic");
    EXPECT_EQ(status.upstream, "origin/topic");
    EXPECT_EQ(status.ahead, 3u);
    EXPECT_EQ(status.behind, 0u);
    // The two unmerged files, the ordinary change and the untracked file count. The record with
    // too few fields and the ignored file add nothing.
    ASSERT_EQ(status.files.size(), 4u);
    EXPECT_EQ(status.files[0], (StatusEntry{"both added.txt", std::nullopt, ChangeKind::Added, ChangeKind::Added,
                                            false, true, std::nullopt}));
    // 'U' maps to no change kind, so for "UU" only the conflicted flag tells that something is
    // wrong with the file.
    EXPECT_EQ(status.files[1], (StatusEntry{"both mod.txt", std::nullopt, std::nullopt, std::nullopt, false, true,
                                            std::nullopt}));
    // Records end at NUL, so a line break is an ordinary character of the path.
    EXPECT_EQ(status.files[2].path, "added\nthen deleted");
    EXPECT_EQ(status.files[2].staged, ChangeKind::Added);
    EXPECT_EQ(status.files[2].unstaged, ChangeKind::Deleted);
    EXPECT_TRUE(status.files[3].untracked);
}

TEST_F(Status, FilesOfARepositoryFilterCarryTheNote) {
    auto repo = sandbox.make_repo("repo");
    // The same kind of filter is set up twice, once globally and once in the repository, to show
    // that only the repository's own one earns the note.
    sandbox.git(repo, {"config", "--global", "filter.mine.clean", "cat"});
    sandbox.git(repo, {"config", "filter.crypt.clean", "cat"});
    sandbox.commit_file(repo, ".gitattributes", "*.enc filter=crypt\n*.mine filter=mine\n");
    GitSandbox::write(repo, "x.enc", "x");
    GitSandbox::write(repo, "y.mine", "y");
    auto status = status_of(repo);
    // .gitattributes is committed, so just the two new files are listed.
    ASSERT_EQ(status.files.size(), 2u);
    EXPECT_EQ(status.files[0].protection,
              "it goes through the filter \"crypt\" this repository's own Git config sets up, which Tavlen doesn't "
              "run, so it may show as changed when it isn't; stage and commit it from a terminal");
    EXPECT_EQ(status.files[1].protection, std::nullopt);
}

TEST_F(Status, QueriesForFilesBranchesAndOrigin) {
    auto repo = sandbox.make_repo("repo");
    sandbox.commit_file(repo, "a.txt", "a");
    sandbox.commit_file(repo, "b.txt", "b");
    // A path git does not track is left out of the result; it does not make the call fail.
    EXPECT_EQ(list_files(repo, {"a.txt", "missing.txt"}).value(), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(list_files(repo, {}).value(), (std::vector<std::string>{"a.txt", "b.txt"}));

    sandbox.git(repo, {"branch", "feature/x"});
    sandbox.git(repo, {"remote", "add", "origin", "https://example.com/team/app.git"});
    // These two settings alone give main its upstream; nothing is fetched, yet git still names it
    // origin/main.
    sandbox.git(repo, {"config", "branch.main.remote", "origin"});
    sandbox.git(repo, {"config", "branch.main.merge", "refs/heads/main"});
    EXPECT_EQ(list_branches(repo).value(),
              (std::vector<BranchInfo>{{"feature/x", false, std::nullopt}, {"main", true, "origin/main"}}));
    EXPECT_EQ(origin_push_url(repo), "https://example.com/team/app.git");
    EXPECT_EQ(remote_url(repo, "origin"), "https://example.com/team/app.git");
    EXPECT_EQ(remote_url(repo, "nope"), std::nullopt);
    // Once a remote has push addresses of its own, git stops using the fetch address for pushing,
    // so the first one added replaces it instead of joining it.
    sandbox.git(repo, {"remote", "set-url", "--add", "--push", "origin", "git@example.com:team/app.git"});
    sandbox.git(repo, {"remote", "set-url", "--add", "--push", "origin", "ssh://example.com/mirror"});
    EXPECT_EQ(remote_push_urls(repo, "origin"),
              (std::vector<std::string>{"git@example.com:team/app.git", "ssh://example.com/mirror"}));
    EXPECT_TRUE(remote_push_urls(repo, "nope").empty());
}

TEST_F(Status, FilesToStageExpandFoldersAsGitWould) {
    const auto repo = sandbox.make_repo("r");
    sandbox.commit_file(repo, "gone.txt", "x\n");
    sandbox.write(repo, "sub/.env", "K=1\n");
    sandbox.write(repo, "sub/line\nbreak.pem", "c\n");
    sandbox.write(repo, "sub/ignored.log", "l\n");
    sandbox.write(repo, ".gitignore", "*.log\n");
    // Deleting a tracked file makes the dry run print a "remove" line, so both record forms are
    // covered.
    fs::remove(repo / "gone.txt");
    auto files = files_to_stage(repo, {"."});
    ASSERT_TRUE(files) << git_error_message(files.error());
    // The deletion of the tracked file comes before the new files, and ignored.log is missing
    // because .gitignore excludes it.
    EXPECT_EQ(*files, (std::vector<std::string>{"gone.txt", ".gitignore", "sub/.env", "sub/line\nbreak.pem"}));
    EXPECT_EQ(sandbox.git(repo, {"diff", "--cached", "--name-only"}), "") << "a dry run stages nothing";
    EXPECT_EQ(files_to_stage(repo, {"missing"}).error().kind, GitError::Kind::Failed);
}

TEST(ParseBranchRows, ReadsTheThreeFields) {
    using namespace std::string_literals;
    EXPECT_EQ(parse_branch_rows("main\0*\0origin/main"s), (BranchInfo{"main", true, "origin/main"}));
    // The upstream field is there but empty, which must read as no upstream.
    EXPECT_EQ(parse_branch_rows("dev\0 \0"s), (BranchInfo{"dev", false, std::nullopt}));
    EXPECT_EQ(parse_branch_rows("solo\0*"s), (BranchInfo{"solo", true, std::nullopt}));
    EXPECT_EQ(parse_branch_rows("no nul at all"), std::nullopt);
}

TEST_F(Status, ABranchListingCutAtTheCapDropsItsPartialLastLine) {
    // 4 MiB of rows "bNNNNNN\0 \0\n" (11 bytes each) and then some: the cap falls inside a row.
    sandbox.install_stand_in_git("awk 'BEGIN { for (i = 0; i < 400000; i++) printf \"b%06d%c %c\\n\", i, 0, 0 }'");
    // A plain folder is enough, because the script answers in place of git and never looks at it.
    fs::create_directories(sandbox.root() / "w");
    auto branches = list_branches(sandbox.root() / "w");
    ASSERT_TRUE(branches) << git_error_message(branches.error());
    // 4194304 / 11 is 381300 whole rows with 4 bytes left over. Those 4 bytes are the partial row
    // that must go, so the last branch is number 381299, counted from 0.
    EXPECT_EQ(branches->size(), 4194304u / 11u);
    EXPECT_EQ(branches->back().name, fmt::format("b{:06d}", 4194304 / 11 - 1));
}

TEST_F(Status, PathsWithFilterReadsCheckAttr) {
    auto repo = sandbox.make_repo("repo");
    GitSandbox::write(repo, ".gitattributes", "*.a filter=one\n*.b filter=two\n");
    // Only the filter "one" is asked for: y.b goes through "two" and z.c through none, so both
    // drop out, and the rest keep the order they were given in.
    auto pairs = paths_with_filter(repo, {"x.a", "y.b", "z.c", "w.a"}, {"one"});
    ASSERT_TRUE(pairs);
    EXPECT_EQ(*pairs, (std::vector<FilteredPath>{{"x.a", "one"}, {"w.a", "one"}}));
    EXPECT_TRUE(paths_with_filter(repo, {}, {"one"})->empty());
}

}  // namespace
}  // namespace tavlen::git
