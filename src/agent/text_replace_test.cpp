#include "agent/text_replace.hpp"

#include <gtest/gtest.h>

namespace tavlen::agent {
namespace {

TEST(LineEndings, DetectAndConvert) {
    const std::vector<std::pair<std::string_view, std::string_view>> detect{
        {"", "\n"}, {"abc", "\n"}, {"a\r\nb\r\nc\n", "\r\n"}, {"a\r\nb\n", "\n"}, {"a\r\n", "\r\n"}, {"a\rb\n", "\n"}};
    for (const auto& [text, want] : detect) EXPECT_EQ(detect_line_ending(text), want) << text;

    EXPECT_EQ(convert_line_endings("a\nb\n", "\r\n"), "a\r\nb\r\n");
    EXPECT_EQ(convert_line_endings("a\r\nb\rc\n", "\n"), "a\nb\rc\n");
    EXPECT_EQ(convert_line_endings("a\r\nb\n", "\r\n"), "a\r\nb\r\n");
    EXPECT_EQ(crlf_to_lf("a\r\n\r\r\nb\r"), "a\n\r\nb\r");
}

TEST(CountOccurrences, CountsOverlappingMatches) {
    EXPECT_EQ(count_occurrences("aaa", "aa"), 2u);
    EXPECT_EQ(count_occurrences("abababa", "aba"), 3u);
    EXPECT_EQ(count_occurrences("abc", "abcd"), 0u);
    EXPECT_EQ(count_occurrences("aaaa", "a", 2), 2u);
    EXPECT_EQ(find_text("xxabab", "ab"), 2u);
    EXPECT_EQ(find_text("xx", "ab"), std::string_view::npos);
}

// A needle of half the text made of one repeated byte is the worst case of a naive search; this only
// finishes when the search is linear.
TEST(CountOccurrences, LongRepetitiveNeedle) {
    const std::string text(2 * 1024 * 1024, 'a');
    const std::string needle(1024 * 1024, 'a');
    EXPECT_EQ(count_occurrences(text, needle), 1024u * 1024u + 1u);
    EXPECT_EQ(count_occurrences(text, needle + "b"), 0u);
}

TEST(ReplaceKeepingLineEndings, FitsTheFilesEndings) {
    struct Case {
        std::string_view text, old_text, new_text, want_old, want_new;
    };
    const std::vector<Case> cases{
        // Written with "\n" into a "\r\n" file.
        {"one\r\ntwo\r\nthree\r\n", "one\ntwo", "1\n2", "one\r\ntwo", "1\r\n2"},
        // Mostly "\n", the place itself "\r\n": found with endings ignored, replaced with that place's.
        {"a\nb\nc\nd\r\ne\r\nf\n", "d\ne", "D\nE", "d\r\ne", "D\r\nE"},
        // A match that begins at a line break takes its whole "\r\n", and one ending before a line
        // break leaves the next "\r" outside.
        {"a\nb\nc\nx\r\ny\r\nz\n", "\ny\nz", "\nY\nZ", "\r\ny\r\nz", "\r\nY\r\nZ"},
        {"a\nb\nc\nx\r\ny\r\nz\n", "x\ny", "X\nY", "x\r\ny", "X\r\nY"},
        // Not unique with endings ignored: old as converted, which the caller will not find.
        {"a\r\nb\nq\na\nb\r\n", "a\nb", "c", "a\nb", "c"},
        // A "\n" file: unchanged.
        {"x\ny\n", "x\nz", "w\n", "x\nz", "w\n"},
    };
    for (const Case& c : cases) {
        const auto [old_place, replacement] = replace_keeping_line_endings(c.text, c.old_text, c.new_text);
        EXPECT_EQ(old_place, c.want_old) << c.text;
        EXPECT_EQ(replacement, c.want_new) << c.text;
    }
}

}  // namespace
}  // namespace tavlen::agent
