/*
 * Lets one coroutine sleep until a result, a cancel or a time-out, whichever is first. finish()
 * stores the outcome and attach() stores the handler, in either order; both work under mutex_, and
 * whichever comes second hands the handler to resume(). wait() arms the timer and the cancel
 * callback before it attaches, so the wait may already be over when the handler arrives.
 */
#include "core/wait_slot.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace tavlen::core::detail {

bool WaitSlot::finish(WaitOutcome outcome) {
    std::unique_ptr<Resumer> handler;
    asio::any_io_executor executor;
    {
        std::lock_guard g(mutex_);
        if (done_) return false;
        done_ = true;
        outcome_ = outcome;
        // Taken out under the lock but resumed after it, so nothing is posted with mutex_ held. An
        // empty handler means attach() has not come yet; it will find done_ set and resume by
        // itself.
        handler = std::move(handler_);
        executor = executor_;
    }
    if (handler) resume(std::move(handler), executor, outcome);
    return true;
}

void WaitSlot::attach(std::unique_ptr<Resumer> handler, asio::any_io_executor executor) {
    WaitOutcome outcome;
    {
        std::lock_guard g(mutex_);
        if (!done_) {
            handler_ = std::move(handler);
            executor_ = std::move(executor);
            return;
        }
        outcome = outcome_;
    }
    resume(std::move(handler), executor, outcome);
}

void WaitSlot::resume(std::unique_ptr<Resumer> handler, const asio::any_io_executor& executor,
                      WaitOutcome outcome) {
    // Always posted: the finisher may be a foreign thread, or the waiting coroutine itself.
    // The executor is the waiting coroutine's own (captured in wait()), which is also the handler's.
    asio::post(executor, [h = std::move(handler), outcome]() mutable { (*h)(outcome); });
}

Task<WaitOutcome> WaitSlot::wait(const CancelToken& token, std::optional<std::chrono::steady_clock::duration> timeout) {
    auto self = shared_from_this();
    auto executor = co_await asio::this_coro::executor;
    std::optional<asio::steady_timer> timer;
    if (timeout) {
        timer.emplace(executor, *timeout);
        timer->async_wait([self](const boost::system::error_code& ec) {
            // Cancelling the timer completes this with an error, which must not count as a
            // time-out. An expiry already queued by then changes nothing, since finish() finds
            // done_ set.
            if (!ec) self->finish(WaitOutcome::TimedOut);
        });
    }
    auto registration = token.on_cancel([self] { self->finish(WaitOutcome::Cancelled); });
    // g++ 12 destroys temporaries of a co_await full-expression twice; keep every operand a named local.
    auto initiation = [this, executor](auto handler) {
        using H = decltype(handler);
        struct Impl final : Resumer {
            explicit Impl(H h) : h(std::move(h)) {}
            void operator()(WaitOutcome o) override { std::move(h)(o); }
            H h;
        };
        attach(std::make_unique<Impl>(std::move(handler)), executor);
    };
    const WaitOutcome outcome =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(WaitOutcome)>(initiation, asio::use_awaitable);
    if (timer) timer->cancel();
    co_return outcome;
}

}  // namespace tavlen::core::detail
