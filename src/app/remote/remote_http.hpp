#pragma once

// The remote server's own pieces shared by its routes: the state of one run, the peer of a request and
// the response helpers. Beast and Asio come with it, so only the remote server's sources include it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include "app/base/command_call.hpp"
#include "app/base/interface_files.hpp"
#include "app/remote/remote.hpp"
#include "core/cancel_token.hpp"
#include "core/runtime.hpp"
#include "discovery/tailscale.hpp"

namespace tavlen::app {

class App;

// The shared state of one run, handed to every connection.
struct RemoteServerState {
    RemoteServerState(App& a, std::uint64_t user_id, discovery::MonotonicClock clock,
                      discovery::TailscaleRunner r)
        : app(&a), whois(user_id, std::move(clock)), runner(std::move(r)) {}
    App* app;
    std::vector<std::string> allowed_hosts;
    discovery::WhoisCache whois;
    core::CancelToken shutdown;
    boost::asio::ip::address address;
    discovery::TailscaleRunner runner;
    std::shared_ptr<const RemoteOptions> options;
    // Handed by whoever assembles the program (Remote's copies, taken when the run starts).
    CommandEntry commands;
    InterfaceLookup interface_files;
};

// The remote socket address of a connection, attached to each of its requests.
struct Peer {
    boost::asio::ip::tcp::endpoint remote;
};

using RemoteRequest = boost::beast::http::request<boost::beast::http::string_body>;
using RemoteResponse = boost::beast::http::response<boost::beast::http::string_body>;

inline constexpr std::string_view kRemotePlainText = "text/plain; charset=utf-8";
// The command route takes JSON bodies up to this size; nothing larger is read.
inline constexpr std::uint64_t kRemoteBodyLimit = 2 * 1024 * 1024;

// Shuts the connection down both ways and closes it; errors are of no interest.
void remote_close(boost::asio::ip::tcp::socket& socket);

// Whether the two texts are equal once A-Z are folded to a-z; nothing else is folded.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b);

// A response with the body and, when not empty, the content type; its length set.
RemoteResponse remote_response(unsigned version, unsigned status, std::string_view content_type,
                               std::string body);
RemoteResponse remote_plain(unsigned version, unsigned status, std::string_view text);

}  // namespace tavlen::app
