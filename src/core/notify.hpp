#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "core/cancel_token.hpp"
#include "core/runtime.hpp"

namespace tavlen::core {

// A wake-up notification. notify() wakes one waiting coroutine; when none waits it keeps one pending
// signal, which the next wait() takes at once, so a signal sent before anyone waits is not lost. Several
// notify() calls with no waiter in between leave one pending signal. Any thread may call notify().
class Notify {
public:
    Notify();
    ~Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify();

    // Ready on a signal; Cancelled when token is cancelled first; TimedOut when timeout passes first.
    Task<WaitOutcome> wait(CancelToken token = {},
                           std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tavlen::core
