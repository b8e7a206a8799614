/*
 * Runs execute_tool_call against real temporary folders and real git repositories and pins the
 * texts it gives back. A test puts files under context.root, wraps an action in a PreparedCall and
 * runs it through run, which hands back any error, or ok, which records an error as a test
 * failure. A ToolOutput holds a short result first and the text for the model second, and many
 * expectations compare both at once. The git fixture builds on the plain one and moves
 * context.root into a subfolder of a repository, so that its tests also show how repository paths
 * map to workspace paths.
 */
#include "agent/execute.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/utf8.hpp"
#include "git/attributes.hpp"
#include "testing/git_fixture.hpp"
#include "testing/link_swap.hpp"
#include "testing/temp_dir.hpp"
#include "workspace/file_read.hpp"

namespace tavlen::agent {
namespace {

namespace fs = std::filesystem;
using tavlen::testing::GitSandbox;

// The category is derived from the tool, so a test can't pair the two wrongly. The remaining
// fields keep their defaults; a test that needs a preview sets it on the returned call.
PreparedCall call_of(Tool tool, PreparedAction action) {
    PreparedCall call;
    call.tool = tool;
    call.category = tool_category(tool);
    call.action = std::move(action);
    return call;
}

// GoogleTest builds a new fixture object for each test, so no test sees the files, settings or
// stop flag of another.
class ExecuteTest : public ::testing::Test {
protected:
    ExecuteTest() {
        // The temporary folder may itself be reached through a link on some systems; canonical
        // gives the root its real path.
        context.root = fs::canonical(dir.path());
        context.skills_dir = skills.path();
    }

    void put(std::string_view name, std::string_view bytes) { tavlen::testing::write_text_file(context.root / name, bytes); }

    // Leaves the outcome to the caller; tests that expect a refusal take .error() from it.
    std::expected<ToolOutput, ToolError> run(Tool tool, PreparedAction action) {
        return execute_tool_call(context, call_of(tool, std::move(action)), stop);
    }
    // On an error the test goes on with an empty ToolOutput, because reading the value of a failed
    // result would be undefined. The error's text appears in the failure message.
    ToolOutput ok(Tool tool, PreparedAction action) {
        auto r = run(tool, std::move(action));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
        return r ? *r : ToolOutput{};
    }

    tavlen::testing::TempDir dir;
    // Kept apart from dir, so that skill files never turn up in workspace listings or searches.
    tavlen::testing::TempDir skills;
    ToolContext context;
    std::atomic<bool> stop{false};
};

TEST(CutToolText, KeepsSixtyFourKibAndNeverSplitsACharacter) {
    const std::string suffix = "\n… (truncated)";
    // The limit counts only the kept text. Exactly 65,536 bytes pass unchanged, and one byte more
    // costs that byte and adds the suffix, so a cut text ends up longer than the limit.
    EXPECT_EQ(cut_tool_text(std::string(65536, 'a')), std::string(65536, 'a'));
    EXPECT_EQ(cut_tool_text(std::string(65537, 'a')), std::string(65536, 'a') + suffix);
    // "é" is two bytes: 65,535 ASCII bytes and one "é" end one byte past the limit.
    EXPECT_EQ(cut_tool_text(std::string(65535, 'a') + "é"), std::string(65535, 'a') + suffix);
    // A second argument replaces the default limit: six bytes against a limit of 4 keep "abcd".
    EXPECT_EQ(cut_tool_text("abcdef", 4), "abcd" + suffix);
}

TEST_F(ExecuteTest, ListsFoldersAndFilesAndCutsALongListing) {
    fs::create_directories(context.root / "empty");
    auto empty = ok(Tool::WorkspaceList, ListAction{"empty", std::nullopt});
    EXPECT_EQ(empty, (ToolOutput{"0 entries", ""}));

    put("b/a.txt", "abc");
    fs::create_directories(context.root / "b" / "sub");
    // Folders come before files, although "a.txt" sorts before "sub", and paths start at the
    // workspace root, not at the listed folder.
    EXPECT_EQ(ok(Tool::WorkspaceList, ListAction{"b", std::nullopt}), (ToolOutput{"2 entries", "b/sub/\nb/a.txt (3 bytes)"}));

    // A missing folder is an error, unlike the empty one above, which lists as "0 entries".
    EXPECT_EQ(run(Tool::WorkspaceList, ListAction{"nowhere", std::nullopt}).error().kind, ToolError::Kind::Failed);

    // 300 names of 84 three-byte characters: each line is about 270 bytes, the listing about 80 KB.
    std::string name;
    // 84 characters of three bytes plus the three digits make a name of 255 bytes, the longest
    // that common Linux file systems accept.
    for (int i = 0; i < 84; ++i) name += "字";
    for (int i = 0; i < 300; ++i) put(fmt::format("wide/{:03}{}", i, name), "");
    auto wide = ok(Tool::WorkspaceList, ListAction{"wide", std::nullopt});
    // The count covers the whole folder even though the text below holds fewer lines.
    EXPECT_EQ(wide.result, "300 entries");
    ASSERT_TRUE(wide.model_result.ends_with("\n… (truncated)"));
    // An upper bound rather than an exact size: the cut steps back by up to two bytes when it
    // would fall inside a three-byte character.
    EXPECT_LE(wide.model_result.size(), 65536u + std::string_view("\n… (truncated)").size());
    EXPECT_TRUE(core::is_valid_utf8(wide.model_result));
}

TEST_F(ExecuteTest, SearchPrintsContextAroundAHit) {
    std::string text;
    for (int i = 1; i <= 15; ++i) text += i == 10 ? "the needle here\n" : fmt::format("line {}\n", i);
    put("f.txt", text);
    auto out = ok(Tool::WorkspaceSearch, SearchAction{"needle", false, std::nullopt, 2, std::nullopt});
    EXPECT_EQ(out, (ToolOutput{"1 matches",
                               "f.txt-8- line 8\nf.txt-9- line 9\nf.txt:10: the needle here\nf.txt-11- line 11\n"
                               "f.txt-12- line 12"}));
    // No line contains "f.t", so the only match is the file's name, which is printed without a
    // line number.
    EXPECT_EQ(ok(Tool::WorkspaceSearch, SearchAction{"f.t", false, std::nullopt, std::nullopt, std::nullopt}),
              (ToolOutput{"1 matches", "f.txt (file name)"}));
}

// Another process keeps exchanging a nested workspace folder and a link to an outside folder: the
// model's search shows only what lies in the workspace, whichever the name held when it looked.
TEST_F(ExecuteTest, SearchThroughAFolderSwappedForALinkShowsNothingOutside) {
    tavlen::testing::TempDir elsewhere;
    tavlen::testing::write_search_swap_folders(context.root / "swap", elsewhere.path());
    // The link lies inside the workspace too, so at any moment one of the two names leads to the
    // outside folder.
    fs::create_directory_symlink(elsewhere.path(), context.root / "alt");
    tavlen::testing::LinkSwapper swapper(context.root / "swap", context.root / "alt", 1000);
    int outside = 0, inside = 0;
    while (!swapper.done()) {
        const std::string found = ok(Tool::WorkspaceSearch, SearchAction{"needle", false, std::nullopt, 1, std::nullopt}).model_result;
        if (found.find("outside") != std::string::npos) ++outside;
        if (found.find("needle inside") != std::string::npos) ++inside;
        swapper.count_operation();
    }
    EXPECT_EQ(swapper.finish(), "");
    EXPECT_EQ(outside, 0);
    // Without this, a search that found nothing at all would also pass the check on outside text.
    EXPECT_GT(inside, 0);
}

TEST_F(ExecuteTest, SearchWithoutHitsHintsAtARegexOnlyForPlainText) {
    put("f.txt", "nothing\n");
    const std::string hint = "\n(nothing matched as plain text; this query looks like a regex, so retry with regex: true)";
    // An alternation bar, a leading ^, a trailing $ and ".+" each bring the hint, but only while
    // the query is taken as plain text: "foo|bar" with regex on gets none.
    const std::vector<std::pair<SearchAction, std::string>> cases{
        {{"foo|bar", false, std::nullopt, std::nullopt, std::nullopt}, "No matches." + hint},
        {{"foo|bar", true, std::nullopt, std::nullopt, std::nullopt}, "No matches."},
        {{"^start", false, std::nullopt, std::nullopt, std::nullopt}, "No matches." + hint},
        {{"end$", false, std::nullopt, std::nullopt, std::nullopt}, "No matches." + hint},
        {{"a.+b", false, std::nullopt, std::nullopt, std::nullopt}, "No matches." + hint},
        {{"plain words", false, std::nullopt, std::nullopt, std::nullopt}, "No matches."},
        {{"", false, std::nullopt, std::nullopt, std::nullopt}, "No matches."},
    };
    for (const auto& [action, text] : cases) EXPECT_EQ(ok(Tool::WorkspaceSearch, action), (ToolOutput{"0 matches", text}));

    // An unclosed group is reported as bad arguments, which tells the model to correct its
    // pattern, not as a failed search.
    EXPECT_EQ(run(Tool::WorkspaceSearch, SearchAction{"(", true, std::nullopt, std::nullopt, std::nullopt}).error().kind,
              ToolError::Kind::InvalidArguments);
}

TEST_F(ExecuteTest, SearchNotesFollowTheBodyInOrder) {
    std::string hits;
    // 50 more hits than a search shows, so the note about further matches must appear.
    for (int i = 0; i < 250; ++i) hits += "hit\n";
    put("a.txt", hits);
    // 1,126,400 bytes, which is over 1 MB whether that is counted in thousands or in units of
    // 1,024.
    const std::string large(1100 * 1024, 'z');
    put("big1.txt", large);
    put("big2.txt", large);
    auto out = ok(Tool::WorkspaceSearch, SearchAction{"hit", false, std::nullopt, std::nullopt, std::nullopt});
    // The short result counts the matches shown, not the 250 in the file.
    EXPECT_EQ(out.result, "200 matches");
    EXPECT_TRUE(out.model_result.starts_with("a.txt:1: hit\n"));
    EXPECT_TRUE(out.model_result.ends_with("a.txt:200: hit\n(more matches not shown)\n(2 files over 1 MB were not searched)"))
        << out.model_result.substr(out.model_result.size() - 200);

    // Blocks over 24,576 bytes are cut, and the long-result note comes last.
    std::string wide;
    // An output line takes 194 bytes of text, a prefix such as "a.txt:10: " and a newline, so 150
    // of them come to about 30,800 bytes. That passes the byte limit while staying under 200
    // matches, so only the size cut applies.
    for (int i = 0; i < 150; ++i) wide += "hit " + std::string(190, 'w') + "\n";
    put("a.txt", wide);
    // One large file remains, which brings the singular wording of the note.
    fs::remove(context.root / "big2.txt");
    auto cut = ok(Tool::WorkspaceSearch, SearchAction{"hit", false, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(cut.result, "150 matches");
    const std::string tail =
        "\n… (truncated)\n(1 file over 1 MB was not searched)\n(a long result; narrow it with glob, or a sharper query)";
    ASSERT_TRUE(cut.model_result.ends_with(tail));
    // The text is plain ASCII, so the cut falls exactly on the limit.
    EXPECT_EQ(cut.model_result.size(), 24576 + tail.size());
}

TEST_F(ExecuteTest, WriteFileCreatesFoldersAndSaysWhatItApplied) {
    // The second member is the hash the file must still have; nullopt means there is no file yet.
    const workspace::FileChange change{"new/a.txt", std::nullopt, "1\n2\n3\n", std::nullopt};
    // This call carries no preview, so the line counts have to be worked out during execution. The
    // minus is the typographic sign, not a hyphen.
    const ToolOutput applied{"Applied: new/a.txt (+3 −0)", "Applied: new/a.txt (+3 −0)"};
    EXPECT_EQ(ok(Tool::WriteFile, FileChangeAction{{change}}), applied);
    EXPECT_EQ(*workspace::read_workspace_file(context.root, "new/a.txt")->text, "1\n2\n3\n");

    // Previews made for approval are used as they are.
    workspace::FileChange edit{"new/a.txt", workspace::content_hash("1\n2\n3\n"), "1\nB\n3\n", std::nullopt};
    auto call = call_of(Tool::EditFile, FileChangeAction{{edit}});
    call.preview = storage::ActionPreview{storage::ActionPreview::Patch{{storage::FileDiff{"new/a.txt", false, "", 1, 1, false}}}};
    EXPECT_EQ(execute_tool_call(context, call, stop),
              (ToolOutput{"Applied: new/a.txt (+1 −1)", "Applied: new/a.txt (+1 −1)"}));

    // A file that changed after preparation is refused, and left as it is.
    auto stale = run(Tool::EditFile, FileChangeAction{{edit}});
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error(), ToolError::failed("new/a.txt changed on disk since the patch was made"));
    EXPECT_EQ(*workspace::read_workspace_file(context.root, "new/a.txt")->text, "1\nB\n3\n");
}

TEST_F(ExecuteTest, SkillLoadFallsBackToTheBuiltInGuideOnlyForBrainstorming) {
    auto guide = ok(Tool::SkillLoad, SkillLoadAction{"brainstorming"});
    EXPECT_EQ(guide.result, "Loaded Tavlen's brainstorming guide");
    EXPECT_EQ(guide.model_result, brainstorming_guide());
    // Pins the guide's length in bytes, so any rewording of it has to update this number.
    EXPECT_EQ(guide.model_result.size(), 1317u);
    EXPECT_TRUE(guide.model_result.starts_with("You are Tavlen's brainstorming partner. Your job"));
    EXPECT_NE(guide.model_result.find("before anything is built.\n\nHow to run the conversation:\n- First understand"),
              std::string::npos);
    EXPECT_TRUE(guide.model_result.ends_with("risks and open questions, and a suggested first step."));

    EXPECT_EQ(run(Tool::SkillLoad, SkillLoadAction{"x"}).error(), ToolError::failed("no installed skill named x"));

    // Added after the guide was already loaded once: the next call must find it and prefer it to
    // the built-in text.
    tavlen::testing::write_text_file(skills.path() / "pack" / "brainstorming" / "SKILL.md",
                             "---\nname: brainstorming\ndescription: ours\n---\nOur own way.\n");
    auto installed = ok(Tool::SkillLoad, SkillLoadAction{"brainstorming"});
    EXPECT_EQ(installed.result, "Loaded pack/brainstorming");
    EXPECT_NE(installed.model_result.find("Our own way."), std::string::npos);
}

TEST_F(ExecuteTest, TeamToolsAreLeftToTheOrchestrator) {
    // Execution refuses these actions with a fixed error that names the tool, whatever arguments
    // they carry.
    EXPECT_EQ(run(Tool::TeamWait, WaitAction{{}, 120}).error(),
              ToolError::failed("team_wait is run by Tavlen's orchestrator"));
    EXPECT_EQ(run(Tool::TeamReview, ReviewAction{"j1", "accept", std::nullopt}).error(),
              ToolError::failed("team_review is run by Tavlen's orchestrator"));
}

TEST_F(ExecuteTest, RunCommandRunsTheProgramInItsFolder) {
    put("hello.txt", "hi\n");
    // The relative name resolves only if the child starts in the folder given by the action.
    // Nothing went to stderr, so no section for it appears.
    EXPECT_EQ(ok(Tool::RunCommand, CommandAction{"cat", {"hello.txt"}, context.root, 60}).model_result,
              "exit code 0\n--- stdout ---\nhi\n\n");
}

// Real repositories; the workspace is the folder app/ inside one.
class ExecuteGitTest : public ExecuteTest {
protected:
    // The base constructor has already set context.root to the plain temporary folder; this
    // replaces it. The commit of app/kept.txt has to come first, because canonical fails on a
    // folder that doesn't exist.
    ExecuteGitTest() {
        git::set_git_scratch_dir(sandbox.root() / "scratch");
        repo = sandbox.make_repo("repo");
        sandbox.commit_file(repo, "top.txt", "top\n");
        sandbox.commit_file(repo, "app/kept.txt", "kept\n");
        context.root = fs::canonical(repo / "app");
    }

    GitSandbox sandbox;
    fs::path repo;
};

TEST_F(ExecuteGitTest, StatusShowsOnlyTheWorkspacesEntriesWithoutItsPrefix) {
    // Git sees this change as well, but it lies above the workspace, so the count below is 3 and
    // not 4.
    GitSandbox::write(repo, "top.txt", "changed outside\n");
    GitSandbox::write(repo, "app/new.txt", "one\n");
    sandbox.git(repo, {"add", "app/new.txt"});
    // Writing again after staging gives one entry two states: added in the index, modified in the
    // working tree.
    GitSandbox::write(repo, "app/new.txt", "two\n");
    GitSandbox::write(repo, "app/kept.txt", "edited\n");
    GitSandbox::write(repo, "app/loose.txt", "u\n");
    auto out = ok(Tool::GitStatus, GitStatusAction{});
    EXPECT_EQ(out.result, "3 changed files");
    EXPECT_EQ(out.model_result,
              "branch: main\nkept.txt: unstaged Modified\nnew.txt: staged Added, unstaged Modified\nloose.txt: untracked");

    sandbox.git(repo, {"checkout", "-q", "--detach"});
    EXPECT_TRUE(ok(Tool::GitStatus, GitStatusAction{}).model_result.starts_with("branch: (detached)\n"));
}

TEST_F(ExecuteGitTest, CommitStagesUnderThePrefixAndNamesTheCommit) {
    GitSandbox::write(repo, "app/a.txt", "a\n");
    // Left out of the commit's file list, so it must not be in the commit.
    GitSandbox::write(repo, "app/b.txt", "b\n");
    auto out = ok(Tool::GitCommit, CommitAction{"Add a\n\nwith a body", {"a.txt"}});
    // Git chooses the length of the short id, so the test asks for it and drops the trailing
    // newline.
    const std::string abbrev = sandbox.git(repo, {"rev-parse", "--short", "HEAD"});
    const std::string text = fmt::format("Committed {} \"Add a\"", abbrev.substr(0, abbrev.find('\n')));
    EXPECT_EQ(out, (ToolOutput{text, text}));
    // Git prints paths from the repository root: "a.txt" was staged as app/a.txt, and b.txt stayed
    // out.
    EXPECT_EQ(sandbox.git(repo, {"show", "--name-only", "--format=", "HEAD"}), "app/a.txt\n");

    // The base fixture's folder belongs to no repository, so a commit there has to fail.
    const fs::path outside_repo = fs::canonical(dir.path());
    context.root = outside_repo;
    EXPECT_EQ(run(Tool::GitCommit, CommitAction{"x", {"a.txt"}}).error().kind, ToolError::Kind::Failed);
}

TEST_F(ExecuteGitTest, DiffSaysNoChangesAndNamesTheFilesLeftOut) {
    EXPECT_EQ(ok(Tool::GitDiff, GitDiffAction{std::nullopt, false}), (ToolOutput{"0 diff lines", "No changes."}));

    // Committed first, so that the later edit is a tracked change that a diff would normally show.
    sandbox.commit_file(repo, "app/.env", "KEY=1\n");
    GitSandbox::write(repo, "app/.env", "KEY=2\n");
    EXPECT_EQ(ok(Tool::GitDiff, GitDiffAction{std::nullopt, false}),
              (ToolOutput{"0 diff lines", "No changes.\n(Left out because they may contain secrets: .env)"}));

    GitSandbox::write(repo, "app/kept.txt", "kept\nmore\n");
    auto out = ok(Tool::GitDiff, GitDiffAction{std::nullopt, false});
    EXPECT_TRUE(out.model_result.starts_with("diff --git a/app/kept.txt b/app/kept.txt\n"));
    EXPECT_TRUE(out.model_result.ends_with("+more\n\n(Left out because they may contain secrets: .env)"));
    // The text has one newline per diff line plus the blank line before the note, and the note
    // ends without one; taking 1 away leaves the diff lines.
    EXPECT_EQ(out.result, fmt::format("{} diff lines", std::count(out.model_result.begin(), out.model_result.end(), '\n') - 1));

    // The change isn't staged yet, so the staged diff is empty; once it is added, the same number
    // of lines appears there.
    EXPECT_EQ(ok(Tool::GitDiff, GitDiffAction{"./kept.txt", true}), (ToolOutput{"0 diff lines", "No changes."}));
    sandbox.git(repo, {"add", "app/kept.txt"});
    EXPECT_EQ(ok(Tool::GitDiff, GitDiffAction{"./kept.txt", true}).result, out.result);
}

}  // namespace
}  // namespace tavlen::agent
