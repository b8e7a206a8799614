#include "workspace/line_diff.hpp"

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "workspace/diff_test_support.hpp"

namespace tavlen::workspace {
namespace {

using Lines = std::vector<std::string_view>;

using test_support::never;
using test_support::already_passed;
using test_support::passing_after;

std::size_t lcs_length(const Lines& a, const Lines& b) {
    std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
    for (std::size_t i = a.size(); i-- > 0;)
        for (std::size_t j = b.size(); j-- > 0;)
            t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    return t[0][0];
}

// The unflagged lines of both sides must pair up, in order, with equal texts.
void expect_valid_script(const Lines& a, const Lines& b, const LineChanges& c) {
    ASSERT_EQ(c.deleted.size(), a.size());
    ASSERT_EQ(c.inserted.size(), b.size());
    Lines kept_a, kept_b;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!c.deleted[i]) kept_a.push_back(a[i]);
    for (std::size_t j = 0; j < b.size(); ++j)
        if (!c.inserted[j]) kept_b.push_back(b[j]);
    EXPECT_EQ(kept_a, kept_b);
}

std::size_t changed(const LineChanges& c) {
    std::size_t n = 0;
    for (char f : c.deleted) n += f;
    for (char f : c.inserted) n += f;
    return n;
}

TEST(SplitLines, EndsLinesAtLineFeedCarriageReturnOrBoth) {
    const struct {
        std::string_view text;
        Lines lines;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a\n"}},
        {"a\n\n", {"a\n", "\n"}},
        {"a\r\nb\rc\n\r", {"a\r\n", "b\r", "c\n", "\r"}},
        {"\r\r\n\n", {"\r", "\r\n", "\n"}},
        {"x\ry", {"x\r", "y"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
}

TEST(CompareLines, FindsAShortestScriptOnRandomPairs) {
    // Few distinct lines make many equal lines and many shortest scripts to choose among, which is
    // where a wrong middle point or a bad compaction would show.
    const std::string_view vocabulary[] = {"a\n", "b\n", "c\n", "a", "b\r\n"};
    std::mt19937 rng(1234);
    auto random_lines = [&](std::size_t max_len, std::size_t kinds) {
        Lines out(std::uniform_int_distribution<std::size_t>(0, max_len)(rng));
        for (auto& l : out) l = vocabulary[std::uniform_int_distribution<std::size_t>(0, kinds - 1)(rng)];
        return out;
    };
    for (int round = 0; round < 3000; ++round) {
        const std::size_t kinds = 2 + round % 4;
        const auto a = random_lines(round % 3 == 0 ? 60 : 20, kinds);
        const auto b = random_lines(round % 5 == 0 ? 60 : 20, kinds);
        const auto c = compare_lines(a, b, never());
        expect_valid_script(a, b, c);
        ASSERT_EQ(changed(c), a.size() + b.size() - 2 * lcs_length(a, b)) << "round " << round;
    }
}

TEST(CompareLines, FindsAShortestScriptOnLargeDissimilarPairs) {
    // Texts this far apart are compared a word of lines at a time rather than edit by edit; sizes
    // around the word width and a common run at either end test the edges of that comparison.
    const std::string_view vocabulary[] = {"a\n", "b\n", "c\n", "d\n", "e\n", "f\n"};
    std::mt19937 rng(77);
    for (int round = 0; round < 120; ++round) {
        const std::size_t kinds = 2 + round % 5;
        Lines a(63 + rng() % 300), b(63 + rng() % 300);
        for (auto& l : a) l = vocabulary[rng() % kinds];
        for (auto& l : b) l = vocabulary[rng() % kinds];
        if (round % 4 == 0) b.insert(b.begin(), a.begin(), a.begin() + 10);
        if (round % 4 == 1) a.insert(a.end(), b.end() - 10, b.end());
        const auto c = compare_lines(a, b, never());
        expect_valid_script(a, b, c);
        ASSERT_EQ(changed(c), a.size() + b.size() - 2 * lcs_length(a, b)) << "round " << round;
    }
}

TEST(CompareLines, StaysCorrectWhereverTheDeadlinePasses) {
    std::mt19937 rng(99);
    const std::string_view vocabulary[] = {"a\n", "b\n", "c\n", "d\n"};
    for (int round = 0; round < 400; ++round) {
        // Some pairs are large enough to be compared a word of lines at a time.
        Lines a(round % 2 ? 80 : 300), b(round % 2 ? 90 : 280);
        for (auto& l : a) l = vocabulary[rng() % 4];
        for (auto& l : b) l = vocabulary[rng() % 4];
        const auto c = compare_lines(a, b, passing_after(1 + round % 40));
        expect_valid_script(a, b, c);
        EXPECT_GE(changed(c), a.size() + b.size() - 2 * lcs_length(a, b));
    }
}

TEST(CompareLines, APassedDeadlineReplacesTheWholeDifferingStretch) {
    const Lines a{"a\n", "b\n", "c\n", "d\n", "e\n"};
    const Lines b{"a\n", "d\n", "c\n", "b\n", "e\n"};

    const auto coarse = compare_lines(a, b, already_passed());
    EXPECT_EQ(coarse.deleted, (std::vector<char>{0, 1, 1, 1, 0}));
    EXPECT_EQ(coarse.inserted, (std::vector<char>{0, 1, 1, 1, 0}));

    const auto fine = compare_lines(a, b, never());
    EXPECT_EQ(std::count(fine.deleted.begin(), fine.deleted.end(), 1), 2);
    EXPECT_EQ(std::count(fine.inserted.begin(), fine.inserted.end(), 1), 2);
}

TEST(CompareLines, UnrelatedLargeTextsNeedNoSearch) {
    // Lines found on one side only are set aside before the search, so texts without a common line
    // come out at once as one deletion and one insertion of everything.
    std::vector<std::string> old_store, new_store;
    for (int i = 0; i < 20000; ++i) {
        old_store.push_back("old " + std::to_string(i) + "\n");
        new_store.push_back("new " + std::to_string(i) + "\n");
    }
    const Lines a(old_store.begin(), old_store.end()), b(new_store.begin(), new_store.end());
    const auto c = compare_lines(a, b, never());
    EXPECT_EQ(changed(c), a.size() + b.size());
}

TEST(CompareLines, SlidesAnInsertionBelowTheLinesItRepeats) {
    // Inserting a second block after "}" can be read as inserting "}", "", "g() {" after the first
    // "f() {"; sliding down puts the inserted run after the existing block.
    const Lines a{"f() {\n", "}\n"};
    const Lines b{"f() {\n", "}\n", "\n", "g() {\n", "}\n"};
    const auto c = compare_lines(a, b, never());
    EXPECT_EQ(c.inserted, (std::vector<char>{0, 0, 1, 1, 1}));
    EXPECT_EQ(c.deleted, (std::vector<char>{0, 0}));
}

TEST(CompareLines, JoinsADeletionWithTheInsertionItCanReach) {
    // Deleting one of two equal lines can sit above or below the other; it ends up beside the
    // insertion so that the hunk shows one replacement.
    const Lines a{"x\n", "x\n", "y\n"};
    const Lines b{"x\n", "z\n", "y\n"};
    const auto c = compare_lines(a, b, never());
    EXPECT_EQ(c.deleted, (std::vector<char>{0, 1, 0}));
    EXPECT_EQ(c.inserted, (std::vector<char>{0, 1, 0}));
}

}  // namespace
}  // namespace tavlen::workspace
