/*
 * Lowers pure ASCII byte by byte and hands text with any byte of 0x80 or more to ICU, which works
 * on a UTF-16 copy.
 */
#include "core/text_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tavlen::core {

std::string lowercase(std::string_view text) {
    // ASCII text lowers letter by letter; most names and code lines never need ICU.
    bool ascii = true;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) return ascii_lowercase(text);
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale ignores the user's settings; Turkish rules would turn "I" into "ı".
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    // Bytes outside A to Z pass unchanged, so UTF-8 sequences stay whole.
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // ASCII lowering keeps the length, so texts of different sizes cannot match.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace tavlen::core
