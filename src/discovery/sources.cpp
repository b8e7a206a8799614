/*
 * Turns the user's LAN entries and the online Tailscale peers into probe targets, and the probe's
 * answer into a source result with notes on what was skipped or stayed silent. Both scans take the
 * same path: return none when the setting is off, collect hosts, pair them with the ports, probe,
 * then build the summary. LAN names are resolved first, on detached threads that may outlive the
 * scan, which is why the search seams are passed around as a shared pointer. System name lookup
 * also lives here and can be replaced through those seams.
 */
#include "discovery/sources.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/limited_jobs.hpp"
#include "core/notify.hpp"
#include "core/text_case.hpp"
#include "core/unicode_text.hpp"
#include "core/url.hpp"
#include "providers/endpoint.hpp"

namespace tavlen::discovery {
namespace {

namespace ip = boost::asio::ip;
using core::json::Kind;
using core::json::Value;

// Counts the non-blank entries taken from the settings, before repeats and refused ones are
// dropped.
constexpr std::size_t kMaxListed = 32;
constexpr std::size_t kChecksAtOnce = 8;
// Applied after sorting by name, so the same peers are kept from run to run while the set of
// online peers stays the same.
constexpr std::size_t kMaxPeers = 64;
constexpr std::string_view kJustAHost = "enter just a host name or IP address";

// Uses the error-code overload, so a host name gives none instead of an exception.
std::optional<ip::address> address_of(std::string_view text) {
    boost::system::error_code ec;
    const ip::address a = ip::make_address(text, ec);
    if (ec) return std::nullopt;
    return a;
}

std::string url_host_text(const ip::address& a) {
    return host_for_address(a).first;
}

// Wraps the address in a URL so that the providers' own scope rule decides. An address whose URL
// does not parse counts as public and is therefore refused.
bool is_public(const ip::address& a) {
    const auto url = core::parse_url(fmt::format("http://{}/", url_host_text(a)));
    return !url || providers::classify_host_scope(*url) == providers::ProviderScope::Public;
}

using Lookup = std::optional<std::vector<ip::address>>;
// TooLong stands for every wait that ends without an answer, cancellation included; a failed
// lookup is still Answered, with an empty Lookup.
enum class LookupEnd { Answered, TooLong };

// getaddrinfo cannot be stopped, so it runs on a thread of its own that may outlive the wait; it owns
// everything it touches.
core::Task<std::pair<LookupEnd, Lookup>> look_up(std::string host, std::shared_ptr<const SearchSeams> seams,
                                                 core::CancelToken cancel) {
    struct Box {
        std::mutex mutex;
        // Two levels of optional: the outer one is empty until the resolver returns, the inner one
        // is empty when the lookup failed.
        std::optional<Lookup> answer;
        core::Notify ready;
    };
    auto box = std::make_shared<Box>();
    std::thread([box, seams, host] {
        // The blocking call runs before the lock is taken. The waiter locks the same mutex after
        // its time limit, so holding it here would make the limit useless.
        Lookup found = seams->resolve(host);
        {
            std::lock_guard g(box->mutex);
            box->answer.emplace(std::move(found));
        }
        // Comes after the answer is stored and the lock released, so a woken waiter finds the
        // answer in place.
        box->ready.notify();
    }).detach();
    const auto outcome = co_await box->ready.wait(std::move(cancel), seams->lookup_limit);
    std::lock_guard g(box->mutex);
    if (outcome != core::WaitOutcome::Ready || !box->answer)
        co_return std::pair{LookupEnd::TooLong, Lookup{}};
    co_return std::pair{LookupEnd::Answered, std::move(*box->answer)};
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += separator;
        out += p;
    }
    return out;
}

// No notes gives none rather than an empty string, which the report writes as null.
std::optional<std::string> notes_text(const std::vector<std::string>& notes) {
    if (notes.empty()) return std::nullopt;
    return joined(notes, "; ");
}

std::string_view plural(std::size_t n) {
    return n == 1 ? "" : "s";
}

// The prober and the seams are held by reference across the await, so the caller must keep both
// alive until it ends. The scans do so by awaiting it in place with objects their own frames own.
core::Task<ProbeResult> probe_all(const Prober& prober, const SearchSeams& seams,
                                  std::vector<ProbeTarget> targets, core::CancelToken cancel) {
    // With no targets neither the replacement probe nor the prober is called.
    if (targets.empty()) co_return ProbeResult{};
    if (seams.probe) {
        auto result = co_await seams.probe(std::move(targets), std::move(cancel));
        co_return result;
    }
    auto result = co_await prober.probe_targets(std::move(targets), std::move(cancel));
    co_return result;
}

SourceResult nothing_scanned(DiscoverySource source, std::string note) {
    return SourceResult{{source, "nothing", 0, 0, std::move(note)}, {}};
}

SourceResult finished(DiscoverySource source, std::string scanned, std::uint32_t checked, ProbeResult probed,
                      const std::vector<std::string>& notes) {
    // Has to be read before the endpoints are moved into the result.
    const auto found = static_cast<std::uint32_t>(probed.endpoints.size());
    return SourceResult{{source, std::move(scanned), checked, found, notes_text(notes)},
                        std::move(probed.endpoints)};
}

// A missing member or one of another type counts as false, so a peer without "Online" is treated
// as offline.
bool is_true(const Value* v) {
    return v != nullptr && v->kind == Kind::Bool && v->boolean;
}

}  // namespace

std::optional<std::vector<ip::address>> system_resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing an address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
    std::vector<ip::address> out;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        std::optional<ip::address> address;
        if (a->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            // The socket structure holds the address in network byte order, while address_v4 takes
            // a host-order number. The IPv6 bytes below need no swap.
            address = ip::address_v4(ntohl(in->sin_addr.s_addr));
        } else if (a->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            ip::address_v6::bytes_type bytes;
            std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
            // The scope id ties a link-local address to its interface. It takes part in
            // comparison, so the same address on two interfaces is kept twice.
            address = ip::address_v6(bytes, in6->sin6_scope_id);
        }
        if (address && std::find(out.begin(), out.end(), *address) == out.end()) out.push_back(*address);
    }
    ::freeaddrinfo(found);
    if (out.empty()) return std::nullopt;
    return out;
}

core::Task<std::expected<LanHost, std::string>> check_lan_entry(std::string entry,
                                                                std::shared_ptr<const SearchSeams> seams,
                                                                core::CancelToken cancel) {
    // A view into the parameter, which lives in the coroutine's frame; entry must not change until
    // host is copied out below.
    std::string_view rest = entry;
    while (rest.starts_with("http://")) rest.remove_prefix(7);
    while (rest.starts_with("https://")) rest.remove_prefix(8);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.find('/') != std::string_view::npos) co_return std::unexpected(std::string(kJustAHost));
    // A colon is accepted in a bare IPv6 address such as fd00::1 or after an opening bracket;
    // elsewhere it is taken for a port.
    if (rest.find(':') != std::string_view::npos && !rest.starts_with('[') && !address_of(rest))
        co_return std::unexpected(std::string(kJustAHost));
    const std::string host(strip_brackets(rest));

    const std::optional<ip::address> literal = address_of(host);
    std::vector<ip::address> candidates;
    if (literal) {
        candidates.push_back(*literal);
    } else {
        auto looked = co_await look_up(host, seams, std::move(cancel));
        auto& [end, found] = looked;
        if (end == LookupEnd::TooLong)
            co_return std::unexpected(std::string("looking up the name took too long"));
        // The resolver can be replaced, so an empty list is handled like a failed lookup.
        if (!found || found->empty()) co_return std::unexpected(std::string("could not resolve the name"));
        candidates = std::move(*found);
    }
    // A name with both public and other addresses passes with the others alone; it is refused when
    // nothing is left.
    std::erase_if(candidates, is_public);
    if (candidates.empty())
        co_return std::unexpected(std::string("it is a public address; add it as a provider instead"));

    // The entry as typed stays the label in both results, so notes show what the user wrote.
    if (literal) {
        auto [text, addresses] = host_for_address(*literal);
        co_return LanHost{entry, std::move(text), std::move(addresses)};
    }
    co_return LanHost{entry, host, std::move(candidates)};
}

// Explains the silence of hosts the user listed. Hosts are matched to endpoints and open ports by
// label, so the labels must reach the probe's results unchanged. With 8080 and 1234 open on "nas",
// the note reads "nas: ports 8080, 1234 are open, but no model server answered".
std::vector<std::string> describe_host_result(const std::vector<LanHost>& listed,
                                              const std::vector<DiscoveredEndpoint>& endpoints,
                                              const std::vector<OpenPort>& open_ports) {
    std::vector<std::string> notes;
    for (const LanHost& host : listed) {
        const bool found = std::any_of(endpoints.begin(), endpoints.end(), [&](const DiscoveredEndpoint& e) {
            return e.host_label == host.host_label;
        });
        // One endpoint is enough to leave the host out of the notes, whatever its other ports did.
        if (found) continue;
        std::vector<std::string> open;
        for (const OpenPort& p : open_ports)
            if (p.host_label == host.host_label) open.push_back(std::to_string(p.port));
        if (open.empty())
            notes.push_back(fmt::format("{}: nothing answered on these ports", host.host_label));
        else if (open.size() == 1)
            notes.push_back(
                fmt::format("{}: port {} is open, but no model server answered", host.host_label, open[0]));
        else
            notes.push_back(fmt::format("{}: ports {} are open, but no model server answered",
                                        host.host_label, joined(open, ", ")));
    }
    return notes;
}

// Checks the listed entries, adds the subnet's hosts if asked, and probes every host on every
// port. Parameters are taken by value so that the coroutine's frame owns them across its awaits.
core::Task<std::optional<SourceResult>> scan_lan(Prober prober, storage::DiscoverySettings settings,
                                                 std::vector<std::uint16_t> ports,
                                                 std::shared_ptr<const SearchSeams> seams,
                                                 core::CancelToken cancel) {
    if (!settings.lan_enabled) co_return std::nullopt;

    std::vector<std::string> entries;
    for (const std::string& raw : settings.lan_hosts) {
        const std::string_view trimmed = core::trim_white_space(raw);
        if (trimmed.empty()) continue;
        entries.emplace_back(trimmed);
        // Blank entries do not use up the limit, but repeats do, since they are recognised only
        // after the checks.
        if (entries.size() == kMaxListed) break;
    }

    // Results land at their entry's index, so they are read in entry order however the checks finish.
    struct Checks {
        std::vector<std::string> entries;
        std::shared_ptr<const SearchSeams> seams;
        std::mutex mutex;
        std::vector<std::optional<std::expected<LanHost, std::string>>> results;
    };
    auto checks = std::make_shared<Checks>();
    checks->entries = entries;
    checks->seams = seams;
    // Sized before the jobs start; they assign to their own slot and never grow the vector.
    checks->results.resize(entries.size());
    core::LimitedJob job = [checks](std::size_t i, core::CancelToken token) -> core::Task<void> {
        // The inner lambda captures nothing and gets its state as parameters, which are copied
        // into the coroutine's frame. Captures would live in the lambda object, which is gone once
        // this call returns.
        return [](std::shared_ptr<Checks> c, std::size_t index, core::CancelToken t) -> core::Task<void> {
            // Awaited before the lock is taken, so the mutex is never held across a suspension.
            auto checked = co_await check_lan_entry(c->entries[index], c->seams, std::move(t));
            std::lock_guard g(c->mutex);
            c->results[index] = std::move(checked);
        }(checks, i, std::move(token));
    };
    // The token is copied here because the probe further down needs it too.
    co_await core::run_limited(entries.size(), kChecksAtOnce, std::nullopt, cancel, std::move(job));

    std::vector<std::string> notes;
    std::vector<std::string> labels;
    std::vector<LanHost> listed;
    std::set<std::string> seen_hosts;
    {
        std::lock_guard g(checks->mutex);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            auto& result = checks->results[i];
            if (!result) continue;  // cancelled before it was checked
            if (!*result) {
                notes.push_back(fmt::format("skipped {}: {}", entries[i], result->error()));
                continue;
            }
            // "NAS" and "nas" are one host: the first entry keeps its label and later ones go
            // without a note. This compares host text, so a name and its address remain two hosts.
            if (!seen_hosts.insert(core::ascii_lowercase((*result)->host)).second) continue;
            labels.push_back((*result)->host_label);
            listed.push_back(std::move(**result));
        }
    }

    // The listed hosts stay in a vector of their own because they alone get notes; a note for each
    // silent subnet address would flood the report.
    std::vector<LanHost> hosts = listed;
    if (settings.scan_subnet) {
        const auto ranges = list_lan_interfaces(seams->interfaces);
        if (ranges.empty()) notes.emplace_back("no private IPv4 network found to scan");
        // This computer's addresses and those of the listed hosts are left out of the sweep, so
        // they are not probed a second time under another label.
        auto skip = own_addresses(seams->interfaces);
        for (const LanHost& host : listed) skip.insert(host.addresses.begin(), host.addresses.end());
        for (auto& text : range_texts(ranges)) labels.push_back(std::move(text));
        for (const auto& a : subnet_hosts(ranges, std::move(skip)))
            hosts.push_back(LanHost{a.to_string(), a.to_string(), {ip::address(a)}});
    }

    std::vector<ProbeTarget> targets;
    for (const LanHost& host : hosts)
        for (const auto port : ports)
            targets.push_back(
                ProbeTarget{host.host_label, host.host, host.addresses, port, DiscoverySource::Lan});
    // Read before the targets are moved away. Three hosts and five ports give 15.
    const auto checked = static_cast<std::uint32_t>(targets.size());
    ProbeResult probed = co_await probe_all(prober, *seams, std::move(targets), std::move(cancel));

    for (auto& note : describe_host_result(listed, probed.endpoints, probed.open_ports))
        notes.push_back(std::move(note));
    std::string scanned;
    if (!labels.empty()) {
        scanned = fmt::format("{}, ports {}", joined(labels, ", "), ports_text(ports));
    } else {
        scanned = "nothing";
        // The hint appears when nothing else explains an empty scan; a refused entry or a missing
        // network has already left a note.
        if (notes.empty()) notes.emplace_back("add hosts to check, or turn on subnet scanning");
    }
    co_return finished(DiscoverySource::Lan, std::move(scanned), checked, std::move(probed), notes);
}

// Reads the client's status JSON, picks the online peers that belong in the search, and probes
// them in name order. A failed command or a backend that is not running ends the scan with a note
// and no targets.
core::Task<std::optional<SourceResult>> scan_tailscale(Prober prober, storage::DiscoverySettings settings,
                                                       std::vector<std::uint16_t> ports,
                                                       std::shared_ptr<const SearchSeams> seams,
                                                       core::CancelToken cancel) {
    if (!settings.tailscale_enabled) co_return std::nullopt;
    std::vector<std::string> args{"status", "--json"};
    auto status = co_await seams->tailscale.run_tailscale(std::move(args), cancel);
    if (!status) {
        const TailscaleError& error = status.error();
        co_return nothing_scanned(DiscoverySource::Tailscale,
                                  error.kind == TailscaleError::Kind::NotInstalled
                                      ? error.text()
                                      : fmt::format("could not read Tailscale status: {}", error.message));
    }
    const Value* state = status_member(&*status, "BackendState");
    // A missing or non-text state becomes "Unknown", which is not "Running", so the scan stops
    // with "Tailscale is not connected (Unknown)".
    const std::string backend = state != nullptr && state->kind == Kind::String ? state->string : "Unknown";
    if (backend != "Running")
        co_return nothing_scanned(DiscoverySource::Tailscale,
                                  fmt::format("Tailscale is not connected ({})", backend));

    // These pointers reach into status, which must stay alive and unchanged while they are used.
    // Sorting them by key makes the order independent of the JSON's.
    std::vector<const core::json::Member*> members;
    if (const Value* peers = status_member(&*status, "Peer"); peers != nullptr && peers->kind == Kind::Object)
        for (const auto& m : peers->members) members.push_back(&m);
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return a->key < b->key; });

    std::size_t offline = 0;
    std::size_t shared_or_rented = 0;
    std::vector<TailscalePeer> peers;
    for (const auto* m : members) {
        const Value* peer = &m->value;
        // The tests run in this order so that a peer is counted once: one that is both shared and
        // offline adds to shared_or_rented, not to offline.
        if (is_true(status_member(peer, "ShareeNode"))) {
            ++shared_or_rented;
            continue;
        }
        const Value* location = status_member(peer, "Location");
        // Both signs are needed: a peer that offers itself as an exit node but has no location
        // object is still searched.
        if (is_true(status_member(peer, "ExitNodeOption")) && location != nullptr &&
            location->kind == Kind::Object) {
            ++shared_or_rented;
            continue;
        }
        if (!is_true(status_member(peer, "Online"))) {
            ++offline;
            continue;
        }
        std::optional<ip::address> v4, v6;
        if (const Value* ips = status_member(peer, "TailscaleIPs");
            ips != nullptr && ips->kind == Kind::Array)
            for (const Value& item : ips->items) {
                const auto a = whole_address(item);
                if (a && a->is_v4() && !v4) v4 = a;
                if (a && a->is_v6() && !v6) v6 = a;
            }
        // A peer without a usable address is dropped and appears in no count.
        if (!v4 && !v6) continue;
        // IPv4 is preferred; IPv6 serves when it is the peer's sole kind.
        const ip::address address = v4 ? *v4 : *v6;
        const Value* name = status_member(peer, "HostName");
        std::string label = name != nullptr && name->kind == Kind::String && !name->string.empty()
                                ? name->string
                                : address.to_string();
        peers.push_back(TailscalePeer{std::move(label), address});
    }
    std::vector<std::pair<std::string, TailscalePeer>> keyed;
    // std::move is only a cast here: the key is computed before emplace_back moves the peer.
    for (auto& p : peers) keyed.emplace_back(core::lowercase(p.host_label), std::move(p));
    // Peers whose names differ only in case have equal keys and keep the order of their status
    // keys.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // With 70 online peers, 64 are checked and 6 are reported in the notes.
    const std::size_t past_limit = keyed.size() > kMaxPeers ? keyed.size() - kMaxPeers : 0;
    if (past_limit > 0) keyed.resize(kMaxPeers);

    std::vector<std::string> labels;
    std::vector<ProbeTarget> targets;
    for (const auto& [key, peer] : keyed) {
        labels.push_back(peer.host_label);
        for (const auto port : ports)
            targets.push_back(ProbeTarget{
                peer.host_label, url_host_text(peer.address), {}, port, DiscoverySource::Tailscale});
    }
    std::string scanned = labels.empty()
                              ? std::string("no online peers")
                              : fmt::format("{} online peer{} ({}), ports {}", labels.size(),
                                            plural(labels.size()), joined(labels, ", "), ports_text(ports));
    const auto checked = static_cast<std::uint32_t>(targets.size());
    ProbeResult probed = co_await probe_all(prober, *seams, std::move(targets), std::move(cancel));

    std::vector<std::string> notes;
    // Zero counts leave no note, so a run that skipped nobody reports none.
    if (offline > 0) notes.push_back(fmt::format("{} offline peer{} skipped", offline, plural(offline)));
    if (shared_or_rented > 0)
        notes.push_back(
            fmt::format("{} shared or rented node{} skipped", shared_or_rented, plural(shared_or_rented)));
    if (past_limit > 0)
        notes.push_back(fmt::format("{} online peer{} not checked, past the limit of {}", past_limit,
                                    plural(past_limit), kMaxPeers));
    co_return finished(DiscoverySource::Tailscale, std::move(scanned), checked, std::move(probed), notes);
}

}  // namespace tavlen::discovery
