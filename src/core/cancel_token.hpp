#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tavlen::core {

// A cancellation flag shared by copies. Cancelling a token cancels every child made from it (and their
// children), never its parent. Every wait of the runtime (timers, blocking calls, notifications,
// broadcast receives) observes the token it is given and ends with WaitOutcome::Cancelled.
// All members may be called from any thread.
class CancelToken {
public:
    // A new token that is not cancelled and has no parent.
    CancelToken();

    // A token that is cancelled when this one is (at once when this one already is), and can also be
    // cancelled on its own without touching this one.
    CancelToken child() const;

    // Sets the flag and runs every registered callback once, on the calling thread. Idempotent.
    void cancel() const;
    bool is_cancelled() const;

    // Keeps a callback registered while it lives; destroying it unregisters the callback. A callback
    // that is running while the registration is destroyed may still finish, so callbacks must only touch
    // state they own a share of.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& o) noexcept;
        Registration& operator=(Registration&& o) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();

    private:
        friend class CancelToken;
        struct State;
        Registration(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        void reset();
        std::weak_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    // Runs fn once when the token is cancelled; at once, on this thread, when it already is.
    [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

private:
    explicit CancelToken(std::shared_ptr<Registration::State> s) : state_(std::move(s)) {}
    std::shared_ptr<Registration::State> state_;
};

}  // namespace tavlen::core
