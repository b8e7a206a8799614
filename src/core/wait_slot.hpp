#pragma once

// Internal to the runtime's .cpp files: one wait that ends exactly once.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "core/cancel_token.hpp"
#include "core/runtime.hpp"

namespace tavlen::core::detail {

// One wait that ends exactly once, with the first of: finish() from any thread, the token's
// cancellation, or the time-out. The coroutine that waits resumes on its own executor, never on the
// thread that called finish().
class WaitSlot : public std::enable_shared_from_this<WaitSlot> {
public:
    // Ends the wait with outcome; false when it had already ended (then nothing changes).
    bool finish(WaitOutcome outcome);

    // Suspends the calling coroutine until the wait ends. Call at most once per slot.
    Task<WaitOutcome> wait(const CancelToken& token,
                           std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

    // The waiting coroutine's completion handler, type-erased and move-only.
    struct Resumer {
        virtual ~Resumer() = default;
        virtual void operator()(WaitOutcome outcome) = 0;
    };

private:
    void attach(std::unique_ptr<Resumer> handler, boost::asio::any_io_executor executor);
    static void resume(std::unique_ptr<Resumer> handler, const boost::asio::any_io_executor& executor,
                       WaitOutcome outcome);

    std::mutex mutex_;
    bool done_ = false;
    WaitOutcome outcome_ = WaitOutcome::Ready;
    std::unique_ptr<Resumer> handler_;
    boost::asio::any_io_executor executor_;
};

}  // namespace tavlen::core::detail
