/*
 * Checks the line splitter twice: a table compares the contents of the lines, then an address
 * comparison shows that they are views into the input, which equal contents alone would not prove.
 */
#include "core/text_lines.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavlen::core {
namespace {

TEST(TextLines, DividesAtFeedsAndDropsTheCarriageReturnBeforeOne) {
    struct Case {
        std::string_view text;
        std::vector<std::string_view> lines;
    };
    const Case cases[] = {
        {"", {}},
        {"\n", {""}},
        {"one", {"one"}},
        {"one\n", {"one"}},
        {"one\ntwo", {"one", "two"}},
        {"one\r\ntwo\r\n", {"one", "two"}},
        {"one\n\ntwo\n", {"one", "", "two"}},
        {"\r\n\r\n", {"", ""}},
        // A carriage return not followed by a feed is part of the line, wherever it stands.
        {"a\rb\n", {"a\rb"}},
        {"one\r", {"one\r"}},
        {"one\r\r\n", {"one\r"}},
    };
    // The input is printed on failure, since the cases have no names.
    for (const auto& c : cases) EXPECT_EQ(text_lines(c.text), c.lines) << std::string(c.text);
}

TEST(TextLines, ViewsPointIntoTheText) {
    // A named string, because the views must not outlive their text.
    const std::string text = "first\r\nsecond";
    const auto lines = text_lines(text);
    ASSERT_EQ(lines.size(), 2u);
    // "first" takes five bytes and "\r\n" two, so the second line starts at offset 7.
    EXPECT_EQ(lines[1].data(), text.data() + 7);
}

}  // namespace
}  // namespace tavlen::core
