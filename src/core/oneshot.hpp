#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/cancel_token.hpp"
#include "core/notify.hpp"
#include "core/runtime.hpp"

namespace tavlen::core {

namespace detail {
template <typename T>
struct OneshotState {
    std::mutex mutex;
    bool done = false;          // an answer was sent, or the sender closed the slot
    bool receiver_gone = false;  // nobody will ever read an answer
    std::optional<T> value;
    Notify ready;
};
}  // namespace detail

// The sending side of a one-answer slot between any thread and one waiting coroutine. Move-only: the
// slot knows its sender, so dropping a sender that never answered closes the slot and the waiter wakes
// with no answer.
template <typename T>
class OneshotSender {
public:
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;
    ~OneshotSender() { close(); }

    // Delivers the answer. False when the slot already has an answer or was closed, or when its receiver
    // is gone (the answer would reach nobody); the value is then dropped.
    bool send(T value) {
        if (!state_) return false;
        {
            std::lock_guard g(state_->mutex);
            if (state_->done || state_->receiver_gone) return false;
            state_->done = true;
            state_->value.emplace(std::move(value));
        }
        state_->ready.notify();
        return true;
    }

    // Closes the slot without an answer; the waiter wakes with none. Nothing once answered.
    void close() {
        if (!state_) return;
        bool closed = false;
        {
            std::lock_guard g(state_->mutex);
            if (!state_->done) closed = state_->done = true;
        }
        if (closed) state_->ready.notify();
    }

private:
    std::shared_ptr<detail::OneshotState<T>> state_;
};

// The receiving side: one waiter reads the answer once. Dropping it tells the sender that nobody
// listens any more.
template <typename T>
class OneshotReceiver {
public:
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            leave();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;
    ~OneshotReceiver() { leave(); }

    // The answer; none when the slot was closed without one, or when token is cancelled first (the
    // receiver then stops listening, so a later send() is refused). Called at most once.
    Task<std::optional<T>> receive(CancelToken token = {}) {
        auto state = state_;
        const auto outcome = co_await state->ready.wait(std::move(token));
        std::lock_guard g(state->mutex);
        if (outcome != WaitOutcome::Ready && !state->value) {
            state->receiver_gone = true;
            co_return std::nullopt;
        }
        state->receiver_gone = true;
        co_return std::exchange(state->value, std::nullopt);
    }

private:
    void leave() {
        if (!state_) return;
        std::lock_guard g(state_->mutex);
        state_->receiver_gone = true;
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

// A new slot with no answer yet.
template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace tavlen::core
