#include "core/json_text.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tavlen::core {
namespace {

// Length of the well-formed UTF-8 sequence at s[i] (RFC 3629: no overlongs, no surrogates, nothing above
// U+10FFFF), or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    const std::size_t left = s.size() - i;
    const auto cont = [&](std::size_t k) { return (b(i + k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
        if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
        if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// Whether none of the 8 bytes at p needs a look of its own: all are ASCII, none is a control
// character, a quote or a backslash. Most text is such runs, so they are passed over a word at a time.
bool plain_word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t below_space = (w - 0x20 * ones) & ~w & highs;
    return ((w & highs) | below_space | has_zero(w ^ ('"' * ones)) | has_zero(w ^ ('\\' * ones))) == 0;
}

}  // namespace

bool JsonText::string_if_utf8(std::string_view s) {
    const std::size_t at = out_.size();
    const bool was_valid = valid_;
    valid_ = true;
    string(s);
    if (valid_) {
        valid_ = was_valid;
        return true;
    }
    out_.resize(at);
    valid_ = was_valid;
    return false;
}

JsonText& JsonText::string(std::string_view s) {
    out_.push_back('"');
    std::size_t run = 0;  // start of the pending run of bytes copied as they are
    std::size_t i = 0;
    const auto flush = [&] { out_.append(s.data() + run, i - run); };
    while (i < s.size()) {
        if (s.size() - i >= 8 && plain_word(s.data() + i)) {
            i += 8;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence(s, i);
            if (n != 0) {
                i += n;
                continue;
            }
            flush();
            out_.append("\xEF\xBF\xBD");
            valid_ = false;
            run = ++i;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        flush();
        switch (c) {
            case '"': out_.append("\\\""); break;
            case '\\': out_.append("\\\\"); break;
            case '\b': out_.append("\\b"); break;
            case '\f': out_.append("\\f"); break;
            case '\n': out_.append("\\n"); break;
            case '\r': out_.append("\\r"); break;
            case '\t': out_.append("\\t"); break;
            default: fmt::format_to(std::back_inserter(out_), "\\u{:04x}", c); break;
        }
        run = ++i;
    }
    flush();
    out_.push_back('"');
    return *this;
}

JsonText& JsonText::number(std::uint64_t n) {
    fmt::format_to(std::back_inserter(out_), "{}", n);
    return *this;
}

JsonText& JsonText::number(std::int64_t n) {
    fmt::format_to(std::back_inserter(out_), "{}", n);
    return *this;
}

std::uint64_t utf16_length(std::string_view utf8) {
    std::uint64_t units = 0;
    for (const char ch : utf8) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c & 0xC0) == 0x80) continue;
        units += (c >= 0xF0) ? 2 : 1;
    }
    return units;
}

}  // namespace tavlen::core
