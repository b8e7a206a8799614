#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/cancel_token.hpp"
#include "core/json_text.hpp"
#include "core/runtime.hpp"
#include "core/url.hpp"
#include "providers/endpoint.hpp"
#include "providers/model_info.hpp"
#include "providers/provider_context.hpp"
#include "storage/enum_text.hpp"

// Where on a list of hosts and ports a model server answers: the quick connection test, then a listing
// in each protocol, with the rules that tell a server that wants a key from a port that is merely open.
// A probe never fails as a whole and writes nothing anywhere; a target where nothing answers yields
// nothing.
namespace tavlen::discovery {

enum class DiscoverySource { Localhost, Lan, Tailscale };

struct ProbeTarget {
    // The name a found server is reported under.
    std::string host_label;
    // The host as it goes into URLs (an IPv6 address in brackets).
    std::string host;
    // Where to connect; empty: `host` itself is looked up (or is an address).
    std::vector<boost::asio::ip::address> addresses;
    std::uint16_t port = 0;
    DiscoverySource source = DiscoverySource::Localhost;
};

// A port that accepted a connection although no model server answered on it.
struct OpenPort {
    std::string host_label;
    std::uint16_t port = 0;
    bool operator==(const OpenPort&) const = default;
};

struct DiscoveredEndpoint {
    DiscoverySource source = DiscoverySource::Localhost;
    std::string host_label;
    std::string base_url;
    providers::ProviderKind kind = providers::ProviderKind::OpenAiCompatible;
    std::string server;
    providers::ProviderScope scope = providers::ProviderScope::Loopback;
    std::uint32_t latency_ms = 0;
    bool requires_key = false;
    std::vector<providers::ModelInfo> models;
    bool operator==(const DiscoveredEndpoint&) const = default;
};

// Appends `"source":"localhost"` (or "lan", "tailscale").
void serialize_discovery_source(DiscoverySource source, core::JsonText& out);
// Appends the endpoint as one object, keys in the order source, host_label, base_url, kind, server,
// scope, latency_ms, requires_key, models.
void write_discovered_endpoint(const DiscoveredEndpoint& endpoint, core::JsonText& out);

// The limits of a probe; the defaults are the program's. Tests shorten them.
struct ProbeLimits {
    // The whole connection test of one target (name lookup included), by the target's source.
    std::chrono::milliseconds localhost_connect{300};
    std::chrono::milliseconds lan_connect{500};
    std::chrono::milliseconds tailscale_connect{1500};
    // Targets of one list probed at once.
    std::size_t in_flight = 48;
    // The model listing of one protocol attempt.
    std::chrono::milliseconds listing{6000};
    // The version question, and each of the two health requests.
    std::chrono::milliseconds version{3000};
    std::chrono::milliseconds health{3000};

    std::chrono::milliseconds connect_limit(DiscoverySource source) const;
};

// Endpoints sorted by host_label, then base_url; open ports by host_label, then port (bytewise).
struct ProbeResult {
    std::vector<DiscoveredEndpoint> endpoints;
    std::vector<OpenPort> open_ports;
};

// What the probe of one target yields: nothing, a server, or an open port.
using ProbeOutcome = std::variant<std::monostate, DiscoveredEndpoint, OpenPort>;

// Probes targets through the shared model-server context: every request of a probe goes through its
// client, and every connection test asks that client's destination guard about each address before a
// socket is opened. Cheap to copy; the copies share the client. Any runtime thread may call it.
class Prober {
public:
    explicit Prober(providers::ProviderContext shared, ProbeLimits limits = {});

    // Probes the targets, at most `in_flight` at once, started in list order.
    core::Task<ProbeResult> probe_targets(std::vector<ProbeTarget> targets, core::CancelToken cancel = {}) const;
    core::Task<ProbeOutcome> probe_endpoint(ProbeTarget target, core::CancelToken cancel = {}) const;
    // Whether the server at the base URL's root answers "/health" (or "/" when that got no answer at
    // all) with a status other than 401 and 403.
    core::Task<bool> check_health(const providers::ProviderContext& ctx, const core::Url& base_url,
                                  core::CancelToken cancel = {}) const;

    const ProbeLimits& limits() const { return limits_; }

private:
    providers::ProviderContext shared_;
    ProbeLimits limits_;
};

// The text without every "[" and "]" at its start and at its end.
std::string_view strip_brackets(std::string_view text);

}  // namespace tavlen::discovery

template <>
struct tavlen::storage::EnumNames<tavlen::discovery::DiscoverySource> {
    static constexpr std::array<std::string_view, 3> names{"localhost", "lan", "tailscale"};
};
