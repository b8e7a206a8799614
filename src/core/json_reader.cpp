/*
 * Turns JSON text or nlohmann trees into Value trees, and those into typed fields, nlohmann trees
 * or error messages. Text goes through a Parser, which recurses value by value, records line and
 * column around each value and stops at its first error. The read_ functions then take a Value
 * apart, and read_record hands the parts of an object or array to its fields' read callbacks. Both
 * ways of building a tree share one depth limit and file non-negative integers under
 * Kind::Unsigned, so the readers can take Kind::Signed to mean a negative number.
 */
#include "core/json_reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/display_text.hpp"
#include "core/utf8.hpp"

namespace tavlen::core::json {

namespace {

// The most arrays and objects that may sit inside each other: the 128th is read and the 129th
// refused. Raising it deepens the recursion of the parser and of the functions that walk a
// finished tree.
constexpr int kMaxDepth = 128;

// Reads the text in one pass and keeps positions the way a streaming reader would report them:
// "here" is just after the last byte consumed, "peek" just after the next byte.
class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    ReadResult<void> document(Value& v) {
        if (!value(v)) return std::unexpected(std::move(error_));
        skip_space();
        if (i_ < s_.size()) {
            fail_peek("trailing characters");
            return std::unexpected(std::move(error_));
        }
        return {};
    }

private:
    // The index is one past the byte meant, so index 3 on the first line is column 3, its third
    // byte. Columns count bytes, not characters: an `é` in UTF-8 moves the column by two.
    Position at(std::size_t index) const {
        return {line_, static_cast<std::uint32_t>(index - line_start_)};
    }
    Position here() const { return at(i_); }
    // The min keeps the column on the last byte when the text has ended and there is no next byte
    // to point at.
    Position peek_position() const { return at(std::min(s_.size(), i_ + 1)); }
    // The steps below answer false on a failure and leave it in error_: a ReadResult returned by every
    // step costs a destructor call for each value read.
    bool fail(std::string m) {
        // For a byte at fault that is already consumed; fail_peek is for one that is not, so both
        // name its own column. `nulx` fails here at column 4, and `[1 2]` fails there at column 4.
        error_ = {std::move(m), here()};
        return false;
    }
    bool fail_peek(std::string m) {
        error_ = {std::move(m), peek_position()};
        return false;
    }

    bool at_end() const { return i_ >= s_.size(); }
    // Has no bounds check: a caller must have ruled out at_end() first.
    char peek() const { return s_[i_]; }

    void skip_space() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '\n') {
                ++i_;
                // Lines are counted nowhere else. That is enough because string refuses a raw line
                // break, so in accepted text line breaks occur only as space between tokens.
                // line_start_ is taken after the step past the break, which makes the next byte
                // column 1.
                ++line_;
                line_start_ = i_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++i_;
            } else {
                break;
            }
        }
    }

    // Skips leading space before it records out.before, and sets out.after only on success.
    // Trailing space is left to the caller. Nested values come back here through array and object.
    bool value(Value& out) {
        skip_space();
        out.before = here();
        if (at_end()) return fail_peek("EOF while parsing a value");
        // A tree read before may be read into again: what this value's kind does not set is cleared,
        // keeping the room its string and containers hold.
        const char first = peek();
        out.boolean = false;
        out.unsigned_value = 0;
        out.signed_value = 0;
        out.float_value = 0;
        // The kind being read is left uncleared because its own reader overwrites the old content
        // and drops the surplus, so strings and containers nested inside can be reused too.
        if (first != '"') out.string.clear();
        if (first != '[') out.items.clear();
        if (first != '{') out.members.clear();
        bool r = false;
        switch (first) {
            case 'n':
                r = literal("null");
                out.kind = Kind::Null;
                break;
            case 't':
                r = literal("true");
                out.kind = Kind::Bool;
                out.boolean = true;
                break;
            case 'f':
                r = literal("false");
                out.kind = Kind::Bool;
                break;
            case '"':
                ++i_;
                out.kind = Kind::String;
                r = string(out.string);
                break;
            case '[':
                r = array(out);
                break;
            case '{':
                r = object(out);
                break;
            default:
                // Any other first byte is refused unconsumed: `+1`, `.5` and `NaN` all end in
                // "expected value" at column 1.
                if (first == '-' || (first >= '0' && first <= '9')) {
                    r = number(out);
                } else {
                    return fail_peek("expected value");
                }
        }
        if (!r) return false;
        out.after = here();
        return true;
    }

    // The switch in value has matched the first byte, so comparing starts at k = 1. What follows
    // the word is the caller's concern: `nullx` reads as null and then fails in document as
    // trailing characters.
    bool literal(std::string_view word) {
        ++i_;
        for (std::size_t k = 1; k < word.size(); ++k) {
            if (at_end()) return fail("EOF while parsing a value");
            const char c = s_[i_++];
            if (c != word[k]) return fail("expected ident");
        }
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Walks the grammar by hand first, because from_chars would also accept forms JSON forbids.
    // Then it picks the kind: integers that fit 64 bits stay exact, and the rest become doubles.
    // `1.0` and `1e2` are Float although their values are whole.
    bool number(Value& out) {
        const std::size_t start = i_;
        const bool negative = peek() == '-';
        if (negative) ++i_;
        if (at_end()) return fail("EOF while parsing a value");
        const char first = s_[i_++];
        if (first == '0') {
            // A leading zero must be the whole integer part, so `01` fails at its second digit
            // while `0.1` and `0e1` go on.
            if (!at_end() && digit(peek())) return fail_peek("invalid number");
        } else if (digit(first)) {
            while (!at_end() && digit(peek())) ++i_;
        } else {
            return fail("invalid number");
        }
        const std::size_t int_end = i_;
        bool fraction = false;
        bool exponent = false;
        if (!at_end() && peek() == '.') {
            fraction = true;
            ++i_;
            if (at_end()) return fail_peek("EOF while parsing a value");
            if (!digit(peek())) return fail_peek("invalid number");
            while (!at_end() && digit(peek())) ++i_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            exponent = true;
            ++i_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
            if (at_end()) return fail("EOF while parsing a value");
            // The exponent needs at least one digit: `1e` fails as EOF, `1ex` as an invalid
            // number.
            if (!digit(s_[i_++])) return fail("invalid number");
            while (!at_end() && digit(peek())) ++i_;
        }
        const std::string_view text = s_.substr(start, i_ - start);
        if (!fraction && !exponent) {
            const std::string_view digits = s_.substr(start + (negative ? 1 : 0), int_end - start - (negative ? 1 : 0));
            std::uint64_t magnitude = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
            // 18446744073709551615 is the largest magnitude that fits. One more makes from_chars
            // report an error, and the number is read again below as a double.
            if (ec == std::errc()) {
                if (!negative) {
                    out.kind = Kind::Unsigned;
                    out.unsigned_value = magnitude;
                    return true;
                }
                // The negative range reaches one further than the positive one. A magnitude of
                // exactly 2^63 is mapped straight to the minimum, because as a positive int64 it
                // would not fit and so could not be negated.
                constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
                if (magnitude != 0 && magnitude <= kMinMagnitude) {
                    out.kind = Kind::Signed;
                    out.signed_value = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                                   : -static_cast<std::int64_t>(magnitude);
                    return true;
                }
            }
            // -0 and integers beyond 64 bits read as floating point, like any other number.
        }
        // Converts the whole text, sign included, since magnitude is not usable after an overflow
        // and knows nothing of a fraction or exponent.
        double d = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
        if (ec == std::errc::result_out_of_range) {
            // Too small to represent reads as zero; too large is refused.
            const auto e = text.find_first_of("eE");
            if (e == std::string_view::npos || text.substr(e + 1, 1) != "-")
                return fail("number out of range");
            d = negative ? -0.0 : 0.0;
        } else if (ec != std::errc() || p != text.data() + text.size()) {
            return fail("invalid number");
        }
        out.kind = Kind::Float;
        out.float_value = d;
        return true;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Takes exactly four digits of either case: `00e9` gives 0xE9. A quote among the four is an
    // invalid escape, not the end of the string.
    bool hex4(std::uint32_t& v) {
        v = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) return fail("EOF while parsing a string");
            const int h = hex(s_[i_++]);
            if (h < 0) return fail("invalid escape");
            v = v * 16 + static_cast<std::uint32_t>(h);
        }
        return true;
    }

    // Expects a real character: at most 0x10FFFF and not a surrogate, which string has ruled out.
    // The first byte tells the length and each later byte carries six bits: 0xE9 becomes C3 A9,
    // and 0x20AC becomes E2 82 AC.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // kOnes times a byte repeats it in all eight positions. An xor with that leaves a zero byte
    // exactly where the word holds the byte sought.
    static constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    static constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    // Whether a byte of w is zero; may also answer yes for a byte above a zero one, never no wrongly.
    static constexpr std::uint64_t has_zero(std::uint64_t w) { return (w - kOnes) & ~w & kHighBits; }
    // The high bit of each of the eight bytes that may be a quote, a backslash or a control character.
    // A byte is marked wrongly only above a rightly marked one (the borrow runs upwards), so the lowest
    // mark is exact.
    static constexpr std::uint64_t run_ends(std::uint64_t w) {
        // Subtracting 0x20 sets the high bit of a byte below it: 0x0A gives 0xEA. Bytes that had
        // the high bit already are masked out by ~w, so 0xC3, which gives 0xA3, is not taken for a
        // control character.
        const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighBits;
        return below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'));
    }

    // After the opening quote; consumes the closing one.
    bool string(std::string& out) {
        out.clear();
        // Escapes always give whole characters, so only text with a raw byte above ASCII needs the check.
        unsigned char raw_high = 0;
        const char* const data = s_.data();
        const std::size_t size = s_.size();
        // Each round copies one run of plain bytes in a single append, then deals with the byte
        // that ended it: the closing quote, an escape or an error.
        for (;;) {
            const std::size_t run = i_;
            // Eight bytes at a time; the lowest mark (bytes are in memory order on a little-endian
            // machine) is the byte that ends the run. The last few bytes of the text go one by one.
            while (i_ + 8 <= size) {
                std::uint64_t w;
                std::memcpy(&w, data + i_, 8);
                if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
                const std::uint64_t ends = run_ends(w);
                if (ends != 0) {
                    const int bit = std::countr_zero(ends);  // the high bit of the ending byte
                    // For `abc"defg` the quote at index 3 gives bit 31. The mask then covers 24
                    // bits, the three bytes ahead of the quote, and i_ advances by 31 / 8 = 3.
                    // Bytes from the quote on must stay out of raw_high because they are outside
                    // this run.
                    const std::uint64_t before = (std::uint64_t{1} << (bit - 7)) - 1;
                    raw_high |= static_cast<unsigned char>((w & before & kHighBits) != 0 ? 0x80 : 0);
                    i_ += static_cast<std::size_t>(bit / 8);
                    break;
                }
                raw_high |= static_cast<unsigned char>((w & kHighBits) != 0 ? 0x80 : 0);
                i_ += 8;
            }
            // When the loop above stopped at an ending byte, this one stops on it at once without
            // advancing.
            while (i_ < size) {
                const auto c = static_cast<unsigned char>(data[i_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                raw_high |= c;
                ++i_;
            }
            out.append(data + run, i_ - run);
            if (at_end()) return fail("EOF while parsing a string");
            const char c = s_[i_++];
            if (c == '"') break;
            // This refuses raw tabs and line breaks as well; in a string they must be written as
            // escapes.
            if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (at_end()) return fail("EOF while parsing a string");
            const char e = s_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t code = 0;
                    if (!hex4(code)) return false;
                    // A trailing surrogate cannot come first. Refusing it here leaves only leading
                    // ones for the next branch.
                    if (code >= 0xDC00 && code <= 0xDFFF) return fail("invalid unicode code point");
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        if (s_.substr(i_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
                        i_ += 2;
                        std::uint32_t low = 0;
                        if (!hex4(low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF)
                            return fail("lone leading surrogate in hex escape");
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, code);
                    break;
                }
                default:
                    return fail("invalid escape");
            }
        }
        // Checking the result checks every raw byte with the characters the escapes gave around them.
        if ((raw_high & 0x80) != 0 && !is_valid_utf8(out)) return fail("invalid unicode code point");
        return true;
    }

    // Checks before it consumes the bracket, so the error points at the bracket: in a row of `[`
    // the 129th fails at column 129. A failure leaves depth_ raised, which is harmless as parsing
    // ends there; every successful end of array and object lowers it again.
    bool enter() {
        if (++depth_ > kMaxDepth) return fail_peek("recursion limit exceeded");
        ++i_;
        return true;
    }

    bool array(Value& out) {
        out.kind = Kind::Array;
        if (!enter()) return false;
        skip_space();
        // Counts the items of this text alone. Until the closing bracket is reached, out.items may
        // be longer with items of an earlier text, so its size must not be used as the count.
        std::size_t count = 0;
        if (!at_end() && peek() == ']') {
            ++i_;
            --depth_;
            // Needed here because value does not clear items when it sees `[`; without it, `[]`
            // would keep the items of an earlier text.
            out.items.clear();
            return true;
        }
        for (;;) {
            // Items an earlier text left are read into again.
            if (count == out.items.size()) out.items.emplace_back();
            if (!value(out.items[count++])) return false;
            skip_space();
            if (at_end()) return fail_peek("EOF while parsing a list");
            if (peek() == ',') {
                ++i_;
                // Looks past the comma so that `[1,]` is reported as a trailing comma; otherwise
                // value would meet the bracket and say "expected value".
                skip_space();
                if (!at_end() && peek() == ']') return fail_peek("trailing comma");
                continue;
            }
            if (peek() == ']') {
                ++i_;
                --depth_;
                // Cuts off what is left of an earlier text: if the tree held five items, reading
                // `[1,2]` overwrites two and erases three.
                out.items.erase(out.items.begin() + static_cast<std::ptrdiff_t>(count), out.items.end());
                return true;
            }
            return fail_peek("expected `,` or `]`");
        }
    }

    // Keeps members in the order of the text and repeated keys as separate members. Whether a
    // repeat is an error or the last one wins is settled later, by first_duplicate, find or the
    // conversion to nlohmann.
    bool object(Value& out) {
        out.kind = Kind::Object;
        if (!enter()) return false;
        skip_space();
        std::size_t count = 0;
        if (!at_end() && peek() == '}') {
            ++i_;
            --depth_;
            out.members.clear();
            return true;
        }
        for (;;) {
            // Space is already skipped when a round begins, both after the opening brace and after
            // a comma, so the next byte must open a key.
            if (at_end()) return fail_peek("EOF while parsing an object");
            if (peek() != '"') return fail_peek("key must be a string");
            ++i_;
            // Read in place: only this call adds to out.members, so the reference holds while the value
            // (whose own members and items go to vectors of their own) is read. Members an earlier text
            // left are read into again.
            if (out.members.capacity() == 0) out.members.reserve(4);
            if (count == out.members.size()) out.members.emplace_back();
            Member& m = out.members[count++];
            if (!string(m.key)) return false;
            skip_space();
            // Taken after the space behind the key, so in `{"a" : 1}` it is column 5. Errors about
            // the key itself, such as an unknown or duplicate field, point here.
            m.after_key = here();
            if (at_end()) return fail_peek("EOF while parsing an object");
            if (peek() != ':') return fail_peek("expected `:`");
            ++i_;
            if (!value(m.value)) return false;
            skip_space();
            if (at_end()) return fail_peek("EOF while parsing an object");
            if (peek() == ',') {
                ++i_;
                skip_space();
                if (!at_end() && peek() == '}') return fail_peek("trailing comma");
                continue;
            }
            if (peek() == '}') {
                ++i_;
                --depth_;
                out.members.erase(out.members.begin() + static_cast<std::ptrdiff_t>(count), out.members.end());
                return true;
            }
            return fail_peek("expected `,` or `}`");
        }
    }

    // A view, not a copy: the text must outlive the parser. Keys and strings are copied into the
    // tree, so a finished tree no longer needs the text.
    std::string_view s_;
    ReadError error_;
    std::size_t i_ = 0;
    std::uint32_t line_ = 1;
    // The index of the current line's first byte. Columns are worked out from it when a position
    // is asked for, so advancing i_ costs nothing extra.
    std::size_t line_start_ = 0;
    int depth_ = 0;
};

// Counts its depth like the parser does, so a value nested deeper than any text may be fails here
// instead of running the stack out, and every Value tree stays at most kMaxDepth deep.
template <typename J>
ReadResult<void> value_from(const J& j, Value& v, int depth) {
    // Expects a newly made v: null leaves it as it is, and objects and binary values append to its
    // containers. No positions are set, as a tree built from nlohmann has no text behind it.
    switch (j.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            break;
        case nlohmann::json::value_t::boolean:
            v.kind = Kind::Bool;
            v.boolean = j.template get<bool>();
            break;
        case nlohmann::json::value_t::number_unsigned:
            v.kind = Kind::Unsigned;
            v.unsigned_value = j.template get<std::uint64_t>();
            break;
        case nlohmann::json::value_t::number_integer: {
            const auto n = j.template get<std::int64_t>();
            // nlohmann may hold a non-negative number as a signed integer. Filing it as Unsigned,
            // as the parser does, keeps Kind::Signed for negative numbers, which read_unsigned
            // depends on.
            if (n >= 0) {
                v.kind = Kind::Unsigned;
                v.unsigned_value = static_cast<std::uint64_t>(n);
            } else {
                v.kind = Kind::Signed;
                v.signed_value = n;
            }
            break;
        }
        case nlohmann::json::value_t::number_float:
            v.kind = Kind::Float;
            v.float_value = j.template get<double>();
            break;
        case nlohmann::json::value_t::string:
            v.kind = Kind::String;
            v.string = j.template get<std::string>();
            break;
        case nlohmann::json::value_t::array:
            // depth is the number of containers around this one. The 128th nested array arrives
            // with depth 127 and passes, and the next arrives with 128 and is refused, the same
            // limit as in enter.
            if (depth >= kMaxDepth) return std::unexpected(ReadError{"recursion limit exceeded", {}});
            v.kind = Kind::Array;
            // Sized before the recursion, so the reference to each item stays valid while it is
            // filled.
            v.items.resize(j.size());
            for (std::size_t k = 0; k < j.size(); ++k)
                if (auto r = value_from(j[k], v.items[k], depth + 1); !r) return r;
            break;
        case nlohmann::json::value_t::object:
            if (depth >= kMaxDepth) return std::unexpected(ReadError{"recursion limit exceeded", {}});
            v.kind = Kind::Object;
            for (auto it = j.begin(); it != j.end(); ++it) {
                v.members.push_back(Member{it.key(), {}, {}});
                if (auto r = value_from(it.value(), v.members.back().value, depth + 1); !r) return r;
            }
            // Sorts by key whatever order the source had, so an ordered_json loses its insertion
            // order here, whereas parse keeps the order of the text.
            std::stable_sort(v.members.begin(), v.members.end(),
                             [](const Member& a, const Member& b) { return a.key < b.key; });
            break;
        case nlohmann::json::value_t::binary:
            // Never made by a JSON text; read as the array of its bytes.
            if (depth >= kMaxDepth) return std::unexpected(ReadError{"recursion limit exceeded", {}});
            v.kind = Kind::Array;
            for (auto byte : j.get_binary()) {
                Value b;
                b.kind = Kind::Unsigned;
                b.unsigned_value = byte;
                v.items.push_back(std::move(b));
            }
            break;
    }
    return {};
}

// Supplies the fresh Value and the starting depth of 0 that the recursive overload needs.
template <typename J>
ReadResult<Value> value_from(const J& j) {
    Value v;
    if (auto r = value_from(j, v, 0); !r) return std::unexpected(std::move(r.error()));
    return v;
}

// Recursion over a Value tree is bounded by the tree's depth, which parse and from_json keep within
// kMaxDepth.
ReadResult<void> first_duplicate(const Value& v) {
    // Compares a member's key with the earlier ones before entering its value, so the repeat
    // reported is the first met in reading order, at any depth. Scalars have nothing to check.
    if (v.kind == Kind::Array) {
        for (const auto& item : v.items)
            if (auto r = first_duplicate(item); !r) return r;
    } else if (v.kind == Kind::Object) {
        for (std::size_t k = 0; k < v.members.size(); ++k) {
            for (std::size_t e = 0; e < k; ++e) {
                if (v.members[e].key == v.members[k].key)
                    return std::unexpected(
                        ReadError{fmt::format("duplicate field `{}`", v.members[k].key), v.members[k].after_key});
            }
            if (auto r = first_duplicate(v.members[k].value); !r) return r;
        }
    }
    return {};
}

// The shortest text that reads back as d, laid out with a decimal point and without an exponent while
// the number has at most 16 digits before the point and no more than 5 zeros after it.
std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    // Given no precision, to_chars writes the shortest digits that read back as the same double.
    // Such a text is far shorter than 64 bytes, so ec needs no check.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp10 = 0;
    std::string_view exp_text = sci.substr(e + 1);
    // from_chars accepts a minus sign but no plus sign, and to_chars writes one, as in `1.5e+03`.
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
    const int length = static_cast<int>(digits.size());
    const int point = exp10 + 1;  // digits before the decimal point
    const int last = point - length;  // exponent of the last digit
    // 1500 is `1.5e+03`: digits 15, point 4 and last 2, so two zeros are added and the result is
    // 1500.0. 1.5 has point 1 and last -1, so the next branch splits the digits after the first.
    // 1e16 has point 17 and goes to the exponent form.
    if (last >= 0 && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(last), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        // Reached for a point from -4 to 0. 0.00001 has point -4 and gets four zeros before its
        // digit; 0.000001 has point -5 and is written as 1e-6.
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        // Puts one digit before the point and writes the exponent without a plus sign or padding,
        // as in 1.5e300. A single digit gets no decimal point: 1e-7.
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += fmt::format("e{}", point - 1);
    }
    return out;
}


}  // namespace

// Leaves the place out when the position is not known, as for errors on a tree made by from_json.
std::string ReadError::text() const {
    if (!position.known()) return message;
    return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

// Searches from the back so that the last of several equal keys wins, as it does in tree_of. The
// pointer leads into this Value's members and holds only while they are unchanged; null means the
// key is absent.
const Value* Value::find(std::string_view key) const {
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

ReadResult<Value> parse(std::string_view text) {
    Value v;
    if (auto r = Parser(text).document(v); !r) return std::unexpected(std::move(r.error()));
    return v;
}

// Reuses the storage of a tree read before. After a failure the tree is partly overwritten and may
// mix new values with old ones, so it should not be read, though it may be passed in again.
ReadResult<void> parse_into(std::string_view text, Value& tree) { return Parser(text).document(tree); }

ReadResult<Value> from_json(const nlohmann::json& v) { return value_from(v); }
ReadResult<Value> from_json(const nlohmann::ordered_json& v) { return value_from(v); }

// For callers that must not accept repeated keys, since parse lets them through.
ReadResult<void> refuse_duplicates(const Value& v) { return first_duplicate(v); }

namespace {

template <typename J>
J tree_of(const Value& v) {
    switch (v.kind) {
        case Kind::Null: return nullptr;
        case Kind::Bool: return v.boolean;
        case Kind::Unsigned: return v.unsigned_value;
        case Kind::Signed: return v.signed_value;
        case Kind::Float: return v.float_value;
        case Kind::String: return v.string;
        case Kind::Array: {
            auto out = J::array();
            for (const auto& item : v.items) out.push_back(tree_of<J>(item));
            return out;
        }
        case Kind::Object: {
            auto out = J::object();
            // Assignment by key merges repeated members, and the last value wins. An ordered_json
            // keeps the place of the first: `{"a":1,"b":2,"a":3}` becomes `{"a":3,"b":2}`.
            for (const auto& m : v.members) out[m.key] = tree_of<J>(m.value);
            return out;
        }
    }
    return nullptr;
}

}  // namespace

nlohmann::json to_json(const Value& v) { return tree_of<nlohmann::json>(v); }
nlohmann::ordered_json to_ordered_json(const Value& v) { return tree_of<nlohmann::ordered_json>(v); }

std::string compact_text(const Value& v) {
    // Strings of a Value are valid UTF-8, so writing cannot fail.
    return to_ordered_json(v).dump();
}

ReadResult<nlohmann::json> parse_json(std::string_view text, DuplicateKeys duplicates) {
    auto v = parse(text);
    if (!v) return std::unexpected(std::move(v.error()));
    // Has to come before to_json, which merges repeated keys and would leave nothing to detect.
    if (duplicates == DuplicateKeys::Refuse) {
        if (auto r = first_duplicate(*v); !r) return std::unexpected(std::move(r.error()));
    }
    return to_json(*v);
}

// Shows the content of scalars but only the kind of containers, so a message does not grow with a
// nested tree. Floats go through float_text, which lets a reader tell `5.0` from the integer `5`.
std::string unexpected_text(const Value& v) {
    switch (v.kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Unsigned: return fmt::format("integer `{}`", v.unsigned_value);
        case Kind::Signed: return fmt::format("integer `{}`", v.signed_value);
        case Kind::Float: return fmt::format("floating point `{}`", float_text(v.float_value));
        case Kind::String: return "string " + debug_quoted(v.string);
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "null";
}

ReadError invalid_type(const Value& v, std::string_view expected) {
    // A reader that finds an array or object where it wanted something else stops before its first
    // byte; any other value it has read whole.
    const bool container = v.kind == Kind::Array || v.kind == Kind::Object;
    // In `{"a": [1]}` a refused array is reported at column 6, just before its bracket; in `{"a":
    // true}` a refused boolean is reported at column 10, its last byte.
    return {fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected), container ? v.before : v.after};
}

// For a value of an acceptable kind whose content is out of range. Unlike invalid_type it points
// after the value in every case.
ReadError invalid_value(const Value& v, std::string_view expected) {
    return {fmt::format("invalid value: {}, expected {}", unexpected_text(v), expected), v.after};
}

ReadError error_after(const Value& v, std::string message) { return {std::move(message), v.after}; }

// Expects at least one name; the callers here word the empty case themselves. Three names give
// "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k) out += ", ";
        out += fmt::format("`{}`", names[k]);
    }
    return out;
}

// Converts nothing: the number 1 and the string "true" are both refused as a wrong type.
ReadResult<bool> read_bool(const Value& v) {
    if (v.kind != Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
    return v.boolean;
}

ReadResult<std::string> read_string(const Value& v) {
    if (v.kind != Kind::String) return std::unexpected(invalid_type(v, "a string"));
    return v.string;
}

ReadResult<std::int64_t> read_i64(const Value& v) {
    if (v.kind == Kind::Signed) return v.signed_value;
    if (v.kind == Kind::Unsigned) {
        // Only Unsigned needs a range check, as a Signed value fits by its type.
        // 9223372036854775808 is an integer but one too large, so the error speaks of its value
        // and not its type.
        if (v.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(invalid_value(v, "i64"));
        return static_cast<std::int64_t>(v.unsigned_value);
    }
    return std::unexpected(invalid_type(v, "i64"));
}

// Accepts integers too. Beyond 2^53 they are rounded to the nearest double: 9007199254740993
// becomes 9007199254740992.
ReadResult<double> read_f64(const Value& v, std::string_view expected) {
    switch (v.kind) {
        case Kind::Float: return v.float_value;
        case Kind::Unsigned: return static_cast<double>(v.unsigned_value);
        case Kind::Signed: return static_cast<double>(v.signed_value);
        default: return std::unexpected(invalid_type(v, expected));
    }
}

ReadResult<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected) {
    if (v.kind == Kind::Unsigned) {
        if (v.unsigned_value > max) return std::unexpected(invalid_value(v, expected));
        return v.unsigned_value;
    }
    // A Signed value is negative, so it is out of range whatever max is. With a max of 255, which
    // is itself allowed, both 256 and -1 are invalid values, while the float 1.0 is an invalid
    // type.
    if (v.kind == Kind::Signed) return std::unexpected(invalid_value(v, expected));
    return std::unexpected(invalid_type(v, expected));
}

// Returns the index of the matching name, so the order of names is part of the caller's contract.
// The match is exact, including case.
ReadResult<std::size_t> read_variant(const Value& v, std::span<const std::string_view> names,
                                     std::string_view expected) {
    if (v.kind != Kind::String) return std::unexpected(invalid_type(v, expected));
    for (std::size_t k = 0; k < names.size(); ++k)
        if (names[k] == v.string) return k;
    std::string message = names.empty() ? fmt::format("unknown variant `{}`, there are no variants", v.string)
                                        : fmt::format("unknown variant `{}`, expected {}", v.string, one_of(names));
    return std::unexpected(error_after(v, std::move(message)));
}

ReadResult<std::vector<std::string>> read_string_list(const Value& v) {
    return read_list<std::string>(v, read_string);
}

// Reads the fields by name from an object or, if the rules allow it, by position from an array.
// Read callbacks run as values are met, so a failure further on leaves the earlier fields already
// read.
ReadResult<void> read_record(const Value& v, const RecordRules& rules, std::span<const Field> fields) {
    auto read_one = [](const Field& f, const Value& value) -> ReadResult<void> {
        // A null for an Optional field counts as given, but its callback is not called. For the
        // other kinds of presence null goes to the callback, which decides.
        if (f.presence == Presence::Optional && value.is_null()) return {};
        return f.read(value);
    };

    if (v.kind == Kind::Array && rules.allow_array) {
        const std::size_t given = std::min(v.items.size(), fields.size());
        for (std::size_t k = 0; k < given; ++k)
            if (auto r = read_one(fields[k], v.items[k]); !r) return r;
        // Only Defaulted fields may be missing from the end of an array; an Optional one must be
        // present, if only as null. With three fields and one item, a second field that is not
        // Defaulted gives "invalid length 1".
        for (std::size_t k = given; k < fields.size(); ++k) {
            if (fields[k].presence == Presence::Defaulted) continue;
            return std::unexpected(ReadError{
                fmt::format("invalid length {}, expected {} with {} element{}", k, rules.expected, fields.size(),
                            fields.size() == 1 ? "" : "s"),
                v.after});
        }
        if (v.items.size() > fields.size()) {
            const Value& extra = v.items[fields.size()];
            if (!extra.before.known())
                return std::unexpected(ReadError{
                    fmt::format("invalid length {}, expected fewer elements in array", v.items.size()), {}});
            // before lies just ahead of the extra item, so one more column names its first byte:
            // with one field, `[1,2]` is reported at column 4.
            return std::unexpected(
                ReadError{"trailing characters", Position{extra.before.line, extra.before.column + 1}});
        }
        return {};
    }
    if (v.kind != Kind::Object) return std::unexpected(invalid_type(v, rules.expected));

    // Records have a few fields; the marks of the first 64 stay off the heap.
    std::uint64_t seen_few = 0;
    // Stays empty, and so allocates nothing, for up to 64 fields. Field 64 is the first to use it,
    // at index 0.
    std::vector<bool> seen_more(fields.size() > 64 ? fields.size() - 64 : 0, false);
    auto seen = [&](std::size_t k) { return k < 64 ? ((seen_few >> k) & 1) != 0 : static_cast<bool>(seen_more[k - 64]); };
    auto mark = [&](std::size_t k) {
        if (k < 64) seen_few |= std::uint64_t{1} << k;
        else seen_more[k - 64] = true;
    };
    for (const Member& m : v.members) {
        const auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == m.key; });
        if (it == fields.end()) {
            // An ignored unknown field is not marked either, so repeats of it pass as well.
            if (!rules.refuse_unknown) continue;
            std::vector<std::string_view> names;
            for (const Field& f : fields) names.push_back(f.name);
            std::string message = names.empty()
                                      ? fmt::format("unknown field `{}`, there are no fields", m.key)
                                      : fmt::format("unknown field `{}`, expected {}", m.key, one_of(names));
            return std::unexpected(ReadError{std::move(message), m.after_key});
        }
        const auto k = static_cast<std::size_t>(it - fields.begin());
        // Repeats of a known field are refused under all rules, even if first_duplicate was not
        // run on the tree.
        if (seen(k)) return std::unexpected(ReadError{fmt::format("duplicate field `{}`", m.key), m.after_key});
        // Marked whether or not a callback runs, so a field given as null and then again is still
        // a duplicate.
        mark(k);
        if (auto r = read_one(*it, m.value); !r) return r;
    }
    // Runs after all members, so an error in a given field is reported before a missing one. The
    // first missing field in the order of fields is named, at the end of the object. Absent
    // Optional and Defaulted fields pass without a callback, leaving their targets as the caller
    // set them.
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (!seen(k) && fields[k].presence == Presence::Required)
            return std::unexpected(ReadError{fmt::format("missing field `{}`", fields[k].name), v.after});
    }
    return {};
}

}  // namespace tavlen::core::json
