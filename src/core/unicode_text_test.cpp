/*
 * Checks trimming, splitting, cutting and the blank test on text that mixes ASCII with two- and
 * three-byte characters, where counting bytes or knowing only ASCII spaces would give other
 * results.
 */
#include "core/unicode_text.hpp"

#include <gtest/gtest.h>

namespace tavlen::core {
namespace {

// U+3000 ideographic space, U+00A0 no-break space, U+0085 next line: White_Space; U+200B is not.
constexpr std::string_view kIdeographic = "\xE3\x80\x80";
constexpr std::string_view kNoBreak = "\xC2\xA0";
constexpr std::string_view kZeroWidth = "\xE2\x80\x8B";

TEST(UnicodeText, TrimmingUsesTheWhiteSpaceProperty) {
    // Ends in two different two-byte spaces, U+00A0 and U+0085, so the backward scan has to step
    // over both.
    const std::string padded = std::string(kIdeographic) + " \t a b" + std::string(kNoBreak) + "\xC2\x85";
    EXPECT_EQ(trim_white_space(padded), "a b");
    EXPECT_EQ(trim_trailing_white_space(padded), std::string(kIdeographic) + " \t a b");
    EXPECT_EQ(trim_white_space(std::string(kZeroWidth) + "x"), std::string(kZeroWidth) + "x");
    EXPECT_EQ(trim_white_space(" \n "), "");
    EXPECT_TRUE(starts_with_white_space(std::string(kNoBreak) + "x"));
    EXPECT_FALSE(starts_with_white_space(kZeroWidth));
    EXPECT_FALSE(starts_with_white_space(""));
}

TEST(UnicodeText, SplitAtRunsOfWhiteSpace) {
    // The ideographic space and the two ASCII spaces after it form one run and must not yield an
    // empty piece.
    const std::string text = "  Data" + std::string(kIdeographic) + "  migration\t\xC3\xA9 ";
    EXPECT_EQ(split_white_space(text), (std::vector<std::string_view>{"Data", "migration", "\xC3\xA9"}));
    EXPECT_TRUE(split_white_space(" \t").empty());
    EXPECT_EQ(first_chars("\xC3\xA9\xC3\xA9x", 2), "\xC3\xA9\xC3\xA9");
}

TEST(UnicodeText, TruncateCountsCharactersAndNonBlankKeepsTheText) {
    // Five bytes but three characters, so the cut falls after byte 4; the next text has exactly
    // two and gets no ellipsis.
    EXPECT_EQ(truncate_chars("\xC3\xA9\xC3\xA9x", 2), "\xC3\xA9\xC3\xA9\xE2\x80\xA6");
    EXPECT_EQ(truncate_chars("\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(non_blank(" a "), " a ");
    EXPECT_EQ(non_blank(std::string(kIdeographic) + "\n"), std::nullopt);
    EXPECT_EQ(non_blank(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tavlen::core
