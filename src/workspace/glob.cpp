/*
 * Turns glob patterns into RE2 regular expressions and matches whole strings against them, in one
 * of two dialects: gitignore rules, read byte by byte, and search globs, read as UTF-8.
 * glob_to_regex scans the glob from left to right and builds the pattern text; at a '[' it hands
 * over to the class parser of the dialect, which appends its part and returns the index to go on
 * from. GlobMatcher::compile then picks the RE2 encoding that fits the dialect. A malformed glob
 * comes back as a GlobError, and the half-built text is dropped.
 */
#include "workspace/glob.hpp"

#include <re2/re2.h>

#include <bitset>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavlen::workspace {
namespace {

constexpr std::string_view kUnclosedClass = "unclosed character class; missing ']'";

// These bytes have no special meaning in a regex, so regex_literal can leave them as they are. The
// ranges are spelled out to stay independent of the locale.
bool is_word_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// One code point, written so that RE2 reads it the same in either encoding mode for ASCII, and as the
// code point (UTF-8 mode) or the byte (Latin-1 mode) above it.
void append_code_point(std::string& out, std::uint32_t cp) { out += fmt::format("\\x{{{:x}}}", cp); }

// Decodes the UTF-8 character at text[i]; a byte that starts no valid sequence is taken alone.
std::pair<std::uint32_t, std::size_t> decode_utf8(std::string_view text, std::size_t i) {
    auto b = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the length; a continuation byte or one from 0xf8 up
    // gives 0 and is returned as itself.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (len <= 1 || i + len > text.size()) return {b, 1};
    // Keeps the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three, 0x07 for four.
    // For 0xc3 0xa9 that is 3, and the loop makes it (3 << 6) | 0x29 = 0xe9.
    std::uint32_t cp = b & (0xff >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xc0) != 0x80) return {b, 1};
        cp = (cp << 6) | (c & 0x3f);
    }
    return {cp, len};
}

// The reverse of decode_utf8, used to show the ends of a reversed range in an error message.
std::string code_point_text(std::uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xc0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xe0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        s += static_cast<char>(0xf0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return s;
}

// git's own (locale-free, ASCII-only) character classes.
bool add_posix_class(std::string_view name, std::bitset<256>& set) {
    // Both ends are included. Bits are only added, so several classes in one bracket form a union.
    auto add = [&](int lo, int hi) {
        for (int c = lo; c <= hi; ++c) set.set(c);
    };
    if (name == "alnum") {
        add('0', '9'), add('A', 'Z'), add('a', 'z');
    } else if (name == "alpha") {
        add('A', 'Z'), add('a', 'z');
    } else if (name == "blank") {
        add(' ', ' '), add('\t', '\t');
    } else if (name == "cntrl") {
        add(0x00, 0x1f), add(0x7f, 0x7f);
    } else if (name == "digit") {
        add('0', '9');
    } else if (name == "graph") {
        add(0x21, 0x7e);
    } else if (name == "lower") {
        add('a', 'z');
    } else if (name == "print") {
        add(0x20, 0x7e);
    } else if (name == "punct") {
        add(0x21, 0x2f), add(0x3a, 0x40), add(0x5b, 0x60), add(0x7b, 0x7e);
    } else if (name == "space") {
        // Narrower than C's isspace: vertical tab and form feed are left out.
        add(' ', ' '), add('\t', '\t'), add('\n', '\n'), add('\r', '\r');
    } else if (name == "upper") {
        add('A', 'Z');
    } else if (name == "xdigit") {
        add('0', '9'), add('A', 'F'), add('a', 'f');
    } else {
        return false;
    }
    return true;
}

// A gitignore class of bytes starting at glob[i] == '['; appends it and returns the index after ']'.
// Like git, a class never matches "/", a reversed range adds nothing and '[' opens a POSIX class only
// when ":]" closes it.
std::expected<std::size_t, GlobError> ignore_class(std::string_view glob, std::size_t i, std::string& out) {
    const std::size_t n = glob.size();
    std::size_t j = i + 1;
    bool negated = j < n && (glob[j] == '!' || glob[j] == '^');
    if (negated) ++j;
    std::bitset<256> set;
    int prev = -1;  // the last single byte, which may start a range
    for (bool first = true;; first = false) {
        if (j >= n) return std::unexpected(GlobError{std::string(kUnclosedClass)});
        auto c = static_cast<unsigned char>(glob[j]);
        // A ']' in first place is a member, not the end: "[]a]" matches ']' or 'a'.
        if (!first && c == ']') break;
        if (c == '\\') {
            if (++j >= n) return std::unexpected(GlobError{std::string(kUnclosedClass)});
            c = static_cast<unsigned char>(glob[j]);
            // An escaped byte is taken literally, even ']' or '-', and may still start a range.
            set.set(c), prev = c, ++j;
        } else if (c == '-' && prev >= 0 && j + 1 < n && glob[j + 1] != ']') {
            ++j;
            auto hi = static_cast<unsigned char>(glob[j]);
            if (hi == '\\') {
                if (++j >= n) return std::unexpected(GlobError{std::string(kUnclosedClass)});
                hi = static_cast<unsigned char>(glob[j]);
            }
            // The start was already added when it was read alone, so "[z-a]" still matches 'z'.
            // The counter is an int because an unsigned char would never get past an end of 0xff.
            for (int b = prev; b <= hi; ++b) set.set(b);
            // A range's end cannot start another: in "[a-c-e]" the second '-' is a plain member,
            // next to a, b, c and e.
            prev = -1, ++j;
        } else if (c == '[' && j + 1 < n && glob[j + 1] == ':') {
            std::size_t close = glob.find(']', j + 2);
            if (close == std::string_view::npos) return std::unexpected(GlobError{std::string(kUnclosedClass)});
            // In "[[:]" the only ':' would otherwise serve as opener and closer at once, and the
            // length of the name below would wrap around. For "[[:digit:]]" j is 1 and close is 9,
            // which gives the five bytes "digit".
            if (close < j + 3 || glob[close - 1] != ':') {
                set.set('['), prev = '[', ++j;  // no ":]": an ordinary '['
                continue;
            }
            std::string_view name = glob.substr(j + 2, close - 1 - (j + 2));
            if (!add_posix_class(name, set)) return std::unexpected(GlobError{"invalid character class name"});
            prev = -1, j = close + 1;
        } else {
            set.set(c), prev = c, ++j;
        }
    }
    if (negated) set.flip();
    // Has to come after the flip, which would put '/' back into a class such as "[!a]".
    set.reset('/');
    if (set.none()) {
        // Reached by "[/]", for example. RE2 has no empty class, so this excludes every Latin-1
        // character and matches nothing.
        out += "[^\\x00-\\xff]";
    } else {
        out += '[';
        for (int b = 0; b < 256;) {
            if (!set.test(b)) {
                ++b;
                continue;
            }
            int e = b;
            while (e + 1 < 256 && set.test(e + 1)) ++e;
            // Each run of set bits becomes one range: a, b, c and x are written as
            // \x{61}-\x{63}\x{78}.
            append_code_point(out, b);
            if (e > b) out += '-', append_code_point(out, e);
            b = e + 1;
        }
        out += ']';
    }
    return j + 1;
}

// A search class of UTF-8 characters starting at glob[i] == '['; appends it, returns the index after ']'.
std::expected<std::size_t, GlobError> search_class(std::string_view glob, std::size_t i, std::string& out) {
    const std::size_t n = glob.size();
    std::size_t j = i + 1;
    // Negation is left to the regex here, and '/' gets no special treatment, so a negated search
    // class can match it.
    bool negated = j < n && (glob[j] == '!' || glob[j] == '^');
    if (negated) ++j;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    // Reads one character, escaped or not, and moves k past all its bytes, so a multi-byte
    // character can be either end of a range.
    auto next_char = [&](std::size_t& k) -> std::expected<std::uint32_t, GlobError> {
        if (k >= n) return std::unexpected(GlobError{std::string(kUnclosedClass)});
        if (glob[k] == '\\') {
            if (++k >= n) return std::unexpected(GlobError{std::string(kUnclosedClass)});
        }
        auto [cp, len] = decode_utf8(glob, k);
        k += len;
        return cp;
    };
    for (bool first = true;; first = false) {
        if (j >= n) return std::unexpected(GlobError{std::string(kUnclosedClass)});
        if (!first && glob[j] == ']') break;
        auto lo = next_char(j);
        if (!lo) return std::unexpected(lo.error());
        // A '-' right before ']' is not a range; the next pass reads it as a member of its own.
        if (j + 1 < n && glob[j] == '-' && glob[j + 1] != ']') {
            ++j;
            auto hi = next_char(j);
            if (!hi) return std::unexpected(hi.error());
            if (*lo > *hi)
                return std::unexpected(
                    GlobError{fmt::format("invalid range; '{}' > '{}'", code_point_text(*lo), code_point_text(*hi))});
            ranges.emplace_back(*lo, *hi);
        } else {
            ranges.emplace_back(*lo, *lo);
        }
    }
    // The loop cannot end without at least one range, so no empty class is written. Members are
    // written as escapes, so a ']' or '^' among them cannot be taken for syntax.
    out += negated ? "[^" : "[";
    for (auto [lo, hi] : ranges) {
        append_code_point(out, lo);
        if (hi > lo) out += '-', append_code_point(out, hi);
    }
    out += ']';
    return j + 1;
}

}  // namespace

// Punctuation becomes a hex escape, "." for instance \x{2e}, so no list of regex metacharacters
// has to be kept.
std::string regex_literal(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        // Bytes above ASCII stay raw: part of a UTF-8 character in UTF-8 mode, one character in Latin-1.
        if (is_word_byte(c) || c >= 0x80)
            out += ch;
        else
            append_code_point(out, c);
    }
    return out;
}

std::expected<std::string, GlobError> glob_to_regex(std::string_view glob, GlobDialect dialect,
                                                    std::size_t match_start) {
    const bool search = dialect == GlobDialect::Search;
    const std::size_t n = glob.size();
    std::string out;
    bool in_braces = false;
    std::size_t i = 0;
    while (i < n) {
        const char c = glob[i];
        if (c == '\\') {
            if (i + 1 >= n) return std::unexpected(GlobError{"dangling '\\'"});
            // Taking one byte is enough for a multi-byte character too: its other bytes follow raw
            // through the last branch and join up again.
            out += regex_literal(glob.substr(i + 1, 1));
            i += 2;
        } else if (c == '?') {
            out += search ? "." : "[^/]";
            ++i;
        } else if (c == '*') {
            std::size_t j = i;
            while (j < n && glob[j] == '*') ++j;
            const std::size_t stars = j - i;
            // The start of the glob and match_start both count as following a '/', so a "**" there
            // is at the start of a component.
            const char before = i > 0 && i != match_start ? glob[i - 1] : '/';
            const char after = j < n ? glob[j] : '\0';
            const bool component_start = before == '/' || (search && in_braces && (before == ',' || before == '{'));
            const bool at_end = j == n || (search && in_braces && (after == ',' || after == '}'));
            if (stars == 1) {
                out += search ? ".*" : "[^/]*";
            } else if (search && (stars > 2 || !component_start || !(at_end || after == '/'))) {
                return std::unexpected(GlobError{"invalid use of **; must be one path component"});
            } else if (!component_start) {
                out += "[^/]*";  // git: "**" inside a name is a plain "*"
            } else if (after == '/') {
                out += "(?:.*/)?";  // any number of whole folders, none included
                ++j;
            } else if (at_end || (after == '\\' && j + 1 < n && glob[j + 1] == '/')) {
                out += ".*";
            } else {
                out += "[^/]*";
            }
            i = j;
        } else if (c == '[') {
            auto next = search ? search_class(glob, i, out) : ignore_class(glob, i, out);
            if (!next) return std::unexpected(next.error());
            i = *next;
        } else if (search && c == '{') {
            // A single flag tracks the group, which is enough because groups do not nest.
            // "*.{c,h}" becomes .*\x{2e}(?:c|h).
            if (in_braces) return std::unexpected(GlobError{"nested alternate groups are not allowed"});
            in_braces = true;
            out += "(?:";
            ++i;
        } else if (search && c == '}') {
            if (!in_braces)
                return std::unexpected(
                    GlobError{"unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"});
            in_braces = false;
            out += ')';
            ++i;
        } else if (search && c == ',' && in_braces) {
            out += '|';
            ++i;
        } else {
            // In the gitignore dialect braces and commas end up here as well and stand for
            // themselves.
            out += regex_literal(glob.substr(i, 1));
            ++i;
        }
    }
    if (in_braces)
        return std::unexpected(GlobError{"unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"});
    return out;
}

std::expected<GlobMatcher, GlobError> GlobMatcher::compile(std::string_view glob, GlobDialect dialect,
                                                           std::size_t match_start) {
    auto pattern = glob_to_regex(glob, dialect, match_start);
    if (!pattern) return std::unexpected(pattern.error());
    RE2::Options options;
    // Latin-1 makes each byte one character, so gitignore rules also match names that are not
    // valid UTF-8, and a '?' takes one byte.
    options.set_encoding(dialect == GlobDialect::Search ? RE2::Options::EncodingUTF8
                                                        : RE2::Options::EncodingLatin1);
    // Lets "." match a newline, which a file name may contain.
    options.set_dot_nl(true);
    options.set_never_capture(true);
    options.set_log_errors(false);
    auto re = std::make_shared<const RE2>(*pattern, options);
    // RE2 has the last word: a search glob with invalid UTF-8, whose bytes pass through raw, is
    // refused here.
    if (!re->ok()) return std::unexpected(GlobError{re->error()});
    return GlobMatcher(std::move(re));
}

bool GlobMatcher::matches(std::string_view text) const {
    // FullMatch anchors at both ends, which is why the pattern carries no anchors. Passing the
    // size means the text needs no terminating null.
    return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

}  // namespace tavlen::workspace
