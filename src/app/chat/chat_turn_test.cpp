/*
 * Checks title_from_message against a table of contents and expected titles, covering blank lines,
 * CRLF line ends and the 60-character cut.
 */
#include "app/chat/chat_turn.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavlen::app {
namespace {

TEST(ChatTitle, FirstLineWithWordsAtMostSixtyCharacters) {
    struct Case {
        std::string content;
        std::string want;
    };
    // The pair of 60 and 61 letters marks the edge: 60 come back unchanged, 61 lose one letter and
    // gain the ellipsis.
    const std::vector<Case> cases = {
        {"\n\n   Fix the login form   \nmore", "Fix the login form"},
        {"\r\n \t\r\nfirst\r\nsecond", "first"},
        {std::string(60, 'a'), std::string(60, 'a')},
        {std::string(61, 'a') + "\nb", std::string(60, 'a') + "…"},
        // Forty characters of two bytes each are forty characters, not eighty.
        {[] {
             std::string s;
             for (int i = 0; i < 40; ++i) s += "é";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 40; ++i) s += "é";
             return s;
         }()},
        {[] {
             // Each of these characters takes three bytes, so the cut falls at byte 180, not 60.
             std::string s;
             for (int i = 0; i < 61; ++i) s += "€";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 60; ++i) s += "€";
             return s + "…";
         }()},
    };
    for (const auto& c : cases) EXPECT_EQ(title_from_message(c.content), c.want) << c.content;
}

}  // namespace
}  // namespace tavlen::app
