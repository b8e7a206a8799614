/*
 * Pins down the rules for proposed replacements, mostly with tables of cases run in a loop. The
 * first test covers matching, order and the exact failure messages; the next three try the
 * placeholder, comment line and position helpers directly; the last runs whole documentation jobs
 * through check_replacements and repeats each edit as a plain one. The messages are compared word
 * for word, so a change of wording has to be made here too.
 */
#include "agent/replacement_check.hpp"

#include <gtest/gtest.h>

namespace tavlen::agent {
namespace {

// Leaving owned empty lets each input change, which most tests rely on.
JobRequest job_with(JobType type, std::vector<JobInput> inputs, std::vector<std::string> owned = {}) {
    JobRequest r{.instructions = "x", .job_type = type};
    r.inputs = std::move(inputs);
    r.owned_files = std::move(owned);
    return r;
}

// Takes a vector so that the tests can pass braced lists, which do not convert to the span that
// check_replacements takes.
std::expected<std::vector<Replacement>, std::string> check(const JobRequest& job,
                                                           std::vector<ReplacementIn> reps,
                                                           bool docs = false) {
    return check_replacements(job, reps, docs);
}

TEST(ReplacementCheck, ReplacementsApplyInOrderToTheJobsCopies) {
    const auto job =
        job_with(JobType::MechanicalEdit, {{"f.txt", "say \"hi\" now\r\nand then\r\n", "hf", std::nullopt},
                                           {"g.txt", "aaa bb", "hg", std::nullopt}});
    // Two spellings of one path must reach the same copy. The second old text exists only after
    // the first replacement, and its plain line break has to match the file's "\r\n".
    auto ok = check(job, {{".\\f.txt", "say \"hi\"", "say \"yo\""},
                          {"./f.txt", "\"yo\" now\nand", "\"yo\" later\nand"},
                          {"g.txt", "bb", "b"}});
    // The streamed message is evaluated only on failure, which is when error() may be read.
    ASSERT_TRUE(ok) << ok.error();
    // The result carries the input's path and hash but the worker's texts, with their line breaks
    // unchanged.
    EXPECT_EQ(*ok, (std::vector<Replacement>{{"f.txt", "say \"hi\"", "say \"yo\"", "hf"},
                                             {"f.txt", "\"yo\" now\nand", "\"yo\" later\nand", "hf"},
                                             {"g.txt", "bb", "b", "hg"}}));

    struct Case {
        std::vector<ReplacementIn> reps;
        std::string message;
    };
    // The rows show how the quoted text is built: outer white space goes first, 50 letters are cut
    // to 40 and an ellipsis, then the rest is escaped. "aa" counts twice in "aaa bb" because
    // overlaps count.
    const std::vector<Case> cases{
        {{{"f.txt", "say \"hi\"\tnow", "x"}},
         R"(old_text "say \"hi\"\tnow" appears 0 times in f.txt; it must appear exactly once)"},
        {{{"g.txt", "aa", "x"}}, R"(old_text "aa" appears 2 times in g.txt; it must appear exactly once)"},
        {{{"g.txt", "  a\u200bb\\\n", "x"}},
         R"(old_text "a\u{200b}b\\" appears 0 times in g.txt; it must appear exactly once)"},
        {{{"g.txt", std::string(50, 'q'), "x"}},
         "old_text \"" + std::string(40, 'q') +
             "\u2026\" appears 0 times in g.txt; it must appear exactly once"},
        {{{"h.txt", "a", "b"}}, "h.txt was not one of the input files"},
        {{{"g.txt", " \n ", "b"}}, "an old_text is empty"},
        {{{"g.txt", "bb", " \u2026.. "}}, "a new_text for g.txt is a placeholder, not code"},
        // The first replacement changes what the second one finds.
        {{{"g.txt", "bb", "cc"}, {"g.txt", "bb", "x"}},
         R"(old_text "bb" appears 0 times in g.txt; it must appear exactly once)"},
    };
    // The cases can share one job because each check works on fresh copies of its inputs.
    for (const auto& c : cases) {
        auto r = check(job, c.reps);
        // Has to be an ASSERT: reading error() from a successful result is undefined.
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error(), c.message);
    }

    // The same inputs, but naming one owned file makes the other read-only.
    const auto owned = job_with(JobType::CodeTask, job.inputs, {"g.txt"});
    auto read_only = check(owned, {{"f.txt", "now", "then"}});
    ASSERT_FALSE(read_only);
    EXPECT_EQ(read_only.error(), "f.txt is read-only context; only g.txt may change");
}

TEST(ReplacementCheck, PlaceholdersAreWhatAWorkerLeftOut) {
    for (std::string_view yes : {"...", " \u2026 ", "<the whole file>", "<its replacement>", "<the whole x>"})
        EXPECT_TRUE(is_placeholder(yes)) << yes;
    // Blank text is no placeholder, and the marker must be the whole text, with nothing before or
    // after it.
    for (std::string_view no : {"", "  ", "<the whole file", "<its replacement> x", "x...", "<the whole >x"})
        EXPECT_FALSE(is_placeholder(no)) << no;
}

TEST(ReplacementCheck, CommentLinesAndDirectives) {
    // The table rows below keep pointers to these three objects, so they must live as long as the
    // table.
    const auto py = *comment_syntax("t.py");
    const auto js = *comment_syntax("t.js");
    const auto lua = *comment_syntax("t.lua");
    struct Case {
        std::string_view text;
        const CommentSyntax* syntax;
        bool last_line_blank;
        bool comments;
    };
    // The flag decides how the end is read: "# a" followed by a line of spaces passes with it,
    // while an unfinished last line "b" fails. Further rows cover a docstring left open, a nested
    // opener, code after a closer, directives that look like comments, and dashes followed by a
    // non-ASCII letter.
    const std::vector<Case> cases{
        {"# x", &py, false, true},
        {"##", &py, false, true},
        {"#", &py, false, true},
        {"#x", &py, false, false},
        {"# x \\", &py, false, false},
        {"#!/bin/sh", &py, false, false},
        {"# -*- coding: utf-8 -*-", &py, false, false},
        {"# Vim: set ts=4", &py, false, false},
        {"  \"\"\"Doc.\"\"\"\n", &py, true, true},
        {"\"\"\"Doc\nmore\n\"\"\"\n", &py, true, true},
        {"\"\"\"Doc\n", &py, true, false},
        {"# a\nx = 1\n", &py, true, false},
        {"# a\n  ", &py, true, true},
        {"# a\n  b", &py, true, false},
        {"/** Doc.\n * more\n */\n", &js, true, true},
        {"/* a /* b */", &js, false, false},
        {"/* a */ x", &js, false, false},
        {"// a\n", &js, false, true},
        {"/// <reference path=\"x\" />", &js, false, false},
        {"-- note", &lua, false, true},
        {"--", &lua, false, true},
        {"--x", &lua, false, true},
        {"--\u00e9t\u00e9", &lua, false, true},
        {"--[[ block\n still ]]", &lua, false, true},
        {"--+", &lua, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(comment_lines_only(c.text, c.last_line_blank, *c.syntax), c.comments) << c.text;

    EXPECT_TRUE(is_directive_line(*comment_syntax("main.go"), "//go:generate stringer"));
    // Matches in spite of the capitals and the spaces around the equals sign.
    EXPECT_TRUE(is_directive_line(*comment_syntax("Dockerfile"), "# SYNTAX = docker/dockerfile:1"));
    // The word alone does not make a directive.
    EXPECT_FALSE(is_directive_line(py, "# encoding is fine"));
}

TEST(ReplacementCheck, WhereDocumentationCannotGo) {
    const auto py = *comment_syntax("t.py");
    const auto js = *comment_syntax("t.js");
    struct Case {
        std::string_view text;
        const CommentSyntax* syntax;
        std::string_view new_text;
        bool blocked;
    };
    // Each text is just what comes before the documentation. Brackets inside comments and strings
    // must not count, an apostrophe must not hide the bracket after it, and surplus closers must
    // not cancel a later opener. The two brace rows differ in what is added: a comment passes, a
    // triple-quoted string does not.
    const std::vector<Case> cases{
        {"f(a,\n", &py, "", true},
        {"x = [1,\n", &py, "", true},
        {"class A {\n", &js, "// d\n", false},
        {"class A:\n  d = {\n", &py, "\"\"\"d\"\"\"\n", true},
        {"s = \"open\n", &py, "", true},
        {"s = '''a\nb\n", &py, "", true},
        {"f(a) # (\n", &py, "", false},
        {"x = ')'\n(", &py, "", true},
        {"it's (\n", &py, "", true},
        {"/* ( */\n", &js, "", false},
        {"/* open\n", &js, "", false},
        {"a = \"(\\\"\"\n", &js, "", false},
        {"))(", &js, "", true},
    };
    // The position is the end of the text, and with an empty old text each triple quote in the new
    // one counts as added.
    for (const auto& c : cases)
        EXPECT_EQ(blocks_documentation_at(c.text, c.text.size(), *c.syntax, "", c.new_text), c.blocked)
            << c.text;
}

TEST(ReplacementCheck, WriteDocstringsOnlyAddsDocumentation) {
    struct Case {
        std::string_view path, file, old_text, new_text;
        std::string_view message;  // empty: passes
    };
    // Several rows come in pairs that differ in one detail. A docstring passes until the code
    // beside it changes too; a comment after "let a = 1;" passes only when the old text leaves out
    // the line break, since otherwise the old text no longer occurs whole in the new one; a
    // comment may go below the "#!" and coding lines but not above them. The last row would split
    // a line continued by a backslash.
    const std::vector<Case> cases{
        {"m.py", "def f(x):\n    return x\n", "def f(x):\n    return x\n",
         "def f(x):\n    \"\"\"Return x.\"\"\"\n    return x\n", ""},
        {"m.py", "def f(x):\n    return x\n", "def f(x):\n    return x\n",
         "def f(x):\n    \"\"\"Return x.\"\"\"\n    return y\n",
         "a replacement in m.py changes code, not only documentation"},
        {"g.js", "function g(a) {\n  return a;\n}\n", "function g(a) {", "// Returns a.\nfunction g(a) {",
         ""},
        {"g.js", "class C {\n  m() {}\n}\n", "  m() {}", "  // M.\n  m() {}", ""},
        {"g.js", "x = 1; function g(a) {}\n", "function g(a) {}", "// G.\nfunction g(a) {}",
         "a replacement in g.js changes code, not only documentation"},
        {"g.js", "f(a,\n  b);\n", "  b);", "  // B.\n  b);",
         "a replacement in g.js changes code, not only documentation"},
        {"g.js", "let a = 1;\nlet b = 2;\n", "let a = 1;\n", "let a = 1; // one\n",
         "a replacement in g.js changes code, not only documentation"},
        {"g.js", "let a = 1;\nlet b = 2;\n", "let a = 1;", "let a = 1; // one", ""},
        {"t.py", "#!/usr/bin/env python3\n# -*- coding: utf-8 -*-\nimport os\n", "#!/usr/bin/env python3\n",
         "# Tool.\n#!/usr/bin/env python3\n",
         "a replacement in t.py puts documentation above the lines at the top of the file that must stay "
         "first (a #! "
         "line or a directive comment)"},
        {"t.py", "#!/usr/bin/env python3\n# -*- coding: utf-8 -*-\nimport os\n", "import os\n",
         "# Tool.\nimport os\n", ""},
        {"t.py", "x = 1\n", "x = 1\n", "# -*- coding: latin-1 -*-\nx = 1\n",
         "a replacement in t.py changes code, not only documentation"},
        {"n.txt", "a\n", "a\n", "# a\na\n",
         "Tavlen does not know how comments are written in n.txt, so it can't tell that a replacement only "
         "adds "
         "documentation"},
        {"c.c", "int a = 1 + \\\n  2;\n", "int a = 1 + \\\n  2;\n", "int a = 1 + \\\n  // two\n  2;\n",
         "a replacement in c.c changes code, not only documentation"},
    };
    for (const auto& c : cases) {
        const auto job = job_with(JobType::WriteDocstrings,
                                  {{std::string(c.path), std::string(c.file), "h", std::nullopt}});
        // Goes through the whole check, so each old text must also occur exactly once in its file.
        auto r = check(job, {{std::string(c.path), std::string(c.old_text), std::string(c.new_text)}}, true);
        if (c.message.empty()) {
            EXPECT_TRUE(r) << c.path << " " << c.new_text << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.path << " " << c.new_text;
            EXPECT_EQ(r.error(), c.message);
        }
        // The same change is no business of the documentation rule in other jobs.
        const auto edit = job_with(JobType::MechanicalEdit, job.inputs);
        // Even the rows refused above must pass here, including the file whose comment syntax is
        // unknown.
        EXPECT_TRUE(
            check(edit, {{std::string(c.path), std::string(c.old_text), std::string(c.new_text)}}, false));
    }
}

}  // namespace
}  // namespace tavlen::agent
