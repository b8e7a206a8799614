#include "workspace/caseless_find.hpp"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace tavlen::workspace {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The plain definition, one place after another.
std::size_t reference_find(std::string_view text, std::string_view needle, std::size_t from) {
    if (from > text.size()) return std::string_view::npos;
    for (std::size_t p = from; p + needle.size() <= text.size(); ++p) {
        std::size_t j = 0;
        while (j < needle.size() && lower(text[p + j]) == lower(needle[j])) ++j;
        if (j == needle.size()) return p;
    }
    return std::string_view::npos;
}

TEST(AsciiCaselessFinder, FoldsLettersOnlyAndFindsEveryPlace) {
    struct Case {
        std::string_view text, needle;
        std::size_t from, at;
    };
    constexpr auto npos = std::string_view::npos;
    const Case cases[] = {
        {"Hello World", "WORLD", 0, 6},
        {"Hello World", "o w", 0, 4},
        {"hello", "hello!", 0, npos},
        {"abcabc", "ABC", 1, 3},
        {"abc", "", 2, 2},
        {"abc", "a", 4, npos},
        // Bytes one letter-case bit apart that are not letters stay distinct.
        {"[@^", "{`~", 0, npos},
        {"x@y", "X`Y", 0, npos},
        {"x`y", "X`Y", 0, 0},
        // The bytes of other characters must be equal, never folded.
        {"caf\xC3\xA9 cafe", "CAFE", 0, 6},
        {"\xC3\xA9", "\xE3\x89", 0, npos},
        {std::string_view("a\0b", 3), std::string_view("A\0B", 3), 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AsciiCaselessFinder(c.needle).find(c.text, c.from), c.at) << c.text << " / " << c.needle;
}

// Texts long enough for the vector scan, with hits at every offset around its blocks and at the text's
// end, against the plain definition.
TEST(AsciiCaselessFinder, AgreesWithThePlainSearchOnRandomTexts) {
    std::mt19937 rng(11);
    const std::string alphabet = "aAbBzZ_ \n\r@`[{\x80\xC3";
    auto text_of = [&](std::size_t n) {
        std::string s(n, ' ');
        for (char& c : s) c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
        return s;
    };
    for (int round = 0; round < 3000; ++round) {
        const std::string text = text_of(std::uniform_int_distribution<std::size_t>(0, 80)(rng));
        std::string needle;
        if (round % 2 == 0 && !text.empty()) {
            // A needle taken from the text, with its letters' case flipped at random.
            std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(rng);
            std::size_t len = std::uniform_int_distribution<std::size_t>(1, std::min<std::size_t>(20, text.size() - at))(rng);
            for (char c : text.substr(at, len)) {
                if (static_cast<unsigned char>(c) >= 0x80) c = 'q';  // the needle stays ASCII
                if (c >= 'a' && c <= 'z' && rng() % 2) c = static_cast<char>(c - 'a' + 'A');
                needle += c;
            }
        } else {
            needle = text_of(std::uniform_int_distribution<std::size_t>(1, 3)(rng));
            for (char& c : needle)
                if (static_cast<unsigned char>(c) >= 0x80) c = 'b';
        }
        const AsciiCaselessFinder finder(needle);
        for (std::size_t from = 0; from <= text.size(); from += 1 + text.size() / 4)
            ASSERT_EQ(finder.find(text, from), reference_find(text, needle, from))
                << "text " << ::testing::PrintToString(text) << " needle " << ::testing::PrintToString(needle)
                << " from " << from;
    }
}

}  // namespace
}  // namespace tavlen::workspace
