#include "core/json_text.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavlen::core {
namespace {

// The writer must agree with nlohmann's dump(), which writes the records carried inside the same text.
TEST(JsonText, StringsAreEscapedLikeTheRecordWriter) {
    const std::string cases[] = {
        "plain", "quote \" and backslash \\", "\b\f\n\r\t", std::string("nul \0 bell \x07 del \x7f", 19),
        "slash / stays", "é ü 😀 \xe2\x80\xa8", "</script><script>alert(1)</script>",
    };
    for (const auto& s : cases) {
        JsonText out;
        out.string(s);
        EXPECT_TRUE(out.valid()) << s;
        EXPECT_EQ(out.text(), nlohmann::json(s).dump()) << s;
    }
}

TEST(JsonText, BytesThatAreNotUtf8AreReplacedAndFlagged) {
    const std::string cases[] = {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "\xe2\x82"};
    for (const auto& s : cases) {
        JsonText out;
        out.string(s);
        EXPECT_FALSE(out.valid()) << s;
        EXPECT_NE(out.text().find("\xEF\xBF\xBD"), std::string::npos);
    }
}

TEST(JsonText, Utf16LengthCountsAstralCharactersTwice) {
    EXPECT_EQ(utf16_length(""), 0u);
    EXPECT_EQ(utf16_length("a"), 1u);
    EXPECT_EQ(utf16_length("é"), 1u);
    EXPECT_EQ(utf16_length("€"), 1u);
    EXPECT_EQ(utf16_length("😀"), 2u);
    EXPECT_EQ(utf16_length("a😀b"), 4u);
}

}  // namespace
}  // namespace tavlen::core
