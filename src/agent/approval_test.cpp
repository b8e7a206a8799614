/*
 * Drives needs_approval and approval_decision_word with hand-built PreparedCall values, so no tool
 * is run. A test makes a call with call_of, gives it a preview from patch_of or command_of where
 * the tool's answer depends on one, and may then set a field such as outside or cwd_protected.
 * expect_answers puts the call through the five modes and compares the results with a five-letter
 * string, while the auto-command test asks about one mode directly.
 */
#include "agent/approval.hpp"

#include "agent/confine_test_support.hpp"

#include <gtest/gtest.h>

namespace tavlen::agent {
namespace {

using storage::ActionPreview;
using M = ApprovalMode;

// The order is part of every expectation, because expect_answers pairs the letter at index i with
// the mode at index i. "arrar" therefore means that manual and plan ask while the other three run.
constexpr M kModes[] = {M::Manual, M::AcceptEdits, M::Auto, M::Plan, M::Bypass};

// The category is derived from the tool, so a test cannot pair a tool with the wrong one. Fields
// not set here keep their defaults until a test changes them.
PreparedCall call_of(Tool tool, std::optional<ActionPreview> preview = std::nullopt) {
    PreparedCall call;
    call.tool = tool;
    call.category = tool_category(tool);
    call.preview = std::move(preview);
    return call;
}

ActionPreview patch_of(std::string path) {
    ActionPreview::Patch patch;
    patch.files.push_back(storage::FileDiff{.path = std::move(path), .diff = "@@ -1 +1 @@\n-a\n+b\n"});
    return {patch};
}

// The first word becomes the program and the rest its arguments. The line needs at least one word,
// since front() on an empty vector is undefined.
ActionPreview command_of(std::string_view line) {
    std::vector<std::string> all = testing::words(line);
    return {ActionPreview::Command{all.front(), {all.begin() + 1, all.end()}, ".", std::nullopt}};
}

// The answers in the order manual, accept_edits, auto, plan, bypass; 'a' asks, 'r' runs.
void expect_answers(const PreparedCall& call, std::string_view answers, std::string_view what) {
    // The string must hold at least five letters, as indexing a string_view is not bounds-checked.
    // A letter other than 'a' counts as "runs".
    for (std::size_t i = 0; i < std::size(kModes); ++i) {
        EXPECT_EQ(needs_approval(call, kModes[i]), answers[i] == 'a')
            << what << " in " << storage::to_text(kModes[i]);
    }
}

TEST(NeedsApproval, ByToolAndMode) {
    for (Tool tool : {Tool::WorkspaceList, Tool::WorkspaceRead, Tool::WorkspaceSearch, Tool::GitStatus, Tool::GitDiff,
                      Tool::SkillLoad, Tool::TeamDelegate, Tool::TeamWait, Tool::TeamReview}) {
        expect_answers(call_of(tool), "rrrrr", tool_name(tool));
    }
    expect_answers(call_of(Tool::EditFile, patch_of("src/a.rs")), "arrar", "edit_file");
    expect_answers(call_of(Tool::WriteFile, patch_of("src/a.rs")), "arrar", "write_file");
    // This row and the next differ only in the third letter: in auto the command line itself
    // decides, so "cargo build" runs and "cargo run" asks.
    expect_answers(call_of(Tool::RunCommand, command_of("cargo build")), "aarar", "harmless run_command");
    expect_answers(call_of(Tool::RunCommand, command_of("cargo run")), "aaaar", "other run_command");
    expect_answers(call_of(Tool::GitCommit), "aaaar", "git_commit");
}

TEST(NeedsApproval, OutsideTheProjectAlwaysAsks) {
    for (Tool tool : {Tool::WorkspaceList, Tool::WorkspaceRead, Tool::WriteFile, Tool::GitCommit}) {
        PreparedCall call = call_of(tool, patch_of("x"));
        // A set outside text must override even bypass and the read tools, which otherwise run in
        // all five modes.
        call.outside = "/etc lies outside the workspace";
        expect_answers(call, "aaaaa", tool_name(tool));
    }
    PreparedCall command = call_of(Tool::RunCommand, command_of("cargo build"));
    command.outside = "names /etc";
    expect_answers(command, "aaaaa", "harmless run_command");
}

TEST(NeedsApproval, GitAttributesEditsAsk) {
    // The spellings vary letter case, folder depth and separator, so the match has to ignore case
    // and take both "/" and "\" as the end of a folder name.
    for (std::string_view path : {"sub/.GitAttributes", ".gitattributes", "a\\b\\.GITATTRIBUTES"}) {
        expect_answers(call_of(Tool::WriteFile, patch_of(std::string(path))), "aaaar", path);
    }
    // The whole last name has to match: a longer name that merely begins or ends with
    // ".gitattributes" keeps the usual edit answers.
    expect_answers(call_of(Tool::WriteFile, patch_of(".gitattributes.bak")), "arrar", ".gitattributes.bak");
    expect_answers(call_of(Tool::EditFile, patch_of("x.gitattributes")), "arrar", "x.gitattributes");

    ActionPreview two = patch_of("src/a.rs");
    // The protected name comes second here, so a check that looked only at the first file of the
    // patch would fail this test.
    std::get<ActionPreview::Patch>(two.value).files.push_back(storage::FileDiff{.path = "lib/.gitattributes"});
    expect_answers(call_of(Tool::EditFile, two), "aaaar", "a patch with a second file");

    // Without a preview there is no file to look at.
    expect_answers(call_of(Tool::EditFile), "arrar", "edit_file without a preview");
}

TEST(NeedsApproval, AutoCommandNeedsACommandPreviewThatIsHarmless) {
    EXPECT_TRUE(needs_approval(call_of(Tool::RunCommand), M::Auto));
    // A preview of the wrong kind counts like a missing one: with no command line to judge, auto
    // asks.
    EXPECT_TRUE(needs_approval(call_of(Tool::RunCommand, patch_of("a")), M::Auto));
    EXPECT_FALSE(needs_approval(call_of(Tool::RunCommand, command_of("npm test")), M::Auto));
    EXPECT_TRUE(needs_approval(call_of(Tool::RunCommand, command_of("npm run deploy")), M::Auto));
}

TEST(NeedsApproval, SecretAndProtectedFolderFlagsAskOnlyInAuto) {
    PreparedCall secrets = call_of(Tool::RunCommand, command_of("git status"));
    secrets.git_secrets_risk = true;
    expect_answers(secrets, "aaaar", "git read that may show secrets");

    // Without the flag, "cargo build" gives "aarar"; the flag turns just the auto answer into 'a'.
    PreparedCall folder = call_of(Tool::RunCommand, command_of("cargo build"));
    folder.cwd_protected = true;
    expect_answers(folder, "aaaar", "command in a protected folder");

    // The final checks are shared: a read that carried a flag would ask in auto only.
    PreparedCall read = call_of(Tool::WorkspaceRead);
    read.cwd_protected = true;
    expect_answers(read, "rrarr", "flagged read");
}

TEST(ApprovalDecisionWord, ReadsAreAutoOthersNameTheMode) {
    for (M mode : kModes) EXPECT_EQ(approval_decision_word(ToolCategory::Read, mode), "auto");
    EXPECT_EQ(approval_decision_word(ToolCategory::Write, M::AcceptEdits), "accept_edits");
    EXPECT_EQ(approval_decision_word(ToolCategory::Vcs, M::Bypass), "bypass");
    // Here "auto" is the name of the mode, whereas for reads the same word comes back whatever the
    // mode is.
    EXPECT_EQ(approval_decision_word(ToolCategory::Execute, M::Auto), "auto");
    EXPECT_EQ(approval_decision_word(ToolCategory::Execute, M::Manual), "manual");
    EXPECT_EQ(approval_decision_word(ToolCategory::Write, M::Plan), "plan");
}

}  // namespace
}  // namespace tavlen::agent
