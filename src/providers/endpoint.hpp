#pragma once

#include "core/json_text.hpp"
#include "core/url.hpp"
#include "providers/provider_error.hpp"
#include "storage/enum_text.hpp"

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavlen::storage {
enum class ProviderKind;
}

// Model-server endpoints: the checked, normalised base URL every request starts from, and where its host
// sits (this computer, the local network, the tailnet or the internet). All pure, safe on any thread.
namespace tavlen::providers {

enum class ProviderKind { OpenAiCompatible, Ollama };
enum class ProviderScope { Loopback, Private, Tailscale, Public };

// The DNS suffix under which Tailscale's MagicDNS names the machines of a tailnet
// (machine.tailnet-name.ts.net).
inline constexpr std::string_view kMagicDnsSuffix = "ts.net";

// A model server's normalised base URL, its optional API key (never empty, never trimmed) and protocol.
struct Endpoint {
    core::Url base_url;
    std::optional<std::string> api_key;
    ProviderKind kind = ProviderKind::OpenAiCompatible;
};

// The user's base URL in its normalised form (trimmed, parsed, http(s) only, no credentials, query or
// fragment, no trailing slashes beyond the root's), or invalid_url with a text that says what to change.
std::expected<core::Url, ProviderError> validate_base_url(std::string_view text);

// The endpoint of a checked base URL. An empty key is held as none; any other key is kept as given.
// On failure the key is dropped and the error holds nothing of it.
std::expected<Endpoint, ProviderError> make_endpoint(ProviderKind kind, std::string_view base_url,
                                                     std::optional<std::string> api_key);

ProviderScope classify_host_scope(const core::Url& url);
ProviderScope classify_ip_scope(const core::IpAddress& address);

// The texts of the enumerations, as stored in their columns and written in JSON under "kind" and "scope".
std::string_view provider_kind_text(ProviderKind kind);
std::optional<ProviderKind> parse_provider_kind(std::string_view text);
// The kind of a stored provider record.
ProviderKind provider_kind_from_stored(storage::ProviderKind kind);
std::string_view provider_scope_text(ProviderScope scope);
std::optional<ProviderScope> parse_provider_scope(std::string_view text);
// Append `"kind":"<text>"` and `"scope":"<text>"`, for records written as JSON text.
void serialize_provider_kind(ProviderKind kind, core::JsonText& out);
void serialize_provider_scope(ProviderScope scope, core::JsonText& out);

}  // namespace tavlen::providers

template <>
struct tavlen::storage::EnumNames<tavlen::providers::ProviderKind> {
    static constexpr std::array<std::string_view, 2> names{"open_ai_compatible", "ollama"};
};

template <>
struct tavlen::storage::EnumNames<tavlen::providers::ProviderScope> {
    static constexpr std::array<std::string_view, 4> names{"loopback", "private", "tailscale", "public"};
};
