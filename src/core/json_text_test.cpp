#include "core/json_text.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"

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

// Replies are written by dump_text; a page must read exactly what nlohmann would have written, including
// the replaced bytes of text that is not UTF-8 and special bytes at every place within a word.
TEST(JsonText, RepliesReadAsNlohmannWritesThem) {
    std::string shifted;
    for (int at = 0; at < 24; ++at) shifted += std::string(at, 'a') + "\"\\\n\x01\x7f\xc3\xa9\xf0\x9f\x98\x80|";
    const Json cases[] = {
        Json::parse(R"({"ok":{"z":1,"a":[true,false,null,-5,18446744073709551615,0.1,1e300,-0.0,2.5],"e":{},"l":[]}})"),
        Json(shifted),
        Json{{"bad \xff key", "a\xc3"}, {"k", {"\xed\xa0\x80", "\xe2\x82", "\xc0\xaf tail", std::string(40, 'x') + "\xff"}}},
        Json(std::string("nul \0 inside", 13)),
    };
    for (const auto& value : cases) EXPECT_EQ(dump_text(value), value.dump(-1, ' ', false, Json::error_handler_t::replace));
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
