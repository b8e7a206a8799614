/*
 * Trims, splits and cuts UTF-8 text, mostly by decoding it with ICU's macros one code point at a
 * time. The trimming, splitting and first_chars functions return views into the caller's bytes, so
 * that text must outlive the result; truncate_chars and non_blank return strings of their own. The
 * macros give a negative code point for malformed bytes, which counts here as not white space:
 * trimming stops at it and splitting keeps it inside a piece.
 */
#include "core/unicode_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tavlen::core {

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_alphanumeric(char32_t c) {
    const auto code = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(code);
    // Digits are not alphabetic in Unicode, so the general category decides: "7" is Nd and "½" is
    // No.
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view trim_leading_white_space(std::string_view utf8) {
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        // Moves on only once the character has proved to be white space, so begin ends on the
        // first byte to keep.
        begin = next;
    }
    return utf8.substr(static_cast<std::size_t>(begin));
}

std::string_view trim_trailing_white_space(std::string_view utf8) {
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    int32_t end = static_cast<int32_t>(utf8.size());
    while (end > 0) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, 0, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return utf8.substr(0, static_cast<std::size_t>(end));
}

std::string_view trim_white_space(std::string_view utf8) { return trim_trailing_white_space(trim_leading_white_space(utf8)); }

bool starts_with_white_space(std::string_view utf8) {
    if (utf8.empty()) return false;
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(s, i, static_cast<int32_t>(utf8.size()), c);
    return c >= 0 && u_isUWhiteSpace(c);
}

std::vector<std::string_view> split_white_space(std::string_view utf8) {
    std::vector<std::string_view> pieces;
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    int32_t i = 0;
    // Offset of the current piece's first byte, or -1 between pieces. In " ab c" it becomes 1, and
    // the space at 3 closes "ab".
    int32_t start = -1;
    while (i < length) {
        const int32_t at = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        const bool space = c >= 0 && u_isUWhiteSpace(c);
        if (space && start >= 0) {
            pieces.push_back(utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
            start = -1;
        } else if (!space && start < 0) {
            start = at;
        }
    }
    // A piece that runs to the end of the text has no space after it to close it.
    if (start >= 0) pieces.push_back(utf8.substr(static_cast<std::size_t>(start)));
    return pieces;
}

std::string_view first_chars(std::string_view utf8, std::size_t max_chars) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < utf8.size() && count < max_chars; ++count) {
        // Takes one byte, then the continuation bytes (10xxxxxx) behind it, so a cut never splits
        // a character: two characters of "ééx" end at byte 4.
        ++i;
        while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++i;
    }
    return utf8.substr(0, i);
}

std::string truncate_chars(std::string_view utf8, std::size_t max_chars) {
    const std::string_view head = first_chars(utf8, max_chars);
    std::string out(head);
    // The ellipsis comes on top of max_chars.
    if (head.size() < utf8.size()) out += "\xE2\x80\xA6";  // …
    return out;
}

std::optional<std::string> non_blank(const std::optional<std::string>& utf8) {
    if (!utf8 || trim_white_space(*utf8).empty()) return std::nullopt;
    return utf8;
}

}  // namespace tavlen::core
