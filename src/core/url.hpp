#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// The WHATWG URL Standard's basic URL parser (without a base URL) for every scheme, special and not.
// Pure functions, safe on any thread.
namespace tavlen::core {

struct Ipv4Address {
    std::uint32_t value = 0;  // the first octet in the high byte
    bool operator==(const Ipv4Address&) const = default;
};

struct Ipv6Address {
    std::array<std::uint16_t, 8> pieces{};
    bool operator==(const Ipv6Address&) const = default;
};

using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

// The tuple origin of a URL whose scheme has one: the port is the scheme's default when none is written.
struct UrlOrigin {
    std::string scheme;
    std::string host;  // serialised host
    std::uint16_t port = 0;
    bool operator==(const UrlOrigin&) const = default;
};

// A parsed URL. Every field is already in its serialised form; `href` is the whole URL.
struct Url {
    // None: no host at all (foo:bar, foo:/bar). Empty: an empty host (file:///x, foo://).
    // Opaque: the host of a non-special scheme, kept as written (percent-encoded).
    enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

    std::string href;
    std::string scheme;
    std::string username;
    std::string password;
    HostKind host_kind = HostKind::None;
    std::string host;  // IPv6 in brackets, IPv4 in dotted decimal, a domain in ASCII
    Ipv4Address ipv4;  // when host_kind is Ipv4
    Ipv6Address ipv6;  // when host_kind is Ipv6
    // Absent when none was written or it equals the scheme's default.
    std::optional<std::uint16_t> port;
    // The path as serialised: "/a/b" for a hierarchical path, the text itself when opaque.
    std::string path;
    bool opaque_path = false;
    std::optional<std::string> query;     // without the "?"
    std::optional<std::string> fragment;  // without the "#"

    const std::string& text() const { return href; }
    bool is_special() const;
    // The host's address when it is an IPv4 or IPv6 host.
    std::optional<IpAddress> ip_address() const;
    // The tuple origin, or none when the origin is opaque (file, non-special schemes).
    std::optional<UrlOrigin> origin() const;
};

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL. A failure is the parser's own text: "empty host", "invalid international
// domain name", "invalid port number", "invalid IPv4 address", "invalid IPv6 address", "invalid domain
// character", "relative URL without a base" or "URLs more than 4 GB are not supported". Bytes that are
// not UTF-8 are read as U+FFFD.
std::expected<Url, std::string> parse_url(std::string_view input);

std::string serialize_ipv4(Ipv4Address address);
// The compressed form without brackets: the first longest run of two or more zero pieces becomes "::".
std::string serialize_ipv6(const Ipv6Address& address);

}  // namespace tavlen::core
