/*
 * Finds model servers by connecting to targets and asking what answers for its model list.
 * probe_targets() runs probe_endpoint() for the targets through run_limited() and gathers the
 * outcomes under one mutex. For a single target, connection_test() comes first; only if a port
 * accepts are the two protocols tried over HTTP, in an order chosen by the port. The outcome is a
 * recognised endpoint, an open port that neither protocol explained, or nothing. Time limits are
 * kept by deadlines, so the steps inside a stage share one budget.
 */
#include "discovery/probe.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/limited_jobs.hpp"
#include "core/limits.hpp"
#include "providers/model_listing.hpp"
#include "providers/provider_http.hpp"

namespace tavlen::discovery {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using providers::ProviderKind;

core::IpAddress core_address(const asio::ip::address& a) {
    if (a.is_v4()) return core::Ipv4Address{a.to_v4().to_uint()};
    const auto bytes = a.to_v6().to_bytes();
    core::Ipv6Address out;
    // Joins two network-order bytes into one piece: 0xFE and 0x80 become 0xFE80. A scope id is not
    // carried over.
    for (std::size_t i = 0; i < 8; ++i) out.pieces[i] = std::uint16_t((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    return out;
}

// Runs make(token) until it ends or the deadline passes; none when the deadline (or `cancel`) came first.
template <typename T>
core::Task<std::optional<T>> within(Clock::time_point deadline, core::CancelToken cancel,
                                    std::function<core::Task<T>(core::CancelToken)> make) {
    // Shared between this coroutine and the job, so the job has a place to write that does not
    // depend on this frame.
    auto slot = std::make_shared<std::optional<T>>();
    core::LimitedJob job = [slot, make = std::move(make)](std::size_t, core::CancelToken token) -> core::Task<void> {
        // The inner lambda captures nothing and takes its state as parameters, because parameters
        // are copied into the coroutine's frame while captures stay in the lambda object, which
        // may be gone when the coroutine resumes.
        return [](std::shared_ptr<std::optional<T>> out, std::function<core::Task<T>(core::CancelToken)> run,
                  core::CancelToken t) -> core::Task<void> {
            T value = co_await run(t);
            // A value that arrives after the cancel is dropped, so the caller sees none rather
            // than a late result.
            if (!t.is_cancelled()) out->emplace(std::move(value));
        }(slot, make, std::move(token));
    };
    co_await core::run_limited(1, 1, deadline, std::move(cancel), std::move(job));
    co_return std::move(*slot);
}

// One TCP connection attempt within the limit, closed at once. The guard judges the address first.
core::Task<bool> connect_within(asio::ip::address address, std::uint16_t port, Clock::duration limit,
                                const core::DestinationGuard& guard) {
    using namespace asio::experimental::awaitable_operators;
    // Asked before a socket exists, so a refused address sees no traffic. An empty guard refuses
    // nothing.
    if (guard && !guard(core_address(address))) co_return false;
    // Callers pass what is left of a deadline, which may be zero or negative by now.
    if (limit <= Clock::duration::zero()) co_return false;
    const auto executor = co_await asio::this_coro::executor;
    const asio::ip::tcp::endpoint endpoint(address, port);
    // Opened by hand so that close-on-exec is set as the descriptor is created; a program started
    // meanwhile from another thread cannot inherit it.
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return false;
    asio::ip::tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.assign(endpoint.protocol(), fd, ec);
    // A failed assign leaves the descriptor with us. After a successful one the socket owns it and
    // closes it on every return path.
    if (ec) {
        ::close(fd);
        co_return false;
    }
    asio::steady_timer timer(executor, limit);
    // The first operation to finish cancels the other; index 0 is the connect, index 1 the timer.
    // as_tuple turns errors into values, so a refused connection ends the wait at once. If it were
    // thrown, the operator would go on waiting for the timer to succeed.
    auto outcome = co_await (socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() != 0) co_return false;
    const auto [connect_error] = std::get<0>(outcome);
    co_return !connect_error;
}

// The addresses a name stands for, in the resolver's order; empty when it has none.
std::vector<asio::ip::address> look_up(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    // Without a socket type the resolver may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    std::vector<asio::ip::address> out;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return out;
    for (addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
            asio::ip::tcp::endpoint e;
            // The endpoint takes the raw socket address, family included, and the copy is bounded
            // by its capacity. The address is then stored by value, so the list can be freed
            // afterwards.
            std::memcpy(e.data(), a->ai_addr, std::min<std::size_t>(a->ai_addrlen, e.capacity()));
            out.push_back(e.address());
        }
    }
    ::freeaddrinfo(found);
    return out;
}

std::optional<asio::ip::address> literal_address(std::string_view host) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(std::string(strip_brackets(host)), ec);
    if (ec) return std::nullopt;
    return address;
}

struct Connected {
    // The listed address that accepted, when the target listed its addresses.
    std::optional<asio::ip::address> listed;
};

// The connection test of one target; none when nothing accepted within the source's limit.
core::Task<std::optional<Connected>> connection_test(const ProbeTarget& target, Clock::duration limit,
                                                     const core::DestinationGuard& guard, core::CancelToken cancel) {
    // One deadline for the whole test: a name's look-up and its connection attempts draw on the
    // same limit.
    const auto deadline = Clock::now() + limit;
    if (!target.addresses.empty()) {
        // IPv4 addresses go first; within each family the target's order is kept.
        std::vector<asio::ip::address> ordered;
        for (const auto& a : target.addresses)
            if (a.is_v4()) ordered.push_back(a);
        for (const auto& a : target.addresses)
            if (!a.is_v4()) ordered.push_back(a);
        // Equal shares keep one silent address from using up the time of the others: 900 ms over
        // three addresses gives 300 ms each. Time saved by a quick refusal is not passed on.
        const auto each = limit / static_cast<long>(ordered.size());
        for (const auto& a : ordered) {
            const auto left = std::min<Clock::duration>(each, deadline - Clock::now());
            if (cancel.is_cancelled()) co_return std::nullopt;
            const bool open = co_await connect_within(a, target.port, left, guard);
            if (open) co_return Connected{a};
        }
        co_return std::nullopt;
    }
    std::vector<asio::ip::address> resolved;
    if (const auto literal = literal_address(target.host)) {
        resolved.push_back(*literal);
    } else {
        std::function<core::Task<std::vector<asio::ip::address>>(core::CancelToken)> lookup =
            [host = std::string(strip_brackets(target.host)), port = target.port](core::CancelToken token)
            -> core::Task<std::vector<asio::ip::address>> {
            return [](std::string h, std::uint16_t p, core::CancelToken t) -> core::Task<std::vector<asio::ip::address>> {
                // The look-up cannot be stopped: the quit leaves it running (it owns its copies).
                core::OnQuit how = core::OnQuit::abandoned("a host name look-up", std::move(t));
                auto found = co_await core::run_blocking(std::move(how), [h, p] { return look_up(h, p); });
                if (!found) co_return std::vector<asio::ip::address>{};
                co_return std::move(*found);
            }(host, port, std::move(token));
        };
        auto found = co_await within(deadline, cancel, std::move(lookup));
        // No value means the deadline or a cancel came first. A failed look-up gives an empty list
        // instead, and the loop below then finds nothing to try.
        if (!found) co_return std::nullopt;
        resolved = std::move(*found);
    }
    for (const auto& a : resolved) {
        if (cancel.is_cancelled()) co_return std::nullopt;
        // Unlike a listed address, a resolved one may use all the time still left.
        const bool open = co_await connect_within(a, target.port, deadline - Clock::now(), guard);
        // Leaves listed empty, so probe_endpoint() does not pin the connection to this address.
        if (open) co_return Connected{};
    }
    co_return std::nullopt;
}

std::string url_address_text(const asio::ip::address& a) {
    return a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
}

std::string_view protocol_server_name(ProviderKind kind) {
    return kind == ProviderKind::Ollama ? providers::kServerOllama : providers::kServerGeneric;
}

// Rounds down and clamps to the 32-bit range, so 12.9 ms becomes 12 and a very long span does not
// wrap.
std::uint32_t whole_milliseconds(Clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, core::kU32Max));
}

bool is_key_status(std::uint16_t status) { return status == 401 || status == 403; }

// Whether the server root's "api/version" answers an object with a text "version": an OpenAI-compatible
// listing from a server that speaks Ollama's protocol too.
core::Task<bool> answers_version(const providers::ProviderContext& ctx, const providers::Endpoint& endpoint,
                                 std::chrono::milliseconds limit, core::CancelToken cancel) {
    // Set before the request goes out, so reading the body gets what the reply's head left of the
    // limit.
    const auto deadline = Clock::now() + limit;
    auto request = providers::request_at_root(ctx.client, endpoint, "GET", "api/version");
    auto response = co_await providers::send_request(std::move(request), limit, cancel);
    if (!response) co_return false;
    auto value = co_await providers::read_json_reply(ctx, *response, deadline, cancel);
    if (!value || !value->is_object()) co_return false;
    const auto version = value->find("version");
    co_return version != value->end() && version->is_string();
}

}  // namespace

// Removes any run of either bracket from both ends, without checking that they pair. The result
// points into text, which must outlive it.
std::string_view strip_brackets(std::string_view text) {
    while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
    return text;
}

// Writes one member without braces or commas; the caller supplies both.
void serialize_discovery_source(DiscoverySource source, core::JsonText& out) {
    out.raw("\"source\":").string(storage::to_text(source));
}

// The commas are written by hand, so a new member needs its own separator. The order of the calls
// is the order of the members in the JSON.
void write_discovered_endpoint(const DiscoveredEndpoint& e, core::JsonText& out) {
    out.raw("{");
    serialize_discovery_source(e.source, out);
    out.raw(",\"host_label\":").string(e.host_label);
    out.raw(",\"base_url\":").string(e.base_url);
    out.raw(",");
    providers::serialize_provider_kind(e.kind, out);
    out.raw(",\"server\":").string(e.server);
    out.raw(",");
    providers::serialize_provider_scope(e.scope, out);
    out.raw(",\"latency_ms\":").number(std::uint64_t{e.latency_ms});
    out.raw(",\"requires_key\":").boolean(e.requires_key);
    out.raw(",\"models\":");
    providers::write_model_infos(e.models, out);
    out.raw("}");
}

// There is no default label, so a compiler can warn when a new source is not handled; the return
// after the switch covers values outside the enumerators.
std::chrono::milliseconds ProbeLimits::connect_limit(DiscoverySource source) const {
    switch (source) {
        case DiscoverySource::Localhost: return localhost_connect;
        case DiscoverySource::Lan: return lan_connect;
        case DiscoverySource::Tailscale: return tailscale_connect;
    }
    return localhost_connect;
}

Prober::Prober(providers::ProviderContext shared, ProbeLimits limits) : shared_(std::move(shared)), limits_(limits) {}

// The first reply head decides: any status but 401 or 403 counts as healthy, even a 404 or 500. If
// "/health" itself asks for a key, the answer is false and "/" is not tried. Other failures move
// on to "/", and a cancel ends the check with false.
core::Task<bool> Prober::check_health(const providers::ProviderContext& ctx, const core::Url& base_url,
                                      core::CancelToken cancel) const {
    // Built from scheme, host and port alone, so a path such as "/v1" in the base URL is left out.
    std::string root = base_url.scheme + "://" + base_url.host;
    if (base_url.port) root += ":" + std::to_string(*base_url.port);
    for (const char* path : {"/health", "/"}) {
        core::HttpRequest request;
        request.url = root + path;
        request.total_limit = limits_.health;
        // Each is asked once, even where the listing left a kept connection that closes unanswered.
        request.fresh_connection = true;
        auto exchange = ctx.client.http.send(std::move(request));
        const auto event = co_await exchange.head(cancel, limits_.health);
        if (event.kind == core::HttpEvent::Kind::Head) co_return !is_key_status(static_cast<std::uint16_t>(exchange.status()));
        if (event.kind == core::HttpEvent::Kind::Cancelled) co_return false;
    }
    co_return false;
}

// Tries both protocols in turn and returns at the first convincing answer. In the loop, continue
// means this protocol did not settle it; the code after the loop decides when neither did.
core::Task<ProbeOutcome> Prober::probe_endpoint(ProbeTarget target, core::CancelToken cancel) const {
    const auto& guard = shared_.client.http.settings().destination_guard;
    const Clock::duration connect_limit = limits_.connect_limit(target.source);
    const auto connected = co_await connection_test(target, connect_limit, guard, cancel);
    if (!connected) co_return std::monostate{};

    std::optional<providers::ProviderContext> pinned;
    // With a named host and a listed address that accepted, the requests get a context built for
    // that address. A literal host already is the address, and a host found by look-up uses the
    // shared context.
    if (connected->listed && !literal_address(target.host))
        pinned.emplace(providers::pinned_provider_context(shared_, std::string(strip_brackets(target.host)), target.port,
                                                          url_address_text(*connected->listed)));
    // Refers into pinned where that is set, so pinned has to stay alive and unchanged for the rest
    // of the probe.
    const providers::ProviderContext& ctx = pinned ? *pinned : shared_;

    // Port 11434 is Ollama's default, so its own protocol is asked first there; elsewhere the
    // OpenAI-compatible listing is the likelier answer.
    const std::array<ProviderKind, 2> order = target.port == 11434
                                                  ? std::array{ProviderKind::Ollama, ProviderKind::OpenAiCompatible}
                                                  : std::array{ProviderKind::OpenAiCompatible, ProviderKind::Ollama};
    // Holds a generic OpenAI-compatible result whose server also answers "api/version". If
    // Ollama's protocol is still to come and settles the matter, that result wins; otherwise this
    // one is returned after the loop.
    std::optional<DiscoveredEndpoint> set_aside;
    for (const auto kind : order) {
        const std::string text = kind == ProviderKind::Ollama ? fmt::format("http://{}:{}", target.host, target.port)
                                                              : fmt::format("http://{}:{}/v1", target.host, target.port);
        auto url = providers::validate_base_url(text);
        if (!url) continue;
        const providers::Endpoint endpoint{*url, std::nullopt, kind};
        DiscoveredEndpoint found{target.source, target.host_label, url->text(), kind, std::string(protocol_server_name(kind)),
                                 providers::classify_host_scope(*url), 0, false, {}};

        const auto started = Clock::now();
        using Listed = std::expected<providers::ModelListing, providers::ProviderError>;
        std::function<core::Task<Listed>(core::CancelToken)> list = [&ctx, &endpoint](core::CancelToken token) {
            return providers::fetch_model_list(ctx, endpoint, std::move(token));
        };
        auto listing = co_await within(started + limits_.listing, cancel, std::move(list));
        // Measures the model listing from request to result, without the connection test or the
        // later detail requests.
        found.latency_ms = whole_milliseconds(Clock::now() - started);
        // Two layers: an empty optional means time ran out or a cancel came, while a present value
        // holds either a listing or an error.
        if (!listing) continue;

        if (*listing) {
            auto& listed = **listing;
            found.server = listed.server;
            found.models = std::move(listed.models);
            if (kind == ProviderKind::OpenAiCompatible && found.server == providers::kServerGeneric) {
                const bool speaks_ollama = co_await answers_version(ctx, endpoint, limits_.version, cancel);
                if (speaks_ollama) {
                    set_aside = std::move(found);
                    continue;
                }
            }
            // Done for the result that is returned here; one that was set aside goes out without
            // this step.
            co_await providers::fetch_model_details(ctx, endpoint, found.models, cancel);
            co_return found;
        }

        const auto& error = listing->error();
        // Errors other than 401 and 403 say nothing about a key, so the next protocol is tried.
        if (error.kind != providers::ProviderError::Kind::Status || !is_key_status(error.status)) continue;
        // This flag settles it without further requests. No listing was read, so models stays
        // empty and requires_key tells the caller why.
        if (error.openai_error) {
            found.requires_key = true;
            co_return found;
        }
        // An Ollama-style refusal on the OpenAI-compatible path is weaker evidence, so the
        // endpoint is reported only if the server root answers without asking for a key.
        if (error.ollama_error && kind == ProviderKind::OpenAiCompatible) {
            const bool healthy = co_await check_health(ctx, *url, cancel);
            if (!healthy) continue;
            found.requires_key = true;
            found.server = std::string(providers::kServerGeneric);
            co_return found;
        }
    }
    if (set_aside) co_return std::move(*set_aside);
    co_return OpenPort{target.host_label, target.port};
}

core::Task<ProbeResult> Prober::probe_targets(std::vector<ProbeTarget> targets, core::CancelToken cancel) const {
    struct Collected {
        std::mutex mutex;
        ProbeResult result;
    };
    // Shared with the jobs, which append to it under its mutex as they finish.
    auto collected = std::make_shared<Collected>();
    auto shared_targets = std::make_shared<const std::vector<ProbeTarget>>(std::move(targets));
    const Prober self = *this;
    core::LimitedJob job = [self, shared_targets, collected](std::size_t i, core::CancelToken token) -> core::Task<void> {
        // Parameters again, as in within(): the frame gets its own prober, target and token, so
        // nothing depends on the job object while the probe is suspended.
        return [](Prober prober, ProbeTarget target, std::shared_ptr<Collected> out, core::CancelToken t) -> core::Task<void> {
            auto outcome = co_await prober.probe_endpoint(std::move(target), std::move(t));
            std::lock_guard g(out->mutex);
            // A target where nothing accepted holds monostate, matches neither line and leaves no
            // trace in the result.
            if (auto* e = std::get_if<DiscoveredEndpoint>(&outcome)) out->result.endpoints.push_back(std::move(*e));
            if (auto* p = std::get_if<OpenPort>(&outcome)) out->result.open_ports.push_back(std::move(*p));
        }(self, (*shared_targets)[i], collected, std::move(token));
    };
    co_await core::run_limited(shared_targets->size(), limits_.in_flight, std::nullopt, std::move(cancel), std::move(job));
    std::lock_guard g(collected->mutex);
    ProbeResult result = std::move(collected->result);
    // Jobs finish in no fixed order, so sorting by label and URL gives a repeatable list; open
    // ports are sorted by label and number in the same way.
    std::stable_sort(result.endpoints.begin(), result.endpoints.end(), [](const auto& a, const auto& b) {
        return std::tie(a.host_label, a.base_url) < std::tie(b.host_label, b.base_url);
    });
    std::stable_sort(result.open_ports.begin(), result.open_ports.end(), [](const auto& a, const auto& b) {
        return std::tie(a.host_label, a.port) < std::tie(b.host_label, b.port);
    });
    co_return result;
}

}  // namespace tavlen::discovery
