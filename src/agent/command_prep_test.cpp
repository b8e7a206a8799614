/*
 * Tests the preparation of run_command calls, first the single steps through tables and then
 * prepare_run_command as a whole against a temporary project. The fixture sets just the root of
 * its ToolContext, so tests that leave the other settings alone rely on the defaults, under which
 * commands are confined. Tests of other settings change the context before they call prepare.
 * Refusal texts are compared literally, because they reach the reader as they stand.
 */
#include "agent/command_prep.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavlen::agent {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Repeated here because the originals are in an unnamed namespace of the implementation; a change
// of wording there must be made here too.
const std::string kShellSyntax = "give a single program name without shell syntax; put arguments in args";
const std::string kProgramPath = "use a program on PATH, or ./name for a program inside the workspace";

TEST(SplitProgramText, SplitsOnlyPlainTextWithoutArgs) {
    struct Case {
        std::string program;
        Strings args;
        std::string want_program;
        Strings want_args;
    };
    // Leading, trailing and tab white space disappears in the split. Existing arguments, "$" and
    // quotes each leave the text whole. U+0663 is an Arabic digit and counts as a plain character.
    const std::vector<Case> cases{
        {"git log --oneline -5", {}, "git", {"log", "--oneline", "-5"}},
        {"  npm\trun build ", {}, "npm", {"run", "build"}},
        {"ls -la", {"x"}, "ls -la", {"x"}},
        {"echo $HOME", {}, "echo $HOME", {}},
        {"cat 'a b'", {}, "cat 'a b'", {}},
        {"grep caf\u00e9 \u0663", {}, "grep", {"caf\u00e9", "\u0663"}},
    };
    for (const auto& c : cases) {
        // Filled by position: program, arguments, working folder, time limit.
        CommandArgs args{c.program, c.args, "", std::nullopt};
        split_program_text(args);
        EXPECT_EQ(args.program, c.want_program) << c.program;
        EXPECT_EQ(args.args, c.want_args) << c.program;
    }
}

TEST(CheckProgramWord, Table) {
    // An empty text means the word is accepted. That goes for "mkfs.btrfs" here, though the full
    // preparation refuses it below through check_command_always. The no-break space U+00A0 counts
    // as white space.
    const std::vector<std::pair<std::string_view, std::string>> cases{
        {"./tools/gen", ""},
        {"./build.sh", ""},
        {"mkfs.btrfs", ""},
        {"", kShellSyntax},
        {"ls -la", kShellSyntax},
        {"echo $HOME", kShellSyntax},
        {"a|b", kShellSyntax},
        {"ls\u00a0", kShellSyntax},
        {"bin/tool", kProgramPath},
        {"/usr/bin/ls", kProgramPath},
        {"../bin/tool", kProgramPath},
        {"./", kProgramPath},
        {".//x", kProgramPath},
        {"./C:x", kProgramPath},
        {"my..tool", kProgramPath},
        {"a\\b", kProgramPath},
        {"Doas.exe.exe", "doas is never run by Tavlen"},
        {"./Sudo.EXE", "sudo is never run by Tavlen"},
        {"SUDO", "sudo is never run by Tavlen"},
    };
    for (const auto& [word, want] : cases) EXPECT_EQ(check_program_word(word).value_or(""), want) << word;
}

TEST(GuardGitReadArgs, AddsTheTwoOptionsAfterReadSubcommands) {
    EXPECT_EQ(guard_git_read_args("git", Strings{"show", "HEAD"}),
              (Strings{"show", "--no-ext-diff", "--no-textconv", "HEAD"}));
    // The program is compared without case or ".exe", but the subcommand exactly, so "Log" below
    // is left alone.
    EXPECT_EQ(guard_git_read_args("GIT.exe", Strings{"blame", "f"}),
              (Strings{"blame", "--no-ext-diff", "--no-textconv", "f"}));
    EXPECT_EQ(guard_git_read_args("git", Strings{"Log"}), (Strings{"Log"}));
    EXPECT_EQ(guard_git_read_args("git", Strings{"status"}), (Strings{"status"}));
    EXPECT_EQ(guard_git_read_args("gitk", Strings{"log"}), (Strings{"log"}));
    // Without arguments there is no subcommand to look at, and the list comes back empty.
    EXPECT_EQ(guard_git_read_args("git", Strings{}), (Strings{}));
}

TEST(ShellQuote, KeepsPlainWordsAndQuotesTheRest) {
    // Superscript two and the Roman numeral twelve count as alphanumeric and stay bare, while a
    // no-break space forces quotes just as a plain space does.
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {"src/main.rs", "src/main.rs"}, {"--x=1", "--x=1"},     {"it's", "'it'\\''s'"},
        {"a b", "'a b'"},               {"", "''"},            {"caf\u00e9\u00b2\u216b", "caf\u00e9\u00b2\u216b"},
        {"*.rs", "'*.rs'"},             {"a\u00a0b", "'a\u00a0b'"},
    };
    for (const auto& [word, want] : cases) EXPECT_EQ(shell_quote(word), want) << word;
}

class PrepareRunCommand : public ::testing::Test {
protected:
    PrepareRunCommand() {
        // The prepared folder is canonical, so root must be too for the comparisons to hold.
        context.root = fs::canonical(project.path());
        tavlen::testing::write_text_file(context.root / "docs/index.md", "# x\n");
        tavlen::testing::write_text_file(context.root / "notes.md", "notes\n");
    }

    // The defaults stand for a call that gives neither folder nor time limit.
    std::expected<PreparedCommand, PrepareError> prepare(std::string program, Strings args = {},
                                                         std::string cwd = "",
                                                         std::optional<std::uint64_t> timeout = std::nullopt) {
        return prepare_run_command(context, CommandArgs{std::move(program), std::move(args), std::move(cwd), timeout});
    }

    tavlen::testing::TempDir project;
    ToolContext context;
};

TEST_F(PrepareRunCommand, PreparesTheCommandItsTitleAndPreview) {
    // No separate arguments, so the line is split first; the two git options then land between
    // "log" and "--oneline".
    auto prepared = prepare("git log --oneline -5");
    ASSERT_TRUE(prepared) << prepared.error().text;
    EXPECT_EQ(prepared->program, "git");
    EXPECT_EQ(prepared->args, (Strings{"log", "--no-ext-diff", "--no-textconv", "--oneline", "-5"}));
    EXPECT_EQ(prepared->cwd, context.root);
    EXPECT_EQ(prepared->cwd_text, ".");
    EXPECT_EQ(prepared->timeout_seconds, 120u);
    EXPECT_EQ(prepared->title, "Run git log --no-ext-diff --no-textconv --oneline -5");
    EXPECT_EQ(prepared->outside, std::nullopt);
    EXPECT_EQ(prepared->preview, (storage::ActionPreview{storage::ActionPreview::Command{
                                     "git", prepared->args, ".", std::nullopt}}));
    // Nothing reaches outside, so the action is confined to the root.
    EXPECT_EQ(prepared->action(), (CommandAction{"git", prepared->args, context.root, 120, context.root}));

    // Given arguments are not split again: "a b" stays one argument, and the empty one survives
    // and is shown as ''.
    auto echo = prepare("echo", {"it's", "a b", "", "--x=1"}, "docs");
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->title, "Run echo 'it'\\''s' 'a b' '' --x=1");
    EXPECT_EQ(echo->args, (Strings{"it's", "a b", "", "--x=1"}));
    EXPECT_EQ(echo->cwd, context.root / "docs");
    EXPECT_EQ(echo->cwd_text, "docs");
}

TEST_F(PrepareRunCommand, TimeLimits) {
    const std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>> cases{
        {std::nullopt, 120}, {0, 1}, {1, 1}, {600, 600}, {601, 600}, {UINT64_MAX, 600}};
    // The result is read without a test, so "ls" itself must be accepted for each of the limits.
    for (const auto& [given, want] : cases) EXPECT_EQ(prepare("ls", {}, "", given)->timeout_seconds, want);
}

TEST_F(PrepareRunCommand, RefusalsCarryTheirClass) {
    using K = PrepareError::Kind;
    struct Case {
        std::string program;
        Strings args;
        std::string cwd;
        PrepareError want;
    };
    // The rows follow the order of the steps: program word, rules that always hold, then the
    // folder. "timeout 10 sudo ls" is refused for the program it would start. An empty text means
    // that just the kind is compared.
    const std::vector<Case> cases{
        {"ls -la", {"x"}, "", {K::NotAllowed, kShellSyntax}},
        {"bin/tool", {}, "", {K::NotAllowed, kProgramPath}},
        {"mkfs.btrfs", {"/dev/x"}, "", {K::NotAllowed, "mkfs is never run by Tavlen"}},
        {"timeout", {"10", "sudo", "ls"}, "", {K::NotAllowed, "sudo is never run by Tavlen"}},
        {"ls", {}, "docs/index.md", {K::InvalidArguments, "docs/index.md is not a folder"}},
        {"ls", {}, "missing", {K::Failed, ""}},
        {"ls", {}, "..", {K::Failed, ""}},
    };
    for (const auto& c : cases) {
        auto prepared = prepare(c.program, c.args, c.cwd);
        // Ends the test at the first accepted call, since error() must not be read from a result
        // that holds a value.
        ASSERT_FALSE(prepared) << c.program;
        EXPECT_EQ(prepared.error().kind, c.want.kind) << c.program;
        if (!c.want.text.empty()) {
            EXPECT_EQ(prepared.error().text, c.want.text) << c.program;
        }
    }
}

TEST_F(PrepareRunCommand, ConfinementOffChecksOnlyTheAlwaysRules) {
    context.confine_commands = false;
    // ionice would start doas, and that is refused even with confinement off.
    auto doas = prepare("ionice", {"-c3", "doas", "make"});
    ASSERT_FALSE(doas);
    EXPECT_EQ(doas.error(), PrepareError::not_allowed("doas is never run by Tavlen"));

    // With confinement off the path check is skipped, so these names bring neither a question for
    // the user nor a folder to confine to.
    auto outside = prepare("cat", {"/etc/passwd", "../x", "~/.ssh/id_rsa"});
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->outside, std::nullopt);
    EXPECT_EQ(outside->confined_to, std::nullopt);
    // A shell given a command line is refused by check_command_line, which is not called here.
    EXPECT_EQ(prepare("bash", {"-c", "ls"}).has_value(), true);
}

TEST_F(PrepareRunCommand, OutsideAsksOnlyWithOutsideReads) {
    const std::string text = "/tmp/notes.md is outside the project folder; commands are kept inside it (Settings \u2192 Agent)";
    // Without outside_reads the user is not asked, and the reason itself becomes the refusal.
    context.outside_reads = false;
    EXPECT_EQ(prepare("mv", {"notes.md", "/tmp/notes.md"}).error(), PrepareError::not_allowed(text));

    context.outside_reads = true;
    auto prepared = prepare("mv", {"notes.md", "/tmp/notes.md"});
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->outside, text);
    // The preview must carry the same reason, as the approval is built from it.
    EXPECT_EQ(std::get<storage::ActionPreview::Command>(prepared->preview.value).outside, text);
    // What the user approves as reaching outside runs without the kernel's confinement.
    EXPECT_EQ(prepared->confined_to, std::nullopt);

    tavlen::testing::write_text_file(context.root / ".env", "A=1\n");
    // outside_reads is still on here, yet it does not open a protected file inside the project.
    EXPECT_EQ(prepare("cat", {".env"}).error().kind, PrepareError::Kind::NotAllowed);
}

}  // namespace
}  // namespace tavlen::agent
