#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/cancel_token.hpp"

namespace boost::asio {
class io_context;
}

namespace tavlen::core {

// A coroutine of the runtime.
//
// g++ 12 pitfall: an argument that is converted into a by-value parameter of a coroutine inside a
// co_await expression (a lambda passed as std::function, say) is destroyed twice. Build such an argument
// as a named local and std::move it in. Likewise a lambda with captures that is itself a coroutine must
// outlive its coroutine: never spawn `[&]() -> Task<void> {...}()` (the closure dies at once); pass what
// it needs as parameters instead.
template <typename T>
using Task = boost::asio::awaitable<T>;

// How a wait of the runtime ended.
enum class WaitOutcome { Ready, Cancelled, TimedOut };

// The wait ended because its token was cancelled.
struct Cancelled {};

// The asynchronous runtime: a pool of worker threads running coroutines, and a separate pool of
// threads for blocking work (database, files, git, curl) that coroutines hand over with run_blocking.
// Every wait of the runtime observes a CancelToken and ends within milliseconds of its cancellation.
class Runtime {
public:
    // How long stop() lets cancelled work run to its end before it gives up on it.
    static constexpr std::chrono::milliseconds kDrainLimit{3000};

    // worker_threads 0 makes a runtime whose coroutines run only inside block_on.
    Runtime(unsigned worker_threads, unsigned blocking_threads,
            std::chrono::steady_clock::duration drain_limit = kDrainLimit);
    // Stops the runtime (see stop()).
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts a coroutine on the worker pool and returns at once; counted by busy() until it ends.
    // An exception that escapes the task is a broken invariant and ends the process. `what` names the
    // work in the line stop() writes when it has to abandon it.
    void spawn(Task<void> task, std::string what = "a task");
    // The same for work that lives as long as the process (the queue worker, the remote server): not
    // counted by busy(), but waited for by stop() like the rest. Such work must end when
    // shutdown_token() is cancelled.
    void spawn_background(Task<void> task, std::string what = "background work");

    // The number of spawn()ed tasks that have not ended yet.
    std::size_t busy() const { return busy_.load(); }

    // Cancelled by stop(); the parent of every token that background work should observe.
    const CancelToken& shutdown_token() const { return shutdown_; }

    // Cancels shutdown_token(), then keeps the loop running until every spawned task, background work
    // included, has ended, or the drain limit has passed (then one line on standard error names the work
    // it abandons). Only then stops the loop, joins the worker threads and then the blocking threads (a
    // blocking call still running is waited for), and destroys what abandoned work is left on the loop,
    // so its guards run before stop() returns, while the state they reach still exists. The caller's
    // state may go once it returns. Must not be called from a thread of this runtime. Idempotent.
    void stop();

    boost::asio::io_context& io_context();

    // Runs job on the blocking pool; done(true) runs on a worker after job ran, or done(false) when token
    // is cancelled first, in which case job still runs to its end and its result is dropped.
    // The building block of run_blocking; prefer that.
    static Task<bool> hand_to_blocking_pool(std::function<void()> job, CancelToken token);

private:
    struct Impl;
    void start(Task<void> task, std::string what, bool counted);
    std::unique_ptr<Impl> impl_;
    std::atomic<std::size_t> busy_{0};
    CancelToken shutdown_;
};

namespace detail {
template <typename R>
struct BlockingBox {
    std::optional<std::conditional_t<std::is_void_v<R>, char, R>> value;
    std::exception_ptr error;
};
}  // namespace detail

// Runs fn() on the blocking pool of the runtime the calling coroutine runs on and resumes with its
// result, or with Cancelled as soon as token is cancelled (fn then runs to its end on its own and its
// result is dropped, so fn must own what it touches). An exception thrown by fn is rethrown here.
template <typename Fn, typename R = std::invoke_result_t<Fn&>>
Task<std::expected<R, Cancelled>> run_blocking(CancelToken token, Fn fn) {
    auto box = std::make_shared<detail::BlockingBox<R>>();
    std::function<void()> job = [box, fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                box->value.emplace('\0');
            } else {
                box->value.emplace(fn());
            }
        } catch (...) {
            box->error = std::current_exception();
        }
    };
    const bool ran = co_await Runtime::hand_to_blocking_pool(std::move(job), std::move(token));
    if (!ran) co_return std::unexpected(Cancelled{});
    if (box->error) std::rethrow_exception(box->error);
    if constexpr (std::is_void_v<R>) {
        co_return std::expected<void, Cancelled>{};
    } else {
        co_return std::move(*box->value);
    }
}

// run_blocking without cancellation: resumes with fn's result.
template <typename Fn, typename R = std::invoke_result_t<Fn&>>
Task<R> run_blocking(Fn fn) {
    auto r = co_await run_blocking(CancelToken(), std::move(fn));
    if constexpr (std::is_void_v<R>) {
        co_return;
    } else {
        co_return std::move(*r);
    }
}

// Waits for the duration: Ready when it has passed, Cancelled when token is cancelled first.
Task<WaitOutcome> sleep_for(std::chrono::steady_clock::duration d, CancelToken token = {});

namespace detail {
void block_on_erased(std::function<Task<void>()> make);
}

// Runs a coroutine to its end on a single-threaded runtime made for the call (with a blocking pool of
// its own), on the calling thread, and returns its result. Used inside a blocking thread by work that
// needs a runtime of its own. Exceptions of the coroutine are rethrown.
template <typename T>
T block_on(std::function<Task<T>()> make) {
    std::optional<std::conditional_t<std::is_void_v<T>, char, T>> out;
    detail::block_on_erased([&]() -> Task<void> {
        if constexpr (std::is_void_v<T>) {
            co_await make();
            out.emplace('\0');
        } else {
            out.emplace(co_await make());
        }
    });
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace tavlen::core
