/*
 * Tests unified_diff in two ways: against exact expected text for small inputs, and against git
 * for generated and very large ones. The exact cases pin down heads, ranges, context and missing
 * final line endings. The git cases take the old text and the diff, and check that applying it
 * yields the new text, so they hold for whichever correct diff the search picks. Deadlines come
 * from helpers that never pass, have already passed, or pass after a number of clock readings,
 * which keeps the timing out of the machine's hands.
 */
#include "workspace/unified_diff.hpp"

#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "workspace/diff_test_support.hpp"

namespace tavlen::workspace {
namespace {

using test_support::already_passed;
using test_support::git_applies;
using test_support::git_numstat;
using test_support::never;
using test_support::passing_after;

TEST(UnifiedDiff, WritesTheFormatExactly) {
    const struct {
        const char* name;
        // nullopt stands for a file that does not exist and "" for an existing empty one. Both
        // give the old range "0,0", but the first has "/dev/null" as its old head and sets is_new.
        std::optional<std::string_view> old_text;
        std::string_view new_text;
        std::string_view diff;
        std::uint32_t additions, deletions;
    } cases[] = {
        {"unchanged", "a\nb\n", "a\nb\n", "", 0, 0},
        {"new file", std::nullopt, "a\nb\n", "--- /dev/null\n+++ b/f\n@@ -0,0 +1,2 @@\n+a\n+b\n", 2, 0},
        {"new empty file", std::nullopt, "", "", 0, 0},
        {"no final line feed", "x", "y\n", "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-x\n\\ No newline at end of file\n+y\n", 1, 1},
        {"both without final line feed", "a\nb", "a\nc",
         "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n"
         "\\ No newline at end of file\n",
         1, 1},
        {"context without final line feed", "a\nb", "x\nb",
         "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n-a\n+x\n b\n\\ No newline at end of file\n", 1, 1},
        {"line endings change", "a\r\nb\r\n", "a\nb\n", "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n-a\r\n-b\r\n+a\n+b\n", 2,
         2},
        {"lone carriage returns end lines", "a\rb\r", "a\rc\r", "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\r-b\r+c\r", 1, 1},
        {"empty existing file", "", "a\n", "--- a/f\n+++ b/f\n@@ -0,0 +1 @@\n+a\n", 1, 0},
        {"everything deleted", "a\n", "", "--- a/f\n+++ b/f\n@@ -1 +0,0 @@\n-a\n", 0, 1},
        {"insertion at the top", "b\nc\nd\ne\n", "a\nb\nc\nd\ne\n", "--- a/f\n+++ b/f\n@@ -1,3 +1,4 @@\n+a\n b\n c\n d\n",
         1, 0},
        {"context is cut at three lines", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\n2\n3\n4\nX\n6\n7\n8\n9\n",
         "--- a/f\n+++ b/f\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+X\n 6\n 7\n 8\n", 1, 1},
        {"insertion after a repeated block", "f() {\n}\n", "f() {\n}\n\ng() {\n}\n",
         "--- a/f\n+++ b/f\n@@ -1,2 +1,5 @@\n f() {\n }\n+\n+g() {\n+}\n", 3, 0},
    };
    for (const auto& c : cases) {
        const auto d = unified_diff("f", c.old_text, c.new_text, never());
        EXPECT_EQ(d.diff, c.diff) << c.name;
        EXPECT_EQ(d.additions, c.additions) << c.name;
        EXPECT_EQ(d.deletions, c.deletions) << c.name;
        EXPECT_EQ(d.is_new, !c.old_text.has_value()) << c.name;
        EXPECT_FALSE(d.read_only) << c.name;
        EXPECT_EQ(d.path, "f");
    }
}

// The path is neither normalised nor quoted: the leading "./" stays behind the "a/" and "b/"
// prefixes, and the space is written as it is.
TEST(UnifiedDiff, KeepsThePathTextAsGiven) {
    const auto d = unified_diff("./src/a b.rs", "x\n", "y\n", never());
    EXPECT_EQ(d.path, "./src/a b.rs");
    EXPECT_EQ(d.diff.substr(0, d.diff.find("@@")), "--- a/./src/a b.rs\n+++ b/./src/a b.rs\n");
}

std::string numbered_lines(int count) {
    std::string out;
    for (int i = 1; i <= count; ++i) out += fmt::format("line {}\n", i);
    return out;
}

// The line must exist, or find returns npos and replace throws.
std::string replace_line(std::string text, int number, std::string_view with) {
    const auto from = text.find(fmt::format("line {}\n", number));
    return text.replace(from, fmt::format("line {}", number).size(), with);
}

TEST(UnifiedDiff, JoinsEditsAtMostSixUnchangedLinesApart) {
    const auto old_text = numbered_lines(20);
    // Lines 3 and 10 have six unchanged lines between them: one hunk.
    const auto six = unified_diff("f", old_text, replace_line(replace_line(old_text, 3, "X"), 10, "Y"), never());
    EXPECT_EQ(six.diff,
              "--- a/f\n+++ b/f\n@@ -1,13 +1,13 @@\n line 1\n line 2\n-line 3\n+X\n line 4\n line 5\n line 6\n"
              " line 7\n line 8\n line 9\n-line 10\n+Y\n line 11\n line 12\n line 13\n");
    // Lines 3 and 11 have seven between them: two hunks, with a gap of one line.
    const auto seven = unified_diff("f", old_text, replace_line(replace_line(old_text, 3, "X"), 11, "Y"), never());
    EXPECT_EQ(seven.diff,
              "--- a/f\n+++ b/f\n@@ -1,6 +1,6 @@\n line 1\n line 2\n-line 3\n+X\n line 4\n line 5\n line 6\n"
              "@@ -8,7 +8,7 @@\n line 8\n line 9\n line 10\n-line 11\n+Y\n line 12\n line 13\n line 14\n");
}

TEST(UnifiedDiff, APassedDeadlineGivesACoarserDiffThatStillApplies) {
    testing::TempDir dir;
    const std::string old_text = "a\nb\nc\nd\ne\n", new_text = "a\nd\nc\nb\ne\n";
    const auto coarse = unified_diff("f", old_text, new_text, already_passed());
    // The shared first and last lines are still kept as context, but everything between is
    // replaced: three lines each way, where keeping one of "b", "c" or "d" would need two.
    EXPECT_EQ(coarse.diff, "--- a/f\n+++ b/f\n@@ -1,5 +1,5 @@\n a\n-b\n-c\n-d\n+d\n+c\n+b\n e\n");
    EXPECT_EQ(coarse.additions, 3u);
    EXPECT_EQ(coarse.deletions, 3u);
    EXPECT_TRUE(git_applies(dir.path(), "f", old_text, coarse.diff, new_text));
}

// Text pairs for the git oracles: shared lines with "\n" and "\r\n" endings, edits of every kind,
// texts with and without a final line ending, and unrelated texts. No lone carriage returns: git
// ends lines at line feeds only.
struct TextPair {
    std::optional<std::string> old_text;
    std::string new_text;
};

// Builds 40 pairs from a fixed seed, so a failing round number leads back to the same texts on the
// next run.
std::vector<TextPair> generated_pairs() {
    std::mt19937 rng(2024);
    // n must be at least 1, since n - 1 wraps at zero.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    const std::vector<std::string> vocabulary{"int x = 0;", "}", "", "  return y;", "{", "// note", "a", "b"};
    auto line = [&](std::size_t kinds) {
        return vocabulary[pick(kinds)] + (pick(6) == 0 ? "\r\n" : "\n");
    };
    // Cuts the final line ending in about one text of three. The "\r" of a "\r\n" goes too, or the
    // text would end in a lone carriage return. When the last line is blank, cutting its ending
    // leaves the text ending with the previous line's.
    auto maybe_cut_ending = [&](std::string text) {
        if (!text.empty() && pick(3) == 0) {
            text.pop_back();
            if (!text.empty() && text.back() == '\r') text.pop_back();
        }
        return text;
    };

    std::vector<TextPair> pairs;
    for (int round = 0; round < 40; ++round) {
        // Ranges from 2 to 8, the size of the vocabulary. Low values make texts full of repeated
        // lines, where many different alignments are possible.
        const std::size_t kinds = 2 + round % 7;
        std::vector<std::string> lines(pick(120));
        for (auto& l : lines) l = line(kinds);
        std::vector<std::string> edited;
        for (const auto& l : lines) {
            // About seven lines in ten are kept; the rest are split evenly between the three kinds
            // of edit. A replacement may draw the same line again, which leaves it unchanged.
            switch (pick(10)) {
                case 0: break;  // deleted
                case 1: edited.push_back(line(kinds)); break;  // replaced
                case 2: edited.push_back(l); edited.push_back(line(kinds)); break;  // insertion after
                default: edited.push_back(l);
            }
        }
        if (round % 8 == 7) {  // unrelated texts
            for (auto& l : edited) l = line(kinds);
        }
        auto join = [](const std::vector<std::string>& v) {
            std::string s;
            for (const auto& l : v) s += l;
            return s;
        };
        TextPair p{maybe_cut_ending(join(lines)), maybe_cut_ending(join(edited))};
        // Rounds 9, 19, 29 and 39 drop the old text after it was generated, so the sequence of
        // random draws is the same for new files as for edited ones.
        if (round % 10 == 9) p.old_text.reset();  // a new file
        pairs.push_back(std::move(p));
    }
    return pairs;
}

TEST(UnifiedDiff, AppliesWithGitAndCountsAsGitDoes) {
    testing::TempDir dir;
    int round = 0;
    for (const auto& p : generated_pairs()) {
        SCOPED_TRACE(fmt::format("round {}", round++));
        const auto d = unified_diff("f", p.old_text, p.new_text, never());
        EXPECT_TRUE(git_applies(dir.path(), "f", p.old_text, d.diff, p.new_text));
        // Applying cleanly does not prove the counts, because a coarser diff applies as well with
        // higher ones. Comparing with git's numbers also tests how many unchanged lines the search
        // finds. A new file is counted against an empty old text.
        const auto counts = git_numstat(dir.path(), p.old_text.value_or(""), p.new_text);
        EXPECT_EQ(d.additions, counts.first);
        EXPECT_EQ(d.deletions, counts.second);
    }
}

TEST(UnifiedDiff, TwoUnrelatedLargeTextsApplyAfterTheDeadlinePassesMidway) {
    // Unrelated 2 MiB texts drawn from a few hundred common lines make the search far too long; the
    // deadline is let pass after a few hundred clock readings, and the diff must still apply.
    testing::TempDir dir;
    std::mt19937 rng(7);
    // Both calls draw from the one generator, so the second text continues the sequence and
    // differs from the first. Lines take 14 to 16 bytes, giving each text over 130,000 lines of at
    // most 300 kinds.
    auto text = [&] {
        std::string s;
        while (s.size() < 2 * 1024 * 1024) s += fmt::format("shared line {}\n", rng() % 300);
        return s;
    };
    const auto old_text = text(), new_text = text();
    const auto d = unified_diff("big.txt", old_text, new_text, passing_after(300));
    // Counts are left unchecked here, since a search cut short may delete and insert more lines
    // than needed.
    EXPECT_TRUE(git_applies(dir.path(), "big.txt", old_text, d.diff, new_text));
}

}  // namespace
}  // namespace tavlen::workspace
