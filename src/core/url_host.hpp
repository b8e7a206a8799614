#pragma once

// Internals of the URL parser shared by its two files; not for other callers.

#include "core/url.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace tavlen::core::url_detail {

inline constexpr std::string_view kEmptyHost = "empty host";
inline constexpr std::string_view kInvalidIdn = "invalid international domain name";
inline constexpr std::string_view kInvalidPort = "invalid port number";
inline constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
inline constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
inline constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
inline constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
inline constexpr std::string_view kOverflow = "URLs more than 4 GB are not supported";

// The percent-encode sets, each containing the ones before it except Fragment and SpecialQuery,
// which branch off.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_encode_set(unsigned char c, EncodeSet set);
// Appends the byte, percent-encoded when it is in the set (every non-ASCII byte is).
void append_encoded(std::string& out, unsigned char c, EncodeSet set);

struct Host {
    Url::HostKind kind = Url::HostKind::Empty;
    std::string text;
    Ipv4Address ipv4;
    Ipv6Address ipv6;
};

// The host parser. `opaque` is true for non-special schemes. A special scheme's input is never empty.
std::expected<Host, std::string_view> parse_host(std::string_view input, bool opaque);

}  // namespace tavlen::core::url_detail
