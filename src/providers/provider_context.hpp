#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "core/guarded.hpp"
#include "core/http_client.hpp"
#include "providers/think_start_map.hpp"

namespace tavlen::providers {

// Every limit of the road to model servers, with the values the program runs with. Tests shorten them.
struct ProviderLimits {
    // The time limit a chat request gives send_request, and its reading limit until the first line with
    // output.
    std::chrono::milliseconds first_data_timeout = std::chrono::seconds(1800);
    // The reading limit of a chat request after each line with output.
    std::chrono::milliseconds line_timeout = std::chrono::seconds(300);
    // Name lookup, TCP and TLS of one connection attempt.
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
    std::chrono::seconds keepalive_idle{30};
    // An error answer's body: the bytes read at most, and the wait for each piece.
    std::size_t error_body_limit = 2048;
    std::chrono::milliseconds error_body_piece_timeout = std::chrono::seconds(5);
    // A streamed reply: one line, and the whole body.
    std::size_t max_line_bytes = 4194304;
    std::uint64_t max_reply_bytes = 134217728;
    // Model listings: the listing request, one api/show, and a side request at the server's root.
    std::chrono::milliseconds listing_timeout = std::chrono::seconds(15);
    std::chrono::milliseconds show_timeout = std::chrono::seconds(4);
    std::chrono::milliseconds root_json_timeout = std::chrono::seconds(3);
    // The details step of an Ollama listing: how many models, how many requests at once, and its deadline.
    std::size_t details_max_models = 40;
    std::size_t details_in_flight = 4;
    std::chrono::milliseconds details_deadline = std::chrono::seconds(10);
    // The loaded models of a llama.cpp router whose props are asked for.
    std::size_t props_max_models = 8;
    // The listing of a server test, from the request to the listed models.
    std::chrono::milliseconds server_test_timeout = std::chrono::seconds(8);
    // A JSON reply body that is read whole before it is parsed.
    std::size_t max_json_reply_bytes = 8388608;
    // The tool-call test's request, from connecting to the last byte of the answer.
    std::chrono::milliseconds tool_test_timeout = std::chrono::seconds(120);
};

// The one client for model servers with the limits its requests apply. Cheap to copy.
struct ProviderClient {
    core::HttpClient http;
    std::size_t error_body_limit = 2048;
    std::chrono::milliseconds error_body_piece_timeout = std::chrono::seconds(5);
};

using ServerSet = core::Guarded<std::set<std::string>>;

// The process-wide state of the road to model servers, built once at start-up and borrowed by every
// model request. The three collections are shared with whoever copies them out and live as long as the
// process; each mutex is held for one lookup or update only, never across an await.
struct ProviderContext {
    // Builds the client. `destination_guard`, when set, refuses every connection it does not allow before
    // a packet leaves (the test tools set the loopback-only guard; the program sets none). A client that
    // cannot be built is a broken invariant: the process ends.
    explicit ProviderContext(ProviderLimits limits = {}, core::DestinationGuard destination_guard = {});
    // A context whose client has exactly these settings (the limits' client fields are not applied).
    ProviderContext(ProviderLimits limits, core::HttpClientSettings settings);

    ProviderClient client;
    // Server keys of servers that refused "stream_options".
    std::shared_ptr<ServerSet> stream_options_refused;
    // Server keys of servers known to run llama.cpp.
    std::shared_ptr<ServerSet> llama_cpp_servers;
    std::shared_ptr<core::Guarded<ThinkStartMap>> think_starts;
    std::chrono::milliseconds first_data_timeout;
    std::chrono::milliseconds line_timeout;
    ProviderLimits limits;
};

ProviderContext new_provider_context(ProviderLimits limits = {}, core::DestinationGuard destination_guard = {});

// A context like `shared` (its limits, its client's settings and guard) whose client sends every request
// for `host` at `port` to `address` (an IPv6 address in brackets) without looking the name up, with
// companions of its own, new and empty.
ProviderContext pinned_provider_context(const ProviderContext& shared, const std::string& host, std::uint16_t port,
                                        const std::string& address);

}  // namespace tavlen::providers
