#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "core/cancel_token.hpp"
#include "core/runtime.hpp"

namespace tavlen::core {

namespace detail {
class WaitSlot;
}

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

// A change announcement: notify_waiters() wakes every coroutine that waits at that moment and keeps
// nothing, so a wait that begins afterwards waits for the next announcement. A waiter that checks a
// condition first takes a Listener before the check, so an announcement between the check and the wait
// is not lost. Any thread may call notify_waiters().
class ChangeSignal {
public:
    ChangeSignal();
    ~ChangeSignal();
    ChangeSignal(const ChangeSignal&) = delete;
    ChangeSignal& operator=(const ChangeSignal&) = delete;

    void notify_waiters();

    // One wait, counted as waiting from the moment listen() returns. Move-only; dropping it unregisters.
    class Listener {
    public:
        Listener(Listener&&) noexcept;
        Listener& operator=(Listener&&) noexcept;
        ~Listener();

        // Ready once an announcement came after listen(); Cancelled or TimedOut as Notify::wait.
        // Call at most once.
        Task<WaitOutcome> wait(CancelToken token = {},
                               std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

    private:
        friend class ChangeSignal;
        struct State;
        Listener(std::shared_ptr<State> owner, std::shared_ptr<detail::WaitSlot> slot);
        void unregister();
        std::shared_ptr<State> owner_;
        std::shared_ptr<detail::WaitSlot> slot_;
    };

    [[nodiscard]] Listener listen();

    // listen() and wait at once: for waiters that check nothing first.
    Task<WaitOutcome> wait(CancelToken token = {},
                           std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

private:
    std::shared_ptr<Listener::State> state_;
};

}  // namespace tavlen::core
