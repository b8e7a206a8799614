/*
 * Validates, repairs, measures and cuts UTF-8 held in plain byte strings. Validation skips through
 * ASCII sixteen bytes at a time and decodes only the other sequences; utf8_lossy returns valid
 * input unchanged and takes the slower repair path only when validation fails. The functions keep
 * no state, and those that cut or count look only at the bit patterns of the bytes, without
 * validating them.
 */
#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tavlen::core {

namespace {

// Length of the well-formed sequence at bytes[i], or, when it is ill-formed, the negated length of its
// maximal subpart (at least 1), following Table 3-7 of the Unicode standard.
int sequence_at(std::string_view bytes, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = b(i);
    if (lead < 0x80) return 1;
    int need = 0;
    // These bounds apply to the second byte only. They shut out overlong forms after E0 and F0,
    // surrogates after ED and values above U+10FFFF after F4.
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        if (i + k >= bytes.size()) return -k;
        const unsigned char c = b(i + k);
        // Byte k is not part of the bad sequence, so it is left to be read afresh: E2 82 41 gives
        // -2, and the 41 survives as "A".
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return -k;
    }
    return 1 + need;
}

}  // namespace

std::size_t first_non_ascii(std::string_view s, std::size_t from) {
    // Sixteen bytes a time while every one has its top bit clear, which is how most text looks.
    constexpr std::uint64_t kTopBits = 0x8080808080808080ULL;
    std::size_t i = from;
    for (; i + 16 <= s.size(); i += 16) {
        std::uint64_t a, b;
        // Copying avoids any alignment requirement, and byte order does not matter because the
        // mask is the same for all bytes.
        std::memcpy(&a, s.data() + i, 8);
        std::memcpy(&b, s.data() + i + 8, 8);
        // This only tells that one of the sixteen bytes is non-ASCII; the loop below finds which.
        if (((a | b) & kTopBits) != 0) break;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return i;
    return std::string_view::npos;
}

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            i = first_non_ascii(s, i + 1);
            if (i == std::string_view::npos) return true;
            continue;
        }
        std::size_t len;
        unsigned cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Lead bytes alone do not exclude these: E0 80 80 decodes to 0, far below the 0x800 where
        // three-byte forms begin. Overlong two-byte forms are already out, since leads start at
        // C2.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::size_t floor_char_boundary(std::string_view s, std::size_t max_bytes) {
    if (max_bytes >= s.size()) return s.size();
    // s[i] is the first byte to be left out. If it continues a character, the cut moves back to
    // that character's lead: C3 A4 cut at 1 gives 0.
    std::size_t i = max_bytes;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

// Counts the bytes that start a character, which equals the number of code points when the text is
// valid.
std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        const int n = sequence_at(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            // The UTF-8 form of U+FFFD, written once for each ill-formed piece. sequence_at never
            // returns 0, so the loop always advances.
            out.append("\xEF\xBF\xBD");
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

std::size_t incomplete_utf8_tail(std::string_view bytes) {
    // A sequence is at most four bytes, so only the last three can start an unfinished one.
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(bytes[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back for its lead
        std::size_t want = 0;
        if (c >= 0xC0 && c <= 0xDF) want = 2;
        else if (c >= 0xE0 && c <= 0xEF) want = 3;
        else if (c >= 0xF0 && c <= 0xF7) want = 4;
        // For a tail of E2 82 the lead is found at back = 2 and wants 3 bytes, so 2 are reported
        // as unfinished. A complete sequence gives 0.
        return want > back ? back : 0;
    }
    return 0;
}

}  // namespace tavlen::core
