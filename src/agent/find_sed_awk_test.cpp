/*
 * Pins down how the command guard judges code handed to find, sed and awk. Tables of inputs and
 * expected results go through three layers: the argument parsers that pick out script texts and
 * script files, the scanners that read those scripts, and the checks that turn the findings into a
 * refusal message. An empty expected message means the command is allowed. The sed and awk checks
 * run with confinement on and off, since their refusals depend on it.
 */
#include "agent/confine.hpp"

#include "agent/confine_test_support.hpp"

#include <gtest/gtest.h>

namespace tavlen::agent {
namespace {

using testing::check_command;
using testing::check_line;
using testing::kConfinedTail;
using testing::kInlineCode;
using testing::kNeverRun;
using testing::kRunAnything;
using testing::words;

const std::string kSedReaches = "sed code given on the command line can reach files its arguments don't name" +
                                kConfinedTail;
const std::string kAwkReaches = "awk code given on the command line can reach files its arguments don't name" +
                                kConfinedTail;
const std::string kAwkSystem = "awk system()" + kInlineCode;

// Arguments stay a list here because a script such as "R other.txt" is one argument with a space
// in it, which a split line couldn't express.
struct Command {
    std::string_view program;
    std::vector<std::string> args;
    std::string expected;
};

void expect_commands(std::span<const Command> cases, bool confined) {
    for (const Command& c : cases) {
        std::string line(c.program);
        // Brackets keep argument borders visible in a failure, as in "sed [R other.txt] [f]".
        for (const std::string& arg : c.args) line += " [" + arg + "]";
        EXPECT_EQ(check_command(c.program, c.args, confined), c.expected) << line;
    }
}

// The line is split into words before parsing, so a script in these rows can't contain a space.
// Both lists are compared in order.
struct SourcesCase {
    std::string_view line;
    std::vector<std::string> texts;
    std::vector<std::string> files;
};

void expect_sources(std::span<const SourcesCase> cases, ScriptSources (*parse)(Args)) {
    for (const SourcesCase& c : cases) {
        std::vector<std::string> args = words(c.line);
        ScriptSources sources = parse(args);
        EXPECT_EQ(sources.texts, c.texts) << c.line;
        EXPECT_EQ(sources.files, c.files) << c.line;
    }
}

TEST(CheckFindExec, EveryActionUnwrapsItsWholeTailInBothPasses) {
    // These refusals need no confinement. The message names the innermost program: "nice -n 5 doas
    // x" is reported as doas. A harmless first action must not end the search, so su is found
    // after echo, and an -exec with nothing behind it is no refusal.
    const testing::LineCase anywhere[] = {
        {"find . -type f -exec shutdown ;", "shutdown" + kNeverRun},
        {"find . -name x -exec sudo rm {} ;", "sudo" + kNeverRun},
        {"find . -ok reboot {} ;", "reboot" + kNeverRun},
        {"find . -okdir nice -n 5 doas x ;", "doas" + kNeverRun},
        {"find . -exec echo {} ; -execdir su ;", "su" + kNeverRun},
        {"find . -name x -exec", ""},
        {"find . -exec sh -c x {} +", ""},
    };
    for (const auto& c : anywhere) EXPECT_EQ(check_line(c.line, false), c.expected) << c.line;

    // The inner command gets the same checks as one typed directly, so sed inside -exec yields
    // sed's own message. Shells are refused only in this pass: "sh -c x" was allowed above.
    const testing::LineCase confined[] = {
        {"find . -name *.o -delete -exec zsh {} ;", "zsh" + kRunAnything},
        {"find . -execdir sh -c x {} +", "sh" + kRunAnything},
        {"find . -exec echo {} ; -exec bash {} ;", "bash" + kRunAnything},
        {"find . -exec node -e 1 ;", "node -e" + kInlineCode},
        {"find . -exec sed w/tmp/x {} ;", kSedReaches},
        {"find . -name x -exec rm {} ;", ""},
        {"find . -type f -print", ""},
    };
    for (const auto& c : confined) EXPECT_EQ(check_line(c.line, true), c.expected) << c.line;
}

TEST(CheckFindExec, FolderFlagHoldsOnlyWhileTheDirActionsInnerCommandIsChecked) {
    // The check is called directly, because the context has to be inspected after it returns.
    ConfineContext ctx = testing::context(true);
    // A script read in each visited folder is refused, whatever file it names.
    std::vector<std::string> args = words(". -execdir awk -f x.awk {} ;");
    auto refusal = check_find_exec(args, ctx);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, "x.awk: the guard reads a script before awk runs it, and this one may be another file in each "
                        "folder, so it isn't allowed while commands are kept inside the project folder (Settings "
                        "\u2192 Agent)");
    // The flag must be reset on the refusal path too, or later commands checked with this context
    // would be judged as if they ran in each visited folder.
    EXPECT_FALSE(ctx.inside_find_folder_exec);

    // A flag that was already set must survive an inner find, so the check may not simply clear it
    // on the way out.
    ConfineContext outer = testing::context(true);
    outer.inside_find_folder_exec = true;
    std::vector<std::string> plain = words(". -exec ls ;");
    EXPECT_FALSE(check_find_exec(plain, outer));
    EXPECT_TRUE(outer.inside_find_folder_exec);
}

TEST(SedArguments, ScriptsAndScriptFilesFromOptionsOrTheFirstPositional) {
    // Once an option supplies a script, the first positional is an input file: "-ne p -f a.sed f"
    // gives the text p and the file a.sed, and f is dropped. Attached letters after -i are a
    // suffix, so "-ie" holds no -e and s/a/b/ is the script. A separate word after -i or -l is
    // skipped only if it looks like a suffix or a number: "-l 5 p f" and "-l p f" both give p.
    const SourcesCase cases[] = {
        {"-n s/a/b/p f", {"s/a/b/p"}, {}},
        {"-e s/x/y/g -e /^#/d f", {"s/x/y/g", "/^#/d"}, {}},
        {"-ne p -f a.sed f", {"p"}, {"a.sed"}},
        {"-nfa.sed f", {}, {"a.sed"}},
        {"--expression=s/a/b/e f", {"s/a/b/e"}, {}},
        {"--exp p --fi a.sed f", {"p"}, {"a.sed"}},
        {"--follow-symlinks p f", {"p"}, {}},
        {"-i.bak s/a/b/ f", {"s/a/b/"}, {}},
        {"-ie s/a/b/ f", {"s/a/b/"}, {}},
        {"-i .bak s/a/b/ f", {"s/a/b/"}, {}},
        {"-i s/a/b/ f", {"s/a/b/"}, {}},
        {"-l 5 p f", {"p"}, {}},
        {"-l +5 p f", {"p"}, {}},
        {"-l p f", {"p"}, {}},
        {"-l5 p f", {"p"}, {}},
        {"--line-length 9 p f", {"p"}, {}},
        {"-n -- w/tmp/x f", {"w/tmp/x"}, {}},
        {"-n", {}, {}},
    };
    expect_sources(cases, sed_arguments);
}

TEST(SedScriptReachesFiles, OnlyKnownCommandsPass) {
    // The scanner has to follow sed's grammar, not search for letters: w and r are harmless inside
    // the text of a or i, in a comment or between the delimiters of y. What it can't parse to the
    // end counts as reaching files, hence true for the unknown command v, "/unclosed" and a lone
    // s.
    const std::pair<std::string_view, bool> cases[] = {
        {"s/a/b/p", false},
        {"s/x/y/g", false},
        {"/^#/d", false},
        {"y/abc/xyz/", false},
        {"1,$!{N;P;D}", false},
        {"$a\\\nend", false},
        {"a text with w and r in it", false},
        {"i\\  r /etc/passwd", false},
        {"# r x\np", false},
        {":top;/x/b top;q5", false},
        {"\\%a/b%d", false},
        {"s,a\\,b,c,gI", false},
        {"0~3=", false},
        {"s/a/b/e", true},
        {"s/a/b/w out.txt", true},
        {"s/a/b/;e", true},
        {"1r/etc/passwd", true},
        {"R other.txt", true},
        {"/x/w out.txt", true},
        {"W x", true},
        {"e ls", true},
        {"v", true},
        {"/unclosed", true},
        {"s/a/b", true},
        {"s", true},
        {"\\", true},
    };
    for (const auto& [script, expected] : cases) EXPECT_EQ(sed_script_reaches_files(script), expected) << script;
}

TEST(CheckSedScripts, CodeOnTheCommandLineThatReachesFilesIsRefusedOnlyWhileConfined) {
    const Command cases[] = {
        {"sed", {"R other.txt", "f"}, kSedReaches},
        {"sed", {"-n", "/x/w out.txt", "f"}, kSedReaches},
        {"sed", {"--expression=s/a/b/e", "f"}, kSedReaches},
        {"sed", {"-e", "1r/etc/passwd", "f"}, kSedReaches},
        {"gsed", {"-i", "w/tmp/x", "f"}, "gsed code given on the command line can reach files its arguments don't "
                                         "name" + kConfinedTail},
        {"sed", {"-e", "s/x/y/g", "-e", "/^#/d", "f"}, ""},
        {"sed", {"y/abc/xyz/", "f"}, ""},
        {"sed", {"-n", "s/a/b/p", "f"}, ""},
    };
    expect_commands(cases, true);
    // The same rows pass unconfined, even those with w, R or the e flag.
    for (const Command& c : cases) EXPECT_EQ(check_command(c.program, c.args, false), "") << c.args.front();
}

TEST(AwkArguments, ProgramTextsScriptFilesAndValues) {
    // Unlike with sed, operands are kept as texts even when an option gave the program: "-f
    // gen.awk f" yields f as well. Values of -F and -v are dropped, while libraries from -i and -l
    // count as script files.
    const SourcesCase cases[] = {
        {"-F: -v n=1 {print} f", {"{print}", "f"}, {}},
        {"-F : -v n=1 {print}", {"{print}"}, {}},
        {"-vn=1 {print}", {"{print}"}, {}},
        {"-f gen.awk f", {"f"}, {"gen.awk"}},
        {"-fgen.awk -i lib.awk", {}, {"gen.awk", "lib.awk"}},
        {"-E x.awk -l ext", {}, {"x.awk", "ext"}},
        {"--source=BEGIN{} --so x", {"BEGIN{}", "x"}, {}},
        {"--file x.awk --e=y.awk --incl z.awk --lo ext", {}, {"x.awk", "y.awk", "z.awk", "ext"}},
        {"--s x", {"x"}, {}},
        {"-e BEGIN{} -- f", {"BEGIN{}", "f"}, {}},
        {"-ddump -Lfatal -W version x", {"version", "x"}, {}},
        {"-nf x.awk", {}, {"x.awk"}},
    };
    expect_sources(cases, awk_arguments);
}

// The lexer's states: code, strings, regular expressions with their bracket expressions, comments.
TEST(AwkCodeOnly, BlanksLiteralsAndCommentsAndTellsRegexFromDivision) {
    // Literals shrink to "" so that a later search for | or > sees only code. A slash divides
    // after an operand, such as a name, a number, ), ] or ++, but opens a regex after words like
    // print, in and return. Inside brackets it doesn't close the regex, and a ] placed first is
    // literal. In the unclosed string row, the quote before x ends the first string and the one
    // after x opens another that runs to the end, giving ""x"".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"{ print \"a > b\" }", "{ print \"\" }"},
        {"{ print \"a\\\"|b\" }", "{ print \"\" }"},
        {"# system(x)\n{ n++ }", "\n{ n++ }"},
        {"{ a = 1 } # | cat", "{ a = 1 } "},
        {"/a\\/b/ { n++ }", "\"\" { n++ }"},
        {"{ print $1 / 2 }", "{ print $1 / 2 }"},
        {"{ x = a / b / c }", "{ x = a / b / c }"},
        {"{ x = (a) / 2; y = z[1] / 2; w = \"s\" / 2 }", "{ x = (a) / 2; y = z[1] / 2; w = \"\" / 2 }"},
        {"{ i++ / 2; j-- / 2; k = $ / 2; l = _ / 2; m = 1. / 2 }",
         "{ i++ / 2; j-- / 2; k = $ / 2; l = _ / 2; m = 1. / 2 }"},
        {"{ print /x|y/ }", "{ print \"\" }"},
        {"{ printf /x/ }", "{ printf \"\" }"},
        {"{ if (a ~ /x|y/) n++ }", "{ if (a ~ \"\") n++ }"},
        {"x in /a/", "x in \"\""},
        {"{ return /a/ }", "{ return \"\" }"},
        {"{ getline /a/ }", "{ getline \"\" }"},
        {"$0 ~ /[/]|x/ { n++ }", "$0 ~ \"\" { n++ }"},
        {"/[]/]|[^]/]/ { n++ }", "\"\" { n++ }"},
        {"/[[:alpha:]/]+|[[.].]]/ { n++ }", "\"\" { n++ }"},
        {"/[\\]/]/ { n++ }", "\"\" { n++ }"},
        {"{ a = 1 \\\n + 2 }", "{ a = 1  + 2 }"},
        {"\"never closed | system(\"x\")", "\"\"x\"\""},
        {"/never closed | x", "\"\""},
        {"/[never closed", "\"\""},
    };
    for (const auto& [program, code] : cases) EXPECT_EQ(awk_code_only(program), code) << program;
}

TEST(AwkPredicates, RunsCommandsAndReachesFiles) {
    struct Case {
        std::string_view program;
        bool runs;
        bool reaches;
    };
    // A > counts as redirection only in a print statement and outside parentheses and brackets.
    // The statement ends at ; or }, so "print; x = a > b" is a comparison. A single | runs a
    // command, while || doesn't. The indirect call @f counts as reaching files, since the called
    // name is known only at run time.
    const Case cases[] = {
        {"BEGIN{system(\"x\")}", true, false},
        {"BEGIN { system (\"x\") }", true, false},
        {"{ mysystem(1); system_x = 1 }", false, false},
        {"{ print | \"sort\" }", true, false},
        {"{ print |& \"cmd\" }", true, false},
        {"{ if (a || b) print }", false, false},
        {"{ print \"a | b\" }", false, false},
        {"{print > \"out\"}", false, true},
        {"{ print $1 >> \"/tmp/x\" }", false, true},
        {"{ printf(\"%d\", x) > \"f\" }", false, true},
        {"@include \"lib.awk\"", false, true},
        {"@load \"ext\"", false, true},
        {"{ f = \"system\"; @f(\"x\") }", false, true},
        {"{ print (a > b) }", false, false},
        {"{ print a[b > c] }", false, false},
        {"{ if (a > b) print }", false, false},
        {"{ if (a > b) print; x = a > b }", false, false},
        {"{ print \"a > b\" }", false, false},
        {"{ print x }\n$1 > 3 { n++ }", false, false},
        {"{ x = a @ b }", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(awk_runs_commands(c.program), c.runs) << c.program;
        EXPECT_EQ(awk_reaches_files(c.program), c.reaches) << c.program;
    }
}

TEST(CheckAwkPrograms, CommandLineCodeThatRunsCommandsOrReachesFiles) {
    // The system() message also covers pipes and getline, so reading "other" with getline < gets
    // it. Output to /dev/stderr has no exemption. In the mawk row the | is the value of -F, not
    // code, so nothing is refused.
    const Command cases[] = {
        {"awk", {"BEGIN { while ((\"ls\" | getline l) > 0) print l }"}, kAwkSystem},
        {"awk", {"BEGIN{system(\"x\")}"}, kAwkSystem},
        {"awk", {"{ getline line < \"other\" }", "f"}, kAwkSystem},
        {"gawk", {"-e", "BEGIN{system(\"x\")}"}, "gawk system()" + kInlineCode},
        {"awk", {"{ print $1 > \"/dev/stderr\" }", "f"}, kAwkReaches},
        {"awk", {"@include \"lib.awk\""}, kAwkReaches},
        {"awk", {"--source", "{print > \"out\"}", "f"}, kAwkReaches},
        {"awk", {"{ if (a > b) print }", "f"}, ""},
        {"awk", {"{ print $1 / 2 }", "f"}, ""},
        {"awk", {"/a\\/b/ { n++ }", "f"}, ""},
        {"awk", {"-v", "x=1", "{ print x }", "f"}, ""},
        {"awk", {"{ print \"a > b\" }", "f"}, ""},
        {"mawk", {"-F", "|", "{ print $2 }", "f"}, ""},
    };
    expect_commands(cases, true);
    for (const Command& c : cases) EXPECT_EQ(check_command(c.program, c.args, false), "") << c.args.front();
}

}  // namespace
}  // namespace tavlen::agent
