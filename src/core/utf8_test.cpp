#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace tavlen::core {
namespace {

TEST(Utf8, ValidityFollowsTheEncodingRules) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"h\xC3\xA9llo \xF0\x9F\x98\x80", true},
        {"\xC0\xAF", false},          // overlong "/"
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE2\x82", false},          // truncated
        {"\x80", false},              // lone continuation
        {std::string_view("a\0b", 3), true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

// ASCII is skipped many bytes at a time: a fault or a character at any place after or inside a long
// ASCII run, and a sequence cut by the text's end, must still be seen.
TEST(Utf8, LongAsciiRunsHideNothing) {
    for (std::size_t lead = 0; lead < 40; ++lead) {
        for (std::size_t tail : {0u, 1u, 17u}) {
            const std::string ascii(lead, 'x'), after(tail, 'y');
            EXPECT_FALSE(is_valid_utf8(ascii + "\x80" + after)) << lead << " " << tail;
            EXPECT_FALSE(is_valid_utf8(ascii + "\xC3")) << lead;
            EXPECT_TRUE(is_valid_utf8(ascii + "\xC3\xA9" + after)) << lead << " " << tail;
            EXPECT_EQ(first_non_ascii(ascii + "\xC3\xA9" + after), lead);
            EXPECT_EQ(first_non_ascii(ascii + after), std::string_view::npos);
            EXPECT_EQ(first_non_ascii("\xC3" + ascii + "\xA9", 1), lead + 1);
        }
    }
}

TEST(Utf8, BoundariesNeverSplitACharacter) {
    const std::string_view s = "a\xE2\x80\xA6z";  // a … z
    EXPECT_EQ(floor_char_boundary(s, 0), 0u);
    EXPECT_EQ(floor_char_boundary(s, 1), 1u);
    EXPECT_EQ(floor_char_boundary(s, 2), 1u);
    EXPECT_EQ(floor_char_boundary(s, 3), 1u);
    EXPECT_EQ(floor_char_boundary(s, 4), 4u);
    EXPECT_EQ(floor_char_boundary(s, 99), 5u);
    EXPECT_EQ(count_chars(s), 3u);
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
    EXPECT_EQ(utf8_lossy("ok"), "ok");
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // A cut three-byte sequence is one subpart; the following character survives.
    EXPECT_EQ(utf8_lossy("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
    // An overlong form is two separate bad bytes.
    EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, IncompleteTailCountsOnlyUnfinishedSequences) {
    EXPECT_EQ(incomplete_utf8_tail(""), 0u);
    EXPECT_EQ(incomplete_utf8_tail("abc"), 0u);
    EXPECT_EQ(incomplete_utf8_tail("a\xE2\x82\xAC"), 0u);
    EXPECT_EQ(incomplete_utf8_tail("a\xE2\x82"), 2u);
    EXPECT_EQ(incomplete_utf8_tail("a\xE2"), 1u);
    EXPECT_EQ(incomplete_utf8_tail("a\xF0\x9F\x98"), 3u);
    EXPECT_EQ(incomplete_utf8_tail("a\xC3"), 1u);
}

}  // namespace
}  // namespace tavlen::core
