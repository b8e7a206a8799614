/*
 * A ring of text slots shared by one sender and its receivers, all guarded by one mutex. Sequence
 * numbers only grow, and each receiver keeps its own next number, so comparing it with the write
 * position tells whether it is behind, current or has lost messages. Waiting receivers park a wait
 * slot in the shared state; a send or the close takes the whole list and wakes them, and each then
 * looks at the ring again.
 */
#include "core/broadcast.hpp"

#include <mutex>
#include <vector>

#include "core/wait_slot.hpp"

namespace tavlen::core {
namespace detail {

struct BroadcastState {
    struct Slot {
        std::string text;
        std::size_t unread = 0;  // receivers that still have to read this slot
    };

    explicit BroadcastState(std::size_t cap) : slots(cap) {}

    std::mutex mutex;
    std::vector<Slot> slots;
    // The slot index is this number modulo the capacity: with 4 slots, text 6 goes to slot 2,
    // where text 2 was.
    std::uint64_t write_pos = 0;  // sequence number of the next text sent
    std::size_t receivers = 0;
    bool closed = false;
    std::vector<std::shared_ptr<WaitSlot>> waiters;

    std::uint64_t oldest_kept() const {
        // Testing first avoids unsigned wraparound while the ring is not yet full. With 4 slots
        // and write_pos 10 the oldest kept text is 6.
        return write_pos > slots.size() ? write_pos - slots.size() : 0;
    }
    Slot& slot(std::uint64_t seq) { return slots[seq % slots.size()]; }
};

}  // namespace detail

// At least one slot must exist, since slot() divides by the number of slots.
BroadcastSender::BroadcastSender(std::size_t capacity)
    : state_(std::make_shared<detail::BroadcastState>(capacity == 0 ? 1 : capacity)) {}

BroadcastSender::~BroadcastSender() {
    // A moved-from sender has no state and must not close the channel that its successor now owns.
    if (!state_) return;
    std::vector<std::shared_ptr<detail::WaitSlot>> wake;
    {
        std::lock_guard g(state_->mutex);
        state_->closed = true;
        wake.swap(state_->waiters);
    }
    // Waiters are finished after the mutex is released, as a woken receiver needs it to read.
    for (auto& w : wake) w->finish(WaitOutcome::Ready);
}

std::size_t BroadcastSender::receiver_count() const {
    std::lock_guard g(state_->mutex);
    return state_->receivers;
}

bool BroadcastSender::send(std::string text) {
    std::vector<std::shared_ptr<detail::WaitSlot>> wake;
    {
        std::lock_guard g(state_->mutex);
        if (state_->receivers == 0) return false;
        auto& slot = state_->slot(state_->write_pos);
        slot.text = std::move(text);
        // Receivers that subscribe later start beyond this text, so the current count is exactly
        // the number of readers it can have. Overwriting a slot also discards the old text's
        // count.
        slot.unread = state_->receivers;
        ++state_->write_pos;
        wake.swap(state_->waiters);
    }
    for (auto& w : wake) w->finish(WaitOutcome::Ready);
    return true;
}

BroadcastReceiver BroadcastSender::subscribe() {
    std::lock_guard g(state_->mutex);
    ++state_->receivers;
    // Starting at write_pos skips the texts already in the ring.
    return BroadcastReceiver(state_, state_->write_pos);
}

std::pair<BroadcastSender, BroadcastReceiver> make_broadcast(std::size_t capacity) {
    BroadcastSender sender(capacity);
    auto receiver = sender.subscribe();
    return {std::move(sender), std::move(receiver)};
}

BroadcastReceiver::BroadcastReceiver(BroadcastReceiver&& o) noexcept
    : state_(std::move(o.state_)), next_(o.next_) {}

BroadcastReceiver& BroadcastReceiver::operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
        release();
        state_ = std::move(o.state_);
        next_ = o.next_;
    }
    return *this;
}

BroadcastReceiver::~BroadcastReceiver() { release(); }

void BroadcastReceiver::release() {
    if (!state_) return;
    // Held until the guard below has unlocked: when this receiver holds the last reference (the sender
    // gone), the mutex lives inside the state.
    const auto state = std::move(state_);
    std::lock_guard g(state->mutex);
    // Gives up this receiver's claim on each kept text it has not read, so that the remaining
    // readers can still bring the count to zero. With next_ 3, oldest 6 and write_pos 10 it covers
    // 6 to 9; texts 3 to 5 are overwritten and their slots now count other texts.
    for (auto seq = std::max(next_, state->oldest_kept()); seq < state->write_pos; ++seq) {
        auto& slot = state->slot(seq);
        if (slot.unread > 0 && --slot.unread == 0) std::string().swap(slot.text);
    }
    --state->receivers;
}

std::optional<BroadcastMessage> BroadcastReceiver::try_receive() {
    std::lock_guard g(state_->mutex);
    const auto oldest = state_->oldest_kept();
    if (next_ < oldest) {
        // With next_ 3 and oldest 6 this reports 3 missed, and the following call returns text 6.
        BroadcastMessage m{BroadcastMessage::Kind::Lagged, {}, oldest - next_};
        next_ = oldest;
        return m;
    }
    if (next_ < state_->write_pos) {
        auto& slot = state_->slot(next_++);
        BroadcastMessage m{BroadcastMessage::Kind::Text, {}, 0};
        // The last reader takes the text instead of copying it.
        if (slot.unread > 0 && --slot.unread == 0) {
            m.text = std::move(slot.text);
            std::string().swap(slot.text);
        } else {
            m.text = slot.text;
        }
        return m;
    }
    // Tested last, so texts still in the ring are delivered before Closed.
    if (state_->closed) return BroadcastMessage{BroadcastMessage::Kind::Closed, {}, 0};
    return std::nullopt;
}

Task<BroadcastMessage> BroadcastReceiver::receive(CancelToken token) {
    for (;;) {
        if (token.is_cancelled()) co_return BroadcastMessage{BroadcastMessage::Kind::Cancelled, {}, 0};
        // Being woken carries no message; it only leads back here to read the ring.
        if (auto m = try_receive()) co_return std::move(*m);
        auto slot = std::make_shared<detail::WaitSlot>();
        {
            std::lock_guard g(state_->mutex);
            // Re-check under the lock that registers the waiter, so a send in between is not missed.
            if (next_ < state_->write_pos || state_->closed) continue;
            state_->waiters.push_back(slot);
        }
        if (co_await slot->wait(token) == WaitOutcome::Cancelled) {
            std::lock_guard g(state_->mutex);
            // The cancelled wait slot would otherwise stay listed until the next send or close. If
            // one of those has already taken the list, there is nothing to erase.
            std::erase(state_->waiters, slot);
            co_return BroadcastMessage{BroadcastMessage::Kind::Cancelled, {}, 0};
        }
    }
}

}  // namespace tavlen::core
