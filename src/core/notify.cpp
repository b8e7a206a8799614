/*
 * Two ways to wake coroutines, both built on one WaitSlot per wait. A waiter queues its slot under
 * the state's mutex and awaits it with the lock released; the notifying side takes slots out and
 * finishes them as Ready. Notify gives a signal to a single slot or keeps it as pending, while
 * ChangeSignal finishes all registered slots and keeps nothing.
 */
#include "core/notify.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "core/wait_slot.hpp"

namespace tavlen::core {

// `pending` is set only once `waiters` is empty, and a wait that finds it set takes it instead of
// queueing, so a stored signal and a queued slot never coexist.
struct Notify::State {
    std::mutex mutex;
    bool pending = false;
    std::deque<std::shared_ptr<detail::WaitSlot>> waiters;
};

Notify::Notify() : state_(std::make_shared<State>()) {}
Notify::~Notify() = default;

void Notify::notify() {
    std::lock_guard g(state_->mutex);
    // With a timed-out slot ahead of a live one, the first finish() is refused and the second
    // takes the signal.
    while (!state_->waiters.empty()) {
        auto slot = std::move(state_->waiters.front());
        state_->waiters.pop_front();
        // A waiter whose wait already ended (cancelled, timed out) cannot take the signal.
        if (slot->finish(WaitOutcome::Ready)) return;
    }
    state_->pending = true;
}

Task<WaitOutcome> Notify::wait(CancelToken token, std::optional<std::chrono::steady_clock::duration> timeout) {
    // Tested before `pending`, so a cancelled call leaves a stored signal for the next wait.
    if (token.is_cancelled()) co_return WaitOutcome::Cancelled;
    // The coroutine's own reference keeps the mutex and list alive for the clean-up below, even if
    // the Notify is destroyed meanwhile.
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
    // A Ready slot was already taken out by notify(); one that ended otherwise may still be
    // queued.
    if (outcome != WaitOutcome::Ready) {
        std::lock_guard g(state->mutex);
        std::erase(state->waiters, slot);
    }
    co_return outcome;
}

struct ChangeSignal::Listener::State {
    std::mutex mutex;
    std::vector<std::shared_ptr<detail::WaitSlot>> waiters;
};

ChangeSignal::ChangeSignal() : state_(std::make_shared<Listener::State>()) {}
ChangeSignal::~ChangeSignal() = default;

void ChangeSignal::notify_waiters() {
    std::vector<std::shared_ptr<detail::WaitSlot>> woken;
    {
        std::lock_guard g(state_->mutex);
        woken.swap(state_->waiters);
    }
    // Finished outside the lock: a finished wait resumes through its own executor, never here.
    for (auto& slot : woken) slot->finish(WaitOutcome::Ready);
}

ChangeSignal::Listener ChangeSignal::listen() {
    auto slot = std::make_shared<detail::WaitSlot>();
    {
        std::lock_guard g(state_->mutex);
        state_->waiters.push_back(slot);
    }
    return Listener(state_, std::move(slot));
}

Task<WaitOutcome> ChangeSignal::wait(CancelToken token, std::optional<std::chrono::steady_clock::duration> timeout) {
    auto listener = listen();
    co_return co_await listener.wait(std::move(token), timeout);
}

ChangeSignal::Listener::Listener(std::shared_ptr<State> owner, std::shared_ptr<detail::WaitSlot> slot)
    : owner_(std::move(owner)), slot_(std::move(slot)) {}

ChangeSignal::Listener::Listener(Listener&& o) noexcept = default;

ChangeSignal::Listener& ChangeSignal::Listener::operator=(Listener&& o) noexcept {
    if (this != &o) {
        // The old slot has to leave its list before the pointers are replaced, as nothing could
        // unregister it later.
        unregister();
        owner_ = std::move(o.owner_);
        slot_ = std::move(o.slot_);
    }
    return *this;
}

ChangeSignal::Listener::~Listener() { unregister(); }

void ChangeSignal::Listener::unregister() {
    // A moved-from listener holds null pointers and has nothing to remove. Repeated calls, from
    // wait() and then the destructor, are harmless because erasing an absent slot does nothing.
    if (!owner_ || !slot_) return;
    std::lock_guard g(owner_->mutex);
    std::erase(owner_->waiters, slot_);
}

Task<WaitOutcome> ChangeSignal::Listener::wait(CancelToken token,
                                               std::optional<std::chrono::steady_clock::duration> timeout) {
    // A slot finished before the wait began keeps its outcome, so the announcement is not lost.
    auto slot = slot_;
    const auto outcome = co_await slot->wait(token, timeout);
    unregister();
    co_return outcome;
}

}  // namespace tavlen::core
