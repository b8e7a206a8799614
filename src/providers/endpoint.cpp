/*
 * Turns a typed base URL into a normalised endpoint and sorts its host into loopback, private,
 * tailnet or public. make_endpoint goes through validate_base_url, so an endpoint it returns holds
 * a URL that passed those checks. The scope is judged from the URL alone, without a DNS lookup:
 * addresses go to the IPv4 or IPv6 rules, names to rules about their suffix. The remaining
 * functions convert the enumerations to and from their stored texts.
 */
#include "providers/endpoint.hpp"

#include "core/text_case.hpp"
#include "core/unicode_text.hpp"
#include "storage/providers.hpp"

#include <variant>

namespace tavlen::providers {

namespace {

// Matches whole labels only: "box.ts.net" ends with the label "ts.net", but "notts.net" and the
// bare "ts.net" do not. The size test comes first because the index of the dot relies on it.
bool ends_with_label(std::string_view name, std::string_view suffix) {
    return name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.';
}

ProviderScope classify_ipv4_scope(std::uint32_t value) {
    const unsigned a = value >> 24;
    const unsigned b = (value >> 16) & 0xFF;
    if (a == 127) return ProviderScope::Loopback;
    if (a == 100 && b >= 64 && b <= 127) return ProviderScope::Tailscale;
    // The three private ranges 10/8, 172.16/12 and 192.168/16, and the link-local range
    // 169.254/16.
    if (a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254))
        return ProviderScope::Private;
    return ProviderScope::Public;
}

ProviderScope classify_ipv6_scope(const core::Ipv6Address& address) {
    const auto& p = address.pieces;
    if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0xFFFF)
        return classify_ipv4_scope((std::uint32_t{p[6]} << 16) | p[7]);
    if (address == core::Ipv6Address{{0, 0, 0, 0, 0, 0, 0, 1}}) return ProviderScope::Loopback;
    // Has to come before the next test, because this prefix lies inside fc00::/7 and would come
    // out as Private there.
    if (p[0] == 0xFD7A && p[1] == 0x115C && p[2] == 0xA1E0) return ProviderScope::Tailscale;
    // The masks keep the first 7 and 10 bits: fc00::/7 covers fc and fd, and fe80::/10 runs up to
    // febf, so fec0 is outside.
    if ((p[0] & 0xFE00) == 0xFC00 || (p[0] & 0xFFC0) == 0xFE80) return ProviderScope::Private;
    return ProviderScope::Public;
}

ProviderScope classify_name_scope(std::string_view host) {
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty()) return ProviderScope::Private;
    const std::string name = core::ascii_lowercase(host);
    if (name == "localhost" || ends_with_label(name, "localhost")) return ProviderScope::Loopback;
    if (ends_with_label(name, kMagicDnsSuffix)) return ProviderScope::Tailscale;
    // A name without a dot counts as a machine on the local network. The localhost test has to run
    // earlier, since that name has no dot either.
    if (name.find('.') == std::string::npos || ends_with_label(name, "local") || ends_with_label(name, "lan") ||
        ends_with_label(name, "home.arpa"))
        return ProviderScope::Private;
    return ProviderScope::Public;
}

}  // namespace

std::expected<core::Url, ProviderError> validate_base_url(std::string_view text) {
    auto url = core::parse_url(core::trim_white_space(text));
    if (!url) return std::unexpected(ProviderError::invalid_url(std::move(url.error())));
    if (url->scheme != "http" && url->scheme != "https")
        return std::unexpected(ProviderError::invalid_url("use http:// or https://"));
    if (url->host_kind == core::Url::HostKind::None) return std::unexpected(ProviderError::invalid_url("missing host"));
    if (!url->username.empty() || !url->password.empty())
        return std::unexpected(ProviderError::invalid_url("put credentials in the API key field, not the URL"));
    // Presence counts, not content, so a bare "?" or "#" is refused too. With both ruled out, the
    // slashes trimmed below can only belong to the end of the path or the root.
    if (url->query || url->fragment)
        return std::unexpected(ProviderError::invalid_url("remove the ?query or #fragment"));

    // One spelling per server and path: "/v1/" and "/v1//" become "/v1"; the root keeps its one "/".
    std::string_view trimmed = url->text();
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    auto normalised = core::parse_url(trimmed);
    if (!normalised) return std::unexpected(ProviderError::invalid_url(std::move(normalised.error())));
    return std::move(*normalised);
}

std::expected<Endpoint, ProviderError> make_endpoint(ProviderKind kind, std::string_view base_url,
                                                     std::optional<std::string> api_key) {
    auto url = validate_base_url(base_url);
    if (!url) return std::unexpected(std::move(url.error()));
    if (api_key && api_key->empty()) api_key.reset();
    return Endpoint{std::move(*url), std::move(api_key), kind};
}

ProviderScope classify_host_scope(const core::Url& url) {
    using HostKind = core::Url::HostKind;
    switch (url.host_kind) {
        case HostKind::None: return ProviderScope::Public;
        case HostKind::Ipv4:
        case HostKind::Ipv6: return classify_ip_scope(*url.ip_address());
        case HostKind::Domain:
        case HostKind::Opaque:
        // An empty host follows the name rules and comes out as Private, while a URL with no host
        // at all is Public.
        case HostKind::Empty: return classify_name_scope(url.host);
    }
    return ProviderScope::Public;
}

ProviderScope classify_ip_scope(const core::IpAddress& address) {
    if (const auto* v4 = std::get_if<core::Ipv4Address>(&address)) return classify_ipv4_scope(v4->value);
    return classify_ipv6_scope(std::get<core::Ipv6Address>(address));
}

std::string_view provider_kind_text(ProviderKind kind) { return storage::to_text(kind); }
std::optional<ProviderKind> parse_provider_kind(std::string_view text) { return storage::from_text<ProviderKind>(text); }

ProviderKind provider_kind_from_stored(storage::ProviderKind kind) {
    // Every stored kind except Ollama maps to OpenAiCompatible, so a kind added to storage would
    // land there too.
    return kind == storage::ProviderKind::Ollama ? ProviderKind::Ollama : ProviderKind::OpenAiCompatible;
}
std::string_view provider_scope_text(ProviderScope scope) { return storage::to_text(scope); }

// Writes the one member only; the surrounding braces and any comma are left to the caller.
void serialize_provider_kind(ProviderKind kind, core::JsonText& out) {
    out.raw("\"kind\":").string(provider_kind_text(kind));
}

void serialize_provider_scope(ProviderScope scope, core::JsonText& out) {
    out.raw("\"scope\":").string(provider_scope_text(scope));
}
std::optional<ProviderScope> parse_provider_scope(std::string_view text) {
    return storage::from_text<ProviderScope>(text);
}

}  // namespace tavlen::providers
