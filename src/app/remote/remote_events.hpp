#pragma once

// The event stream of remote access.

#include <boost/asio/ip/tcp.hpp>

#include "app/remote/remote_http.hpp"
#include "core/runtime.hpp"

namespace tavlen::app {

// GET /api/events: the head of a stream that has no length, then one frame per event envelope sent after
// it subscribed, until the run shuts down, the peer is no longer the user's own device, the channel closes
// or the client goes. The connection is done afterwards.
core::Task<void> remote_event_stream(RemoteServerState& state, const Peer& peer, unsigned version,
                                     boost::asio::ip::tcp::socket& socket);

}  // namespace tavlen::app
