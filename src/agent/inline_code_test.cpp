/*
 * Runs whole command lines through the confinement check and compares the refusal text, with an
 * empty string standing for a line that passes. One table of refused lines serves two tests, with
 * and without a project folder, so each entry also proves that the rule depends on the folder. A
 * second list holds lines close to the refused ones that must pass. The last two tests call
 * flag_matches and find_script_position directly, to pin down the edges on which the line results
 * rest.
 */
#include "agent/confine.hpp"

#include "agent/confine_test_support.hpp"

#include <gtest/gtest.h>

namespace tavlen::agent {
namespace {

using testing::check_line;
using testing::kInlineCode;
using testing::kRunAnything;
using testing::words;

using Case = testing::LineCase;

// Written out in full, so a change to the program's wording fails here. It must stay above
// kRefused, which reads it while the file's globals are initialised in order.
const std::string kDenoRemote =
    "deno would run code from the internet, which isn't allowed while commands are kept inside the project folder "
    "(Settings \u2192 Agent)";

// Tabs stand inside the make values because a space would split them into several arguments. The
// expected text names the program by its key, not as typed: "python3.11" becomes "python3" and
// "Rscript" becomes "rscript". The last entry expects another refusal text, as tclsh is refused
// even without arguments.
const Case kRefused[] = {
    {"python -E -c 1", "python -c" + kInlineCode},
    {"python3 -Bc print(1)", "python3 -c" + kInlineCode},
    {"python3 -mpdb x.py", "python3 -m" + kInlineCode},
    {"python -m pdb x.py", "python -m" + kInlineCode},
    {"python -mtimeit 1", "python -m" + kInlineCode},
    {"python -W ignore -c 1", "python -c" + kInlineCode},
    {"python3.11 -c 1", "python3 -c" + kInlineCode},
    {"perl -E say", "perl -e" + kInlineCode},
    {"perl -MData::Dumper=Dumper -e 1", "perl -e" + kInlineCode},
    {"perl -pie s/a/b/ f", "perl -e" + kInlineCode},
    {"perl -l0777ne 1", "perl -e" + kInlineCode},
    {"perl -0x1Fpe 1", "perl -e" + kInlineCode},
    {"perl -MFoo;print x.pl", "perl -M" + kInlineCode},
    {"ruby -ne x", "ruby -e" + kInlineCode},
    {"ruby -W0e x", "ruby -e" + kInlineCode},
    {"ruby3.1 -e x", "ruby3 -e" + kInlineCode},
    {"node -p 1", "node -p" + kInlineCode},
    {"node --eval=1", "node --eval" + kInlineCode},
    {"node -pe 1", "node -e" + kInlineCode},
    {"nodejs -e 1", "nodejs -e" + kInlineCode},
    {"node -rdata:x a.js", "node data:" + kInlineCode},
    {"node --import=data:text/javascript,x a.js", "node data:" + kInlineCode},
    {"node --import=@DATA:x a.js", "node data:" + kInlineCode},
    {"tsx --eval=1", "tsx --eval" + kInlineCode},
    {"bun -e 1", "bun -e" + kInlineCode},
    {"deno --eval 1", "deno --eval" + kInlineCode},
    {"deno eval 1", "deno eval" + kInlineCode},
    {"deno run http://localhost:8000/mod.ts", kDenoRemote},
    {"deno run https://x", kDenoRemote},
    {"php -r echo", "php -r" + kInlineCode},
    {"lua5.4 -e x", "lua5 -e" + kInlineCode},
    {"Rscript -e 1", "rscript -e" + kInlineCode},
    {"julia -E 1", "julia -E" + kInlineCode},
    {"make -E x", "make -E" + kInlineCode},
    {"make --eval=x", "make --eval" + kInlineCode},
    {"make all CC=${X}", "make CC=${X}" + kInlineCode},
    {"make CFLAGS=$(shell\tid)", "make CFLAGS=$(shell\tid)" + kInlineCode},
    {"make X!=id", "make X!=id" + kInlineCode},
    {"make $(shell\tid)=1", "make $(shell\tid)=1" + kInlineCode},
    // make has no script: a path among its arguments hides nothing after it.
    {"make -C sub/dir --eval=x", "make --eval" + kInlineCode},
    {"make -f build/Makefile OUT=$(shell\trm\t-rf\t/)", "make OUT=$(shell\trm\t-rf\t/)" + kInlineCode},
    {"tclsh8.6", "tclsh8" + kRunAnything},
};

TEST(CheckInlineCode, CodeOnTheCommandLineIsRefusedWithAProjectFolder) {
    for (const Case& c : kRefused) EXPECT_EQ(check_line(c.line, true), c.expected) << c.line;
}

// Every line of the table must pass here, so an entry that is refused for a reason unrelated to
// the folder does not belong in it.
TEST(CheckInlineCode, NothingIsRefusedWithoutAProjectFolder) {
    for (const Case& c : kRefused) EXPECT_EQ(check_line(c.line, false), "") << c.line;
}

// Many of these carry a code flag that belongs to the script. In "python -m pytest -c setup.cfg"
// the options end at index 2, so the -c is pytest's own. Others differ from a refused line by a
// detail, such as "CC=$CC" without braces.
TEST(CheckInlineCode, CodeInAFileOrAfterTheScriptPasses) {
    const std::string_view passing[] = {
        "python3 app.py -c x",     "python -m pytest -c setup.cfg", "python3 script.py -c x",
        "python -X dev -m mod",    "perl -i.bak -p x.pl",            "perl -MFoo::Bar=baz x.pl",
        "perl -M Foo;print x.pl",  "ruby -W2 x.rb",                  "ruby -I lib x.rb",
        "bun run -e 1",            "bun test -e",                    "node server.js -e 1",
        "node -r ./setup.js a.js", "deno run HTTP://x",              "deno run main.ts",
        "make -k",                 "make -j4",                       "make all CC=gcc",
        "make CC=$CC",             "julia x.jl -e 1",                "php x.php -r 1",
        "node --evaluate=1",       "python -- -c",
    };
    for (std::string_view line : passing) EXPECT_EQ(check_line(line, true), "") << line;
}

TEST(FlagMatches, ExactAttachedAndClusteredForms) {
    struct Match {
        std::string_view flag;
        std::string_view arg;
        bool matches;
    };
    // The pair "-pqrse" and "-pqre" marks the length limit, six characters against five. "-p1e"
    // shows that a digit rules out a cluster, and "--eval-x=1" that "=" must follow the flag's
    // name directly.
    const Match cases[] = {
        {"-e", "-e", true},          {"-e", "-ecode", true},      {"-e", "-pe", true},
        {"-e", "-pqrse", false},     {"-e", "-pqre", true},       {"-e", "-p1e", false},
        {"-e", "--e", false},        {"-e", "-", false},          {"--eval", "--eval=x", true},
        {"--eval", "--eval", true},  {"--eval", "--evalx", false}, {"--eval", "--eval-x=1", false},
        {"--eval", "-eval=x", false}, {"eval", "eval", true},      {"eval", "evaluate", false},
        {"-c", "-yc", true},         {"--call", "--call=x", true},
    };
    for (const Match& c : cases) EXPECT_EQ(flag_matches(c.flag, c.arg), c.matches) << c.flag << " " << c.arg;
}

TEST(FindScriptPosition, WhereTheInterpretersOwnOptionsEnd) {
    struct Position {
        std::string_view line;
        std::size_t position;
    };
    // Positions count from the first argument, not from the program name. A value equal to the
    // number of arguments means no script was found, as in "python -c x y" with 3. "python -m"
    // gives 1 because the result is cut to the list's length.
    const Position cases[] = {
        {"python -c x y", 3},          {"python -m mod a", 2},     {"python -mmod a", 1},
        {"python -W ignore app.py", 2}, {"python -Wignore app.py", 1}, {"python -m", 1},
        {"ruby -r x y.rb", 2},          {"node --require x a.js", 2}, {"node a.MJS", 0},
        {"bun run x", 0},               {"perl -- x", 0},           {"ls -l", 1},
        {"make -C dir/x all", 3},       {"node dir\\a", 0},
    };
    for (const Position& c : cases) {
        std::vector<std::string> all = words(c.line);
        // The program name is dropped here, so each line needs at least one word.
        std::vector<std::string> args(all.begin() + 1, all.end());
        EXPECT_EQ(find_script_position(program_key(all.front()), args), c.position) << c.line;
    }
}

}  // namespace
}  // namespace tavlen::agent
