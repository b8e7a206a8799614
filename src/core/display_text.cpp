/*
 * Builds message texts byte by byte or from the system's own error descriptions.
 */
#include "core/display_text.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace tavlen::core {

std::string path_display(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

std::string os_error_text(int error) {
    return fmt::format("{} (os error {})", std::error_code(error, std::system_category()).message(), error);
}

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (std::size_t k = 0; k < s.size(); ++k) {
        const unsigned char c = static_cast<unsigned char>(s[k]);
        // The continue in these cases belongs to the for loop, so an escaped byte skips the checks
        // below.
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && k + 1 < s.size() && static_cast<unsigned char>(s[k + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[k + 1]) < 0xA0) {
            // C1 control characters U+0080..U+009F: their second byte is the code point.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[k + 1]));
            ++k;
        } else {
            // Bytes of other multi-byte characters pass unchanged, so accented letters stay
            // readable.
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace tavlen::core
