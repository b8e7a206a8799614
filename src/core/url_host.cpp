/*
 * Turns the host part of a URL into a normalised, typed Host and writes IP addresses back as text.
 * parse_host chooses between three routes: bracketed text goes to the IPv6 parser, an opaque host
 * is checked and encoded byte by byte, and any other host is percent-decoded, repaired to valid
 * UTF-8, mapped to ASCII and only then tried as IPv4. Each step relies on the one before it, so
 * that disguised forms such as full-width digits reach the IPv4 test as plain ASCII. Failures
 * travel back as the fixed texts of the header. The ICU object, opened on first use, is the one
 * piece of state kept between calls.
 */
#include "core/url_host.hpp"

#include "core/text_case.hpp"
#include "core/utf8.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace tavlen::core::url_detail {

namespace {

constexpr std::string_view kHexUpper = "0123456789ABCDEF";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The -1 for a non-digit lets callers use this both as a test and as a conversion. It serves every
// radix: the caller compares the result with its own radix.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// '%' is missing here on purpose of the opaque route, which keeps percent escapes as written; the
// domain check below adds it.
bool is_forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Runs after percent-decoding, so a '%' seen here is a literal one: "a%25b" has become "a%b" and
// is refused.
bool is_forbidden_domain_char(unsigned char c) {
    return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The result has at least one element, even for an empty string, so callers may use back() at
// once. "1.2." gives "1", "2" and "". The parts are views into the caller's text and must not
// outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// Big enough to be out of range for any part, small enough that multiplying by 16 cannot overflow.
constexpr std::uint64_t kIpv4NumberCap = std::uint64_t{1} << 40;

// One part of an IPv4 host: decimal, 0x-prefixed hex or 0-prefixed octal; values beyond 32 bits
// saturate at kIpv4NumberCap.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    // Only a part that is empty from the start fails, as in "1..2". A bare "0x" loses its prefix
    // below, runs the loop zero times and yields 0.
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        // The size test keeps a lone "0" decimal; "0177" becomes octal 177, which is 127.
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char c : part) {
        const int digit = hex_value(c);
        // The radix test matters for octal and decimal: "09" is octal, its digit 9 is not below 8,
        // and the part is no number.
        if (digit < 0 || digit >= radix) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // Clamping on each round keeps the next multiplication in range however long the part is,
        // while the value stays too large for the range checks in parse_ipv4.
        if (value > kIpv4NumberCap) value = kIpv4NumberCap;
    }
    return value;
}

// Decides whether a domain has to be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// qualifies, but "1.2.3.4.." still ends in an empty part and stays a domain.
bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    // All-digit text counts even when it does not parse as a number: "1.09" must fail as an IPv4
    // address and not pass as a domain name.
    if (!last.empty() && std::ranges::all_of(last, is_ascii_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts. Each part but the last gives one byte, and the last fills all the
// bytes that remain.
std::optional<Ipv4Address> parse_ipv4(std::string_view text) {
    auto parts = split_dots(text);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The limit is 2^32 for one part, 2^24 for two, 2^16 for three and 2^8 for four. The part
    // count is between 1 and 4 here, so the shift stays between 8 and 32.
    const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= last_limit) return std::nullopt;
    std::uint64_t value = numbers.back();
    // For "127.1" the last number gives 1 and the first adds 127 << 24, which makes 0x7F000001, or
    // 127.0.0.1.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
    return Ipv4Address{static_cast<std::uint32_t>(value)};
}

// Pieces are stored from the left as they are read, and compress remembers where "::" stood. The
// pieces read after it move to the right end once the length is known.
std::optional<Ipv6Address> parse_ipv6(std::string_view in) {
    Ipv6Address address;
    auto& pieces = address.pieces;
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Returning an int leaves -1 free to mean end of input, distinct from all byte values, so
    // looking ahead needs no bounds check at the call.
    const auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // "::" takes up a piece of its own, because it stands for at least one zero piece. Seven
        // groups plus "::" therefore fill the address, and an eighth group is refused.
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return std::nullopt;
        // The colon after a group is consumed with that group, so a colon found here is the second
        // half of "::", which may occur once.
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Stops after four digits. In "12345::" the 5 is then neither a colon nor the end, and the
        // address is refused below.
        while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hex belong to a dotted decimal tail, so go back and read
            // them again in base ten.
            p -= length;
            // The dotted tail fills two pieces, so it can start at piece 6 at the latest.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
                while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
                    const int number = at(p) - '0';
                    // -1 means no digit yet. A digit after a leading 0 is refused, so "04" fails
                    // here, although parse_ipv4 would read it as octal.
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal numbers share a piece: 192 and 168 give 192 * 0x100 + 168 = 0xC0A8.
                // The index moves on after the second and the fourth number.
                pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon at the end, as in "1:", is refused; in "1::" a second colon is still
            // there to be read.
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        pieces[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Swapping from the last piece backwards keeps the order. For "1::2:3", compress is 2 and
        // piece is 4, so two swaps move 3 to index 7 and 2 to index 6, leaving zeros between.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(pieces[piece], pieces[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // The bound makes sure that both digits exist. Malformed escapes such as "%zz" are copied
        // as they are, and decoded output is not scanned again, so "%2541" gives "%41".
        if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

// UTS 46 as the URL Standard asks: non-transitional, bidi and joiner checks, no STD3 rules, and neither
// hyphen nor DNS length checks.
std::optional<std::string> uts46_to_ascii(const std::string& domain) {
    static UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        // Invariant: ICU's UTS 46 object is immutable once opened and safe to share between threads.
        UIDNA* opened =
            uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
        if (U_FAILURE(status)) std::abort();
        return opened;
    }();
    // ICU reports these conditions in info.errors whatever the options, so they are masked out of
    // the verdict.
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                       UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    std::string out(domain.size() * 2 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                      out.data(), static_cast<int32_t>(out.size()), &info, &status);
        // An overflow is also a failure code, so it has to be tested before U_FAILURE. ICU then
        // reports the length it needs, and the second attempt gets a buffer of exactly that size.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length), '\0');
            continue;
        }
        // A bad label leaves status successful and shows only in info.errors, so both have to be
        // checked.
        if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return std::nullopt;
}

std::expected<std::string, std::string_view> domain_to_ascii(const std::string& domain) {
    const bool plain_ascii = std::ranges::none_of(domain, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    // An ASCII domain can still hold a Punycode label, which ICU has to validate: a bare "xn--" is
    // refused. Without one, lower-casing is all the mapping needed.
    bool has_ace_label = false;
    for (const auto label : split_dots(domain))
        if (equals_ignoring_ascii_case(label.substr(0, 4), "xn--")) has_ace_label = true;
    std::string result;
    if (plain_ascii && !has_ace_label) {
        result = ascii_lowercase(domain);
    } else {
        auto mapped = uts46_to_ascii(domain);
        if (!mapped) return std::unexpected(kInvalidIdn);
        result = std::move(*mapped);
    }
    // Characters that map to nothing (a soft hyphen) can leave no host at all.
    if (result.empty()) return std::unexpected(kEmptyHost);
    // Checked on the result and not the input, since decoding and mapping can both produce such
    // characters: "a%20b" arrives here as "a b".
    for (const char c : result)
        if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return std::unexpected(kInvalidDomainCharacter);
    return result;
}

}  // namespace

// Control bytes, DEL and non-ASCII bytes are in all the sets. '%' is in none, so existing escapes
// are not encoded twice and a serialised URL can parse back to itself.
bool in_encode_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0Control:
            return false;
        case EncodeSet::Fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery:
            return c == '\'' || in_encode_set(c, EncodeSet::Query);
        case EncodeSet::Path:
            return c == '?' || c == '`' || c == '{' || c == '}' || in_encode_set(c, EncodeSet::Query);
        case EncodeSet::Userinfo:
            // The range from '[' to '^' covers '[', '\\', ']' and '^'.
            return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|' ||
                   in_encode_set(c, EncodeSet::Path);
    }
    return true;
}

// Works on single bytes, so a two-byte character such as C3 A4 becomes "%C3%A4".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    if (!in_encode_set(c, set)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    out.push_back('%');
    out.push_back(kHexUpper[c >> 4]);
    out.push_back(kHexUpper[c & 0xF]);
}

std::expected<Host, std::string_view> parse_host(std::string_view input, bool opaque) {
    // Brackets are tested before the opaque flag, so non-special schemes get real IPv6 addresses
    // too. The text is rebuilt from the parsed value, which makes different spellings of one
    // address equal.
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::unexpected(kInvalidIpv6);
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::unexpected(kInvalidIpv6);
        return Host{Url::HostKind::Ipv6, "[" + serialize_ipv6(*address) + "]", {}, *address};
    }
    if (opaque) {
        // An opaque host may be empty, and is neither decoded, lower-cased nor read as IPv4:
        // "0x7F.1" stays as it is.
        Host host{input.empty() ? Url::HostKind::Empty : Url::HostKind::Opaque, {}, {}, {}};
        for (const char c : input) {
            if (is_forbidden_host_char(static_cast<unsigned char>(c))) return std::unexpected(kInvalidDomainCharacter);
            append_encoded(host.text, static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        return host;
    }
    // Decoding comes first so that "%41.com" becomes "a.com". Bytes that are not UTF-8 turn into
    // U+FFFD, which the IDN mapping then refuses.
    auto ascii = domain_to_ascii(utf8_lossy(percent_decode(input)));
    if (!ascii) return std::unexpected(ascii.error());
    if (ends_in_number(*ascii)) {
        const auto address = parse_ipv4(*ascii);
        if (!address) return std::unexpected(kInvalidIpv4);
        return Host{Url::HostKind::Ipv4, serialize_ipv4(*address), *address, {}};
    }
    return Host{Url::HostKind::Domain, std::move(*ascii), {}, {}};
}

}  // namespace tavlen::core::url_detail

namespace tavlen::core {

std::string serialize_ipv4(Ipv4Address address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address.value >> shift) & 0xFF);
        if (shift > 0) out.push_back('.');
    }
    return out;
}

std::string serialize_ipv6(const Ipv6Address& address) {
    const auto& pieces = address.pieces;
    // The first longest run of at least two zero pieces.
    std::optional<std::size_t> compress;
    // Starting at 1 leaves a lone zero piece uncompressed, and the strict comparison below keeps
    // the first of two equally long runs.
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    std::string out;
    constexpr std::string_view hex = "0123456789abcdef";
    for (std::size_t i = 0; i < 8; ++i) {
        if (compress && i == *compress) {
            // The piece before the run has already written one colon; only a run at the very start
            // has to write both.
            out += i == 0 ? "::" : ":";
            // The loop's own increment skips the last piece of the run.
            i += best - 1;
            continue;
        }
        const unsigned v = pieces[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (v >> shift) & 0xF;
            // Leading zeros are dropped but the last digit is always written: 0x0102 gives "102"
            // and 0 gives "0".
            if (digit != 0 || started || shift == 0) {
                out.push_back(hex[digit]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    return out;
}

}  // namespace tavlen::core
