#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cancel_token.hpp"
#include "core/runtime.hpp"
#include "core/url.hpp"

namespace tavlen::core {

// Decides, before a socket is opened, whether a connection to an address (as the name lookup resolved
// it) may be made. A refused address fails the request as unreachable before any packet leaves.
using DestinationGuard = std::function<bool(const IpAddress&)>;

// Dotted decimal, or the compressed IPv6 form without brackets.
std::string address_text(const IpAddress& address);

// True for 127.0.0.0/8 (also written IPv4-mapped, ::ffff:127.x.y.z) and ::1.
bool is_loopback_address(const IpAddress& address);
// The guard every test and test tool sets: loopback addresses only.
DestinationGuard loopback_only_guard();

// The settings of one client, applied to every request it sends.
struct HttpClientSettings {
    std::string user_agent;
    // Name lookup, TCP and TLS of one connection attempt.
    std::chrono::milliseconds connect_timeout{5000};
    // Idle time before the first TCP keep-alive probe, and between probes.
    std::chrono::seconds keepalive_idle{30};
    // Body bytes a response holds for its reader before the transfer is paused until the reader takes
    // them (back-pressure).
    std::size_t max_buffered_body = 256 * 1024;
    // None lets every destination through.
    DestinationGuard destination_guard;
    // Names that resolve to a fixed address instead of a lookup, each "HOST:PORT:ADDRESS" (an IPv6
    // address in brackets). The guard still judges the address.
    std::vector<std::string> pinned_names;
    // A file of CA certificates that TLS peers are verified against instead of the system's; empty keeps
    // the system's. Verification itself is never turned off.
    std::string ca_file;
};

struct HttpHeader {
    std::string name;
    std::string value;
    // A header that carries a secret (Authorization): it never reaches a log or an error text.
    bool sensitive = false;
};

// A request as built by its caller. A request that could not be built carries `fault`, which the send
// reports as its failure without opening a connection.
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    std::string body;
    // A total time limit of the transfer, from sending to the body's end.
    std::optional<std::chrono::milliseconds> total_limit;
    std::optional<std::string> fault;
    // Sent on a new connection. A request sent on a kept connection that closes before any answer is sent
    // again by the client on its own; one that must reach the server at most once asks for this.
    bool fresh_connection = false;
};

// Why a transfer failed. `description` comes from the client's error buffer (or the request's fault);
// `causes` are the underlying causes, outermost first. Neither ever holds a header value.
struct HttpFailure {
    enum class Kind { TimedOut, BadContent, Other };
    Kind kind = Kind::Other;
    std::string description;
    std::vector<std::string> causes;
    // The kind of a transfer's failure alone ("Couldn't connect to server"), naming no address or URL;
    // empty where no transfer ran, whose description names none either.
    std::string summary;
};

// What one wait of an exchange ended with.
struct HttpEvent {
    enum class Kind {
        Head,       // head(): the status line and headers have arrived
        Piece,      // next_piece(): body bytes in `bytes`
        End,        // next_piece(): the body is complete
        Failed,     // the transfer failed: `failure`
        Cancelled,  // the token was cancelled (checked first on every wake)
        TimedOut,   // the wait's own time-out passed
    };
    Kind kind = Kind::End;
    std::string bytes;
    HttpFailure failure;
};

class HttpClient;

// One request in flight and its response. Move-only; destroying it removes the transfer from the
// client and frees it (its connection attempt or connection is closed). One coroutine at a time may
// wait on it; the waits resume on the waiting coroutine's executor.
class HttpExchange {
public:
    HttpExchange(HttpExchange&&) noexcept;
    HttpExchange& operator=(HttpExchange&&) noexcept;
    ~HttpExchange();

    // Waits for the response's head.
    Task<HttpEvent> head(CancelToken token, std::optional<std::chrono::steady_clock::duration> timeout = {});
    // Waits for the next body bytes (all that arrived since the last call), the end or a failure.
    Task<HttpEvent> next_piece(CancelToken token, std::optional<std::chrono::steady_clock::duration> timeout = {});

    // Valid once head() returned Head.
    int status() const;
    // The final response's headers in the order received (names as sent).
    const std::vector<std::pair<std::string, std::string>>& headers() const;
    // The first header of that name (ASCII case-insensitive), or none.
    std::optional<std::string> header(const std::string& name) const;

    struct Transfer;

private:
    friend class HttpClient;
    HttpExchange(std::shared_ptr<void> client, std::shared_ptr<Transfer> transfer);
    std::shared_ptr<void> client_;
    std::shared_ptr<Transfer> transfer_;
};

// The HTTP client: one libcurl multi handle driven by a thread of its own, which pools connections for
// every request. Cheap to copy (copies share the client); safe to use from many threads at once. No
// redirect is followed, no proxy is used (the environment's proxy variables are ignored), no overall or
// read time-out is set, no Accept-Encoding and no "Expect:" header are sent, and nothing is logged.
class HttpClient {
public:
    // Fails with the library's text when the client cannot be set up.
    static std::expected<HttpClient, std::string> create(HttpClientSettings settings);

    // Starts sending at once.
    HttpExchange send(HttpRequest request) const;

    // The settings the client was made with.
    const HttpClientSettings& settings() const;

private:
    friend class HttpExchange;
    struct Impl;
    explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace tavlen::core
