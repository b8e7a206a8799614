#pragma once

// The connection filter of one run of the remote server: whether an accepted connection comes from one of
// the user's own devices, decided beside the accept loop rather than in it. Only the remote server's
// sources include it.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/runtime.hpp"

namespace tavlen::app {

struct RemoteServerState;

// How much one run's filter takes on at once.
struct RemoteFilterLimits {
    // Tailscale programs asking about peers at the same time. Each holds a thread of the blocking pool
    // for up to the program's time limit, so a few slow answers must leave the pool to the rest.
    std::size_t checks = 2;
    // Connections of one address waiting for its answer; later ones are closed at once.
    std::size_t waiting_per_address = 16;
    // Connections waiting for an answer in all; later ones are closed at once.
    std::size_t waiting = 256;
};

// Every connection from a tailnet address goes through `submit`, which never waits. An address whose
// answer is stored is let in or closed at once; otherwise its connections wait for one check of their
// address, which runs beside the checks of other addresses (at most `checks` at a time, the rest queued
// in order). An address that was refused is refused without asking again for the run's `refusal_memory`,
// so one address, however many connections it opens or however slowly Tailscale answers about it, cannot
// hold up anyone else's.
class RemoteFilter : public std::enable_shared_from_this<RemoteFilter> {
  public:
    using Socket = boost::asio::ip::tcp::socket;
    using Endpoint = boost::asio::ip::tcp::endpoint;
    // Called once per connection let in, on whichever thread learned the answer.
    using Admit = std::function<void(Socket, Endpoint)>;
    // Called once per connection the filter closed.
    using Closed = std::function<void()>;

    RemoteFilter(std::shared_ptr<RemoteServerState> state, Admit admit, Closed closed,
                 RemoteFilterLimits limits = {});

    // Any thread. The socket ends in `admit` or is closed and reported to `closed`. Once the run is shutting
    // down, every connection still waiting is closed.
    void submit(Socket socket, Endpoint peer);

  private:
    using Address = boost::asio::ip::address;
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Waiting {
        std::vector<std::pair<Socket, Endpoint>> connections;
    };

    void refuse(Socket& socket);
    bool remembered_refusal(const Address& address, TimePoint now) const;
    void remember_refusal(const Address& address, TimePoint now);
    // Asks about `address`, then about each queued address, while there are any.
    static core::Task<void> check(std::shared_ptr<RemoteFilter> self, Address address);

    std::shared_ptr<RemoteServerState> state_;
    Admit admit_;
    Closed closed_;
    RemoteFilterLimits limits_;

    // Guards the members below; never held while Tailscale runs or a callback is called.
    mutable std::mutex mutex_;
    std::map<Address, Waiting> waiting_;
    std::size_t waiting_connections_ = 0;
    std::deque<Address> queued_;
    std::size_t running_ = 0;
    std::map<Address, TimePoint> refused_until_;
    std::size_t prune_at_ = 1024;
};

}  // namespace tavlen::app
