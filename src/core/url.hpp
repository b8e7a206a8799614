#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavlen::core {

// A URL parsed by the WHATWG basic URL parser (no base URL).
struct Url {
    enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

    std::string href;  // the serialised URL
    std::string scheme;
    std::string username;
    std::string password;
    HostKind host_kind = HostKind::None;
    std::string host;  // serialised host: IPv6 in brackets
    std::optional<std::uint16_t> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    const std::string& text() const { return href; }
};

// Parses an absolute URL. A failure is the parser's own text ("empty host", "invalid port number", ...).
std::expected<Url, std::string> parse_url(std::string_view input);

}  // namespace tavlen::core
