#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/cancel_token.hpp"
#include "core/notify.hpp"
#include "core/runtime.hpp"

namespace tavlen::core {

// A channel that carries one answer from any thread to one waiting coroutine. Copies share the
// channel. The first send() wins; later ones are refused.
template <typename T>
class Oneshot {
public:
    Oneshot() : state_(std::make_shared<State>()) {}

    // False when an answer was already sent.
    bool send(T value) {
        {
            std::lock_guard g(state_->mutex);
            if (state_->sent) return false;
            state_->sent = true;
            state_->value.emplace(std::move(value));
        }
        state_->ready.notify();
        return true;
    }

    // The answer, or none when token is cancelled before it comes. Called by one waiter.
    Task<std::optional<T>> receive(CancelToken token = {}) {
        auto state = state_;
        const auto outcome = co_await state->ready.wait(std::move(token));
        if (outcome != WaitOutcome::Ready) co_return std::nullopt;
        std::lock_guard g(state->mutex);
        co_return std::move(state->value);
    }

private:
    struct State {
        std::mutex mutex;
        bool sent = false;
        std::optional<T> value;
        Notify ready;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tavlen::core
