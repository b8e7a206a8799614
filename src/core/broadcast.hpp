#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/cancel_token.hpp"
#include "core/runtime.hpp"

namespace tavlen::core {

// What a broadcast receiver gets next.
struct BroadcastMessage {
    enum class Kind {
        Text,       // `text` is the next message
        Lagged,     // `missed` messages were overwritten before this receiver read them; reading goes on
                    // with the oldest message still kept
        Closed,     // the sender is gone and every kept message has been read
        Cancelled,  // the wait's token was cancelled
    };
    Kind kind = Kind::Text;
    std::string text;
    std::uint64_t missed = 0;
};

namespace detail {
struct BroadcastState;
}

// Receives every text sent after it subscribed, in the order of sending. Move-only; dropping it
// unsubscribes. One receiver is read by one coroutine or thread at a time.
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&&) noexcept;
    BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept;
    ~BroadcastReceiver();

    // The next message without waiting, or none when nothing new has been sent.
    std::optional<BroadcastMessage> try_receive();
    // Waits for the next message.
    Task<BroadcastMessage> receive(CancelToken token = {});

private:
    friend class BroadcastSender;
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState> s, std::uint64_t next)
        : state_(std::move(s)), next_(next) {}
    void release();
    std::shared_ptr<detail::BroadcastState> state_;
    std::uint64_t next_ = 0;
};

// The sending side of a broadcast channel of texts with a fixed number of slots. Sending never waits:
// the newest text replaces the oldest slot, and a receiver that had not read it learns that it lagged.
// Any thread may call every member.
class BroadcastSender {
public:
    explicit BroadcastSender(std::size_t capacity);
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender&&) noexcept = default;
    // Closes the channel: receivers read what is left, then get Closed.
    ~BroadcastSender();

    std::size_t receiver_count() const;
    // Stores text for every current receiver; false (text dropped) when there is none.
    bool send(std::string text);
    // A receiver that gets every text sent from now on.
    BroadcastReceiver subscribe();

private:
    std::shared_ptr<detail::BroadcastState> state_;
};

// A channel and its first receiver.
std::pair<BroadcastSender, BroadcastReceiver> make_broadcast(std::size_t capacity);

}  // namespace tavlen::core
