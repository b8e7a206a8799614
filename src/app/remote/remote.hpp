#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/interface_files.hpp"
#include "core/cancel_token.hpp"
#include "core/runtime.hpp"
#include "discovery/tailscale.hpp"

namespace tavlen::app {

class App;
struct Remote;
struct RemoteStatus;

// A block of addresses written "address/prefix".
struct AddressRange {
    boost::asio::ip::address base;
    unsigned prefix = 0;

    bool contains(const boost::asio::ip::address& a) const;
};

// "100.64.0.0/10", "fd7a:115c:a1e0::/48"; none for anything else (host bits may be set).
std::optional<AddressRange> parse_address_range(std::string_view text);

// What remote access runs with. The program always uses the defaults: a wider range would open the
// server to machines outside the user's tailnet, so none of this is a setting or an environment variable.
struct RemoteOptions {
    // The peers the server lets in; an IPv4-mapped IPv6 peer is judged by its IPv4 address.
    std::vector<AddressRange> tailnet_ranges;
    // Where the Tailscale program is looked for; absent means the standard places.
    std::optional<discovery::TailscaleCandidates> tailscale;
    std::chrono::steady_clock::duration retry_interval = std::chrono::seconds(15);
    std::chrono::steady_clock::duration watch_interval = std::chrono::seconds(30);
    std::chrono::steady_clock::duration drain_limit = std::chrono::seconds(5);
    // An event stream that sent nothing for this long sends an empty comment.
    std::chrono::steady_clock::duration keep_alive_interval = std::chrono::seconds(15);
    // How often an open event stream asks again whether its peer is still the user's own device.
    std::chrono::steady_clock::duration recheck_interval = std::chrono::seconds(60);
    // A request's head must arrive within this time of waiting for it, idle keep-alive included, and its
    // body within the second: a client that sends slowly or not at all cannot hold a connection.
    std::chrono::steady_clock::duration head_read_limit = std::chrono::seconds(30);
    std::chrono::steady_clock::duration body_read_limit = std::chrono::seconds(120);
    // A connection whose peer was refused makes later connections from its address be closed without
    // asking Tailscale again for this long (by `clock`), so a stranger cannot keep the program busy.
    std::chrono::steady_clock::duration refusal_memory = std::chrono::seconds(5);
    discovery::MonotonicClock clock = std::chrono::steady_clock::now;

    // 100.64.0.0/10 and fd7a:115c:a1e0::/48, the standard runner and the intervals above.
    static std::shared_ptr<const RemoteOptions> defaults();
    discovery::TailscaleRunner runner() const;
};

// Whether the address lies in one of the ranges (the defaults when none are given).
bool is_tailscale_address(const boost::asio::ip::address& address, const std::vector<AddressRange>& ranges);
bool is_tailscale_address(const boost::asio::ip::address& address);

// Applies the remote-access settings under Remote's server control: stops a running server when
// remote access is off or the port differs, then starts one on `port` when it is on (status: enabled,
// starting, no URL, no error), or records the status "not enabled". Leaves a server running on the same
// port alone. Does nothing before Remote is registered. Never fails; the server's own failures show
// later in the status's error. Any thread; takes no lock of AppState.
void restart_remote_server(App& app, std::uint16_t port, bool enabled);

void set_remote_status(Remote& remote, RemoteStatus status);
// Replaces the status only while `token` is not cancelled, so a replaced task never overwrites the status
// of its successor. Takes the server-control mutex, then the status mutex.
void set_remote_status_if_current(Remote& remote, const core::CancelToken& token, RemoteStatus status);

// The long-lived server task: runs, retries after a failure, follows identity changes; ends only when
// its token is cancelled.
core::Task<void> remote_server_task(App& app, core::CancelToken token, std::uint16_t port);

}  // namespace tavlen::app
