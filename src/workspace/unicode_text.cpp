/*
 * Lower-cases, trims and cuts UTF-8 text. Lower-casing builds a new string, whereas trimming and
 * cutting return views into the caller's bytes, which must outlive the result. ICU supplies the
 * case mapping and the White_Space property; cutting needs just the bit pattern of UTF-8
 * continuation bytes.
 */
#include "workspace/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tavlen::workspace {

std::string lowercase_full(std::string_view utf8) {
    bool ascii = true;
    for (char c : utf8)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    std::string out;
    if (ascii) {
        out.resize(utf8.size());
        for (std::size_t i = 0; i < utf8.size(); ++i) {
            char c = utf8[i];
            out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        return out;
    }
    // Ill-formed bytes become U+FFFD in this conversion. The root locale keeps the result
    // independent of the machine's language: "I" becomes "i" even under a Turkish locale.
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    text.toLower(icu::Locale::getRoot());
    text.toUTF8String(out);
    return out;
}

std::string_view trim_white_space(std::string_view utf8) {
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        // U8_NEXT sets c negative for ill-formed bytes, so trimming stops there and keeps them.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, begin, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string_view first_chars(std::string_view utf8, std::size_t max_chars) {
    std::size_t i = 0;
    // Each round takes one byte and the continuation bytes after it: "aéb" cut to 2 gives three
    // bytes.
    for (std::size_t count = 0; i < utf8.size() && count < max_chars; ++count) {
        ++i;
        while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++i;
    }
    return utf8.substr(0, i);
}

}  // namespace tavlen::workspace
