#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel_token.hpp"
#include "core/runtime.hpp"
#include "discovery/lan.hpp"
#include "discovery/probe.hpp"
#include "discovery/tailscale.hpp"
#include "storage/settings.hpp"

// One whole search for model servers: the ports to try, the three sources side by side, the merge of
// what they found with its duplicate rule, and the report's JSON. Nothing is stored; the report is the
// result.
namespace tavlen::discovery {

struct SourceSummary {
    DiscoverySource source = DiscoverySource::Localhost;
    // What was scanned, in the source's own words.
    std::string scanned;
    // Targets handed to the probe.
    std::uint32_t checked = 0;
    // Endpoints the source found, counted before the merge drops duplicates.
    std::uint32_t found = 0;
    // The source's notes joined by "; ".
    std::optional<std::string> note;
    bool operator==(const SourceSummary&) const = default;
};

struct SourceResult {
    SourceSummary summary;
    std::vector<DiscoveredEndpoint> endpoints;
};

struct DiscoveryReport {
    std::vector<DiscoveredEndpoint> endpoints;
    std::vector<SourceSummary> sources;
    std::uint32_t duration_ms = 0;
};

// Looks a host name up with the system's resolver: every address, IPv4 and IPv6, in the resolver's order
// without repeats; none when the lookup fails or gives no address. Blocks.
std::optional<std::vector<boost::asio::ip::address>> system_resolve(const std::string& host);

using NameResolver = std::function<std::optional<std::vector<boost::asio::ip::address>>(const std::string&)>;
using TargetProbe = std::function<core::Task<ProbeResult>(std::vector<ProbeTarget>, core::CancelToken)>;

// What a search reaches outside the process. The program uses the defaults; tests hand in their own.
struct SearchSeams {
    NameResolver resolve = system_resolve;
    std::chrono::milliseconds lookup_limit{3000};
    InterfaceSource interfaces = system_interfaces;
    TailscaleRunner tailscale = TailscaleRunner::standard();
    // Empty: the prober's own probe_targets.
    TargetProbe probe;
};

// The sources' results in the order localhost, lan, tailscale; none for a source that did not run.
using SourceResults = std::array<std::optional<SourceResult>, 3>;

// Each port that is not 0 and has not come before, in order.
std::vector<std::uint16_t> unique_ports(const std::vector<std::uint16_t>& ports);
// The ports a search tries: the first 12 of unique_ports, or the five defaults when none is left.
std::vector<std::uint16_t> scan_ports(const std::vector<std::uint16_t>& setting);
// "8080, 11434".
std::string ports_text(const std::vector<std::uint16_t>& ports);
// One target per port, in port order, labelled "This computer", without addresses.
std::vector<ProbeTarget> localhost_targets(const std::string& host, const std::vector<std::uint16_t>& ports);
// The duplicate key of a base URL: its serialisation with a loopback host (127.0.0.0/8, ::1, localhost
// and names under .localhost) written as 127.0.0.1; a text that does not parse is its own key.
std::string endpoint_key(std::string_view base_url);
// Whole milliseconds, at most 4294967295.
std::uint32_t duration_ms(std::chrono::steady_clock::duration elapsed);
// The summaries in source order, and the endpoints without those whose key an earlier one had.
DiscoveryReport merge_sources(SourceResults results, std::uint32_t duration);

// Appends the summary as one object: source, scanned, checked, found, note.
void write_source_summary(const SourceSummary& summary, core::JsonText& out);
// The report as compact JSON text: endpoints, sources, duration_ms.
std::string discovery_report_json(const DiscoveryReport& report);

// This computer: 127.0.0.1 on every port, then ::1 on the ports where 127.0.0.1 found no server.
core::Task<SourceResult> scan_localhost(const Prober& prober, std::vector<std::uint16_t> ports,
                                        core::CancelToken cancel = {});
// The three sources side by side.
core::Task<SourceResults> scan_for_servers(const Prober& prober, storage::DiscoverySettings settings,
                                           std::vector<std::uint16_t> ports, core::CancelToken cancel = {},
                                           SearchSeams seams = {});
// A whole search with the settings as read: ports, sources, merge and the run's duration.
core::Task<DiscoveryReport> run_discovery(const Prober& prober, storage::DiscoverySettings settings,
                                          core::CancelToken cancel = {}, SearchSeams seams = {});

}  // namespace tavlen::discovery
