/*
 * Turns the discovery settings into one report of the model servers found. The port setting is
 * first reduced to a usable list; then three searches (this computer, LAN, Tailscale) run side by
 * side, each filling its own slot. The slots are merged in that fixed order, so the report does
 * not depend on which search ends first, and a server reached through several addresses is kept
 * once, as first seen. The finished report can then be written as JSON.
 */
#include "discovery/scan.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

#include "core/limited_jobs.hpp"
#include "core/text_case.hpp"
#include "discovery/sources.hpp"

namespace tavlen::discovery {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxPorts = 12;
const std::vector<std::uint16_t> kDefaultPorts = {11434, 1234, 8000, 8080, 1337};
constexpr std::string_view kThisComputer = "This computer";

bool is_loopback_host(const core::Url& url) {
    switch (url.host_kind) {
        case core::Url::HostKind::Ipv4:
            return (url.ipv4.value >> 24) == 127;
        case core::Url::HostKind::Ipv6:
            return url.ipv6 == core::Ipv6Address{{0, 0, 0, 0, 0, 0, 0, 1}};
        case core::Url::HostKind::Domain: {
            // Works on a lowercase copy without trailing dots, so "LocalHost." is recognised as
            // well.
            std::string name = core::ascii_lowercase(url.host);
            while (name.ends_with('.')) name.pop_back();
            return name == "localhost" || name.ends_with(".localhost");
        }
        default:
            return false;
    }
}

// The port a base URL names, or its scheme's default; none when it does not parse.
std::optional<std::uint16_t> url_port(const std::string& base_url) {
    const auto url = core::parse_url(base_url);
    if (!url) return std::nullopt;
    if (url->port) return url->port;
    // A URL may leave its port out. Without the scheme's default, a server found at such a URL
    // would not count as answered and its port would be tried again on ::1.
    return core::default_port(url->scheme);
}

}  // namespace

// Drops 0 and repeats, and keeps the first place of each port: {8000, 0, 8000, 1234} gives {8000,
// 1234}.
std::vector<std::uint16_t> unique_ports(const std::vector<std::uint16_t>& ports) {
    std::vector<std::uint16_t> out;
    std::set<std::uint16_t> seen;
    for (const auto p : ports)
        if (p != 0 && seen.insert(p).second) out.push_back(p);
    return out;
}

std::vector<std::uint16_t> scan_ports(const std::vector<std::uint16_t>& setting) {
    auto ports = unique_ports(setting);
    // Cut only after repeats and zeros are gone, so they do not use up places. A setting of
    // nothing but zeros ends up empty and gets the defaults.
    if (ports.size() > kMaxPorts) ports.resize(kMaxPorts);
    if (ports.empty()) return kDefaultPorts;
    return ports;
}

std::string ports_text(const std::vector<std::uint16_t>& ports) {
    std::string out;
    for (const auto p : ports) {
        if (!out.empty()) out += ", ";
        out += std::to_string(p);
    }
    return out;
}

// `host` goes into URLs as it stands, so an IPv6 address must come in brackets. The address list
// stays empty, which makes the prober connect to `host` itself.
std::vector<ProbeTarget> localhost_targets(const std::string& host, const std::vector<std::uint16_t>& ports) {
    std::vector<ProbeTarget> out;
    for (const auto p : ports)
        out.push_back(ProbeTarget{std::string(kThisComputer), host, {}, p, DiscoverySource::Localhost});
    return out;
}

std::string endpoint_key(std::string_view base_url) {
    const auto url = core::parse_url(base_url);
    if (!url) return std::string(base_url);
    if (!is_loopback_host(*url)) return url->href;
    std::string text = url->scheme + "://";
    if (!url->username.empty() || !url->password.empty()) {
        text += url->username;
        if (!url->password.empty()) text += ":" + url->password;
        text += "@";
    }
    text += "127.0.0.1";
    if (url->port) text += ":" + std::to_string(*url->port);
    text += url->path;
    if (url->query) text += "?" + *url->query;
    if (url->fragment) text += "#" + *url->fragment;
    // Parsed again so that the key has the same normalized form as the href returned for other
    // hosts.
    const auto rewritten = core::parse_url(text);
    return rewritten ? rewritten->href : text;
}

std::uint32_t duration_ms(Clock::duration elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // Clamped before the cast, which would otherwise wrap: the limit of 4294967295 ms is about 49
    // days.
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::uint32_t>::max()));
}

DiscoveryReport merge_sources(SourceResults results, std::uint32_t duration) {
    DiscoveryReport report;
    report.duration_ms = duration;
    std::set<std::string> keys;
    for (auto& result : results) {
        // An empty slot is a search that gave no result; it adds no summary either.
        if (!result) continue;
        report.sources.push_back(std::move(result->summary));
        for (auto& e : result->endpoints)
            if (keys.insert(endpoint_key(e.base_url)).second) report.endpoints.push_back(std::move(e));
    }
    return report;
}

void write_source_summary(const SourceSummary& s, core::JsonText& out) {
    out.raw("{");
    serialize_discovery_source(s.source, out);
    out.raw(",\"scanned\":").string(s.scanned);
    out.raw(",\"checked\":").number(std::uint64_t{s.checked});
    out.raw(",\"found\":").number(std::uint64_t{s.found});
    // The key is written even without a note, as null, so readers can rely on it being there.
    out.raw(",\"note\":");
    if (s.note)
        out.string(*s.note);
    else
        out.null();
    out.raw("}");
}

std::string discovery_report_json(const DiscoveryReport& report) {
    core::JsonText out;
    out.raw("{\"endpoints\":[");
    for (std::size_t i = 0; i < report.endpoints.size(); ++i) {
        if (i > 0) out.raw(",");
        write_discovered_endpoint(report.endpoints[i], out);
    }
    out.raw("],\"sources\":[");
    for (std::size_t i = 0; i < report.sources.size(); ++i) {
        if (i > 0) out.raw(",");
        write_source_summary(report.sources[i], out);
    }
    out.raw("],\"duration_ms\":").number(std::uint64_t{report.duration_ms});
    out.raw("}");
    return std::move(out).take();
}

core::Task<SourceResult> scan_localhost(const Prober& prober, std::vector<std::uint16_t> ports,
                                        core::CancelToken cancel) {
    SourceResult result;
    result.summary.source = DiscoverySource::Localhost;
    result.summary.scanned = "127.0.0.1 and ::1, ports " + ports_text(ports);

    auto first_targets = localhost_targets("127.0.0.1", ports);
    const std::size_t first_count = first_targets.size();
    auto first = co_await prober.probe_targets(std::move(first_targets), cancel);
    std::set<std::uint16_t> answered;
    for (const auto& e : first.endpoints)
        if (const auto port = url_port(e.base_url)) answered.insert(*port);

    std::vector<ProbeTarget> second_targets;
    for (auto& t : localhost_targets("[::1]", ports))
        if (!answered.contains(t.port)) second_targets.push_back(std::move(t));
    const std::size_t second_count = second_targets.size();
    auto second = co_await prober.probe_targets(std::move(second_targets), cancel);

    result.endpoints = std::move(first.endpoints);
    for (auto& e : second.endpoints) result.endpoints.push_back(std::move(e));
    result.summary.checked = static_cast<std::uint32_t>(first_count + second_count);
    result.summary.found = static_cast<std::uint32_t>(result.endpoints.size());
    co_return result;
}

core::Task<SourceResults> scan_for_servers(const Prober& prober, storage::DiscoverySettings settings,
                                           std::vector<std::uint16_t> ports, core::CancelToken cancel,
                                           SearchSeams seams) {
    // Owned jointly by this coroutine and the jobs, with its own copy of the prober, so a job does
    // not depend on the caller's references.
    struct Shared {
        explicit Shared(const Prober& p) : prober(p) {}
        Prober prober;
        storage::DiscoverySettings settings;
        std::vector<std::uint16_t> ports;
        std::shared_ptr<const SearchSeams> seams;
        std::mutex mutex;
        SourceResults results;
    };
    auto shared = std::make_shared<Shared>(prober);
    shared->settings = std::move(settings);
    shared->ports = std::move(ports);
    shared->seams = std::make_shared<const SearchSeams>(std::move(seams));
    core::LimitedJob job = [shared](std::size_t i, core::CancelToken token) -> core::Task<void> {
        // The coroutine gets everything as parameters because those are copied into its frame.
        // Captures would stay in the lambda object and dangle if that went away while the search
        // was suspended.
        return [](std::shared_ptr<Shared> s, std::size_t index, core::CancelToken t) -> core::Task<void> {
            std::optional<SourceResult> result;
            if (index == 0) {
                auto local = co_await scan_localhost(s->prober, s->ports, t);
                result = std::move(local);
            } else if (index == 1) {
                result = co_await scan_lan(s->prober, s->settings, s->ports, s->seams, t);
            } else {
                result = co_await scan_tailscale(s->prober, s->settings, s->ports, s->seams, t);
            }
            // Taken only after the search has finished, so the lock is not held across a co_await,
            // where the coroutine could resume on another thread.
            std::lock_guard g(s->mutex);
            s->results[index] = std::move(result);
        }(shared, i, std::move(token));
    };
    co_await core::run_limited(3, 3, std::nullopt, std::move(cancel), std::move(job));
    std::lock_guard g(shared->mutex);
    co_return std::move(shared->results);
}

core::Task<DiscoveryReport> run_discovery(const Prober& prober, storage::DiscoverySettings settings,
                                          core::CancelToken cancel, SearchSeams seams) {
    const auto started = Clock::now();
    // Has to come before `settings` is moved into the scan below.
    auto ports = scan_ports(settings.ports);
    auto results = co_await scan_for_servers(prober, std::move(settings), std::move(ports), std::move(cancel),
                                             std::move(seams));
    co_return merge_sources(std::move(results), duration_ms(Clock::now() - started));
}

}  // namespace tavlen::discovery
