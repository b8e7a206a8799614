#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

// What a quit does with a blocking job that is still running, chosen where the job is handed over.
//
// What a job may touch: the quit waits for a job only as long as its kind promises, and a job it leaves
// behind (abandoned, or past its promise) may outlive the caller's state. stop() then names it and
// returns false, and the program ends without freeing that state. So a job that reaches state its caller
// frees after the quit (App, AppState, a coroutine's locals) must be one the quit waits for and keep its
// promise; an abandoned job owns everything it touches (values, shared pointers).
class OnQuit {
public:
    // The job watches `token` (the shutdown token or one made from it) and ends soon after its
    // cancellation; the caller stops waiting there. The quit waits for the job up to the drain limit.
    static OnQuit stops_at(CancelToken token, std::string what);
    // The job ends by itself within `bound` of being handed over (its own time limit; database work within
    // the busy time); the caller waits for its result. The quit waits for it that long.
    static OnQuit finishes_within(std::chrono::milliseconds bound, std::string what);
    // The quit does not wait: the job, when it is still running as the runtime stops, is left to end on
    // its own and named on standard error. The caller waits for it until `until` is cancelled (never, by
    // default: the drain then gives up on the caller).
    static OnQuit abandoned(std::string what, CancelToken until = {});

    enum class Kind { Stops, Finishes, Abandoned };
    Kind kind() const { return kind_; }
    const std::string& what() const { return what_; }
    const CancelToken& token() const { return token_; }
    std::chrono::milliseconds bound() const { return bound_; }

private:
    OnQuit(Kind kind, CancelToken token, std::chrono::milliseconds bound, std::string what)
        : kind_(kind), token_(std::move(token)), bound_(bound), what_(std::move(what)) {}
    Kind kind_;
    CancelToken token_;
    std::chrono::milliseconds bound_{0};
    std::string what_;
};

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
    // work in the line stop() writes when it has to abandon it. Once stop() has drained the loop, a new
    // task is refused (false, one line on standard error naming it): it would run after the state it
    // reaches is gone.
    bool spawn(Task<void> task, std::string what = "a task");
    // The same for work that lives as long as the process (the queue worker, the remote server): not
    // counted by busy(), but waited for by stop() like the rest. Such work must end when
    // shutdown_token() is cancelled.
    bool spawn_background(Task<void> task, std::string what = "background work");

    // The number of spawn()ed tasks that have not ended yet.
    std::size_t busy() const { return busy_.load(); }

    // Cancelled by stop(); the parent of every token that background work should observe.
    const CancelToken& shutdown_token() const { return shutdown_; }

    // Cancels shutdown_token(), then keeps the loop running until every spawned task, background work
    // included, has ended, or the drain limit has passed (then one line on standard error names the work
    // it abandons). Only then stops the loop and joins the worker threads; waits for the blocking jobs
    // still running as long as each one's OnQuit promises, names those left behind on standard error
    // and leaves them running; and destroys what abandoned work is left on the loop, so its guards run
    // before stop() returns, while the state they reach still exists. True when no blocking job was left
    // behind: the caller's state may then go. False when one was: it may still reach that state, so the
    // caller ends the process without freeing it. Must not be called from a thread of this runtime.
    // Idempotent.
    bool stop();

    boost::asio::io_context& io_context();

    // Runs job on the blocking pool and resumes with true once it ran, or with false when the wait ended
    // first (the token of a job that stops at it, the shutdown for an abandoned one, or a runtime that
    // has stopped), in which case job still runs to its end and its result is dropped.
    // The building block of run_blocking; prefer that.
    static Task<bool> hand_to_blocking_pool(std::function<void()> job, OnQuit how);

private:
    struct Impl;
    bool start(Task<void> task, std::string what, bool counted);
    std::unique_ptr<Impl> impl_;
    bool all_blocking_ended_ = true;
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
// result, or with Cancelled when the wait ends first (see OnQuit; fn then runs to its end on its own and
// its result is dropped). An exception thrown by fn is rethrown here. What fn may touch: see OnQuit.
template <typename Fn, typename R = std::invoke_result_t<Fn&>>
Task<std::expected<R, Cancelled>> run_blocking(OnQuit how, Fn fn) {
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
    const bool ran = co_await Runtime::hand_to_blocking_pool(std::move(job), std::move(how));
    if (!ran) co_return std::unexpected(Cancelled{});
    if (box->error) std::rethrow_exception(box->error);
    if constexpr (std::is_void_v<R>) {
        co_return std::expected<void, Cancelled>{};
    } else {
        co_return std::move(*box->value);
    }
}

// A job that watches token and stops at its cancellation (OnQuit::stops_at).
template <typename Fn, typename R = std::invoke_result_t<Fn&>>
Task<std::expected<R, Cancelled>> run_blocking(CancelToken token, Fn fn, std::string_view what = "blocking work") {
    OnQuit how = OnQuit::stops_at(std::move(token), std::string(what));
    co_return co_await run_blocking(std::move(how), std::move(fn));
}

namespace detail {
// Waits for a job whose wait only the job itself ends: resumes with its result.
template <typename Fn, typename R>
Task<R> run_blocking_to_its_end(OnQuit how, Fn fn) {
    auto r = co_await run_blocking(std::move(how), std::move(fn));
    // A runtime that stopped before the job began no longer resumes anyone; this is never reached then.
    if (!r) throw std::runtime_error("the runtime stopped before the blocking work began");
    if constexpr (std::is_void_v<R>) {
        co_return;
    } else {
        co_return std::move(*r);
    }
}
}  // namespace detail

// A job the quit leaves running (OnQuit::abandoned), waited for without a token: resumes with fn's result.
template <typename Fn, typename R = std::invoke_result_t<Fn&>>
Task<R> run_blocking_left(std::string_view what, Fn fn) {
    return detail::run_blocking_to_its_end<Fn, R>(OnQuit::abandoned(std::string(what)), std::move(fn));
}

// A job that ends by itself within bound (OnQuit::finishes_within): resumes with fn's result.
template <typename Fn, typename R = std::invoke_result_t<Fn&>>
Task<R> run_blocking_within(std::chrono::milliseconds bound, std::string_view what, Fn fn) {
    return detail::run_blocking_to_its_end<Fn, R>(OnQuit::finishes_within(bound, std::string(what)), std::move(fn));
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
