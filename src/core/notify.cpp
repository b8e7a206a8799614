#include "core/notify.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "core/wait_slot.hpp"

namespace tavlen::core {

struct Notify::State {
    std::mutex mutex;
    bool pending = false;
    std::deque<std::shared_ptr<detail::WaitSlot>> waiters;
};

Notify::Notify() : state_(std::make_shared<State>()) {}
Notify::~Notify() = default;

void Notify::notify() {
    std::lock_guard g(state_->mutex);
    while (!state_->waiters.empty()) {
        auto slot = std::move(state_->waiters.front());
        state_->waiters.pop_front();
        // A waiter whose wait already ended (cancelled, timed out) cannot take the signal.
        if (slot->finish(WaitOutcome::Ready)) return;
    }
    state_->pending = true;
}

Task<WaitOutcome> Notify::wait(CancelToken token, std::optional<std::chrono::steady_clock::duration> timeout) {
    if (token.is_cancelled()) co_return WaitOutcome::Cancelled;
    auto state = state_;
    auto slot = std::make_shared<detail::WaitSlot>();
    {
        std::lock_guard g(state->mutex);
        if (state->pending) {
            state->pending = false;
            co_return WaitOutcome::Ready;
        }
        state->waiters.push_back(slot);
    }
    const auto outcome = co_await slot->wait(token, timeout);
    if (outcome != WaitOutcome::Ready) {
        std::lock_guard g(state->mutex);
        std::erase(state->waiters, slot);
    }
    co_return outcome;
}

}  // namespace tavlen::core
