#include "core/runtime.hpp"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/signal_stack.hpp"
#include "core/wait_slot.hpp"

namespace asio = boost::asio;

namespace tavlen::core {
namespace {

// Lets a coroutine find the blocking pool of the runtime whose io_context it runs on.
class BlockingPoolService : public asio::execution_context::service {
public:
    using key_type = BlockingPoolService;
    static inline asio::execution_context::id id;

    explicit BlockingPoolService(asio::execution_context& ctx) : service(ctx) {}
    void shutdown() override {}

    asio::thread_pool* pool = nullptr;
};

[[noreturn]] void task_escaped(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "an asynchronous task ended with an exception: %s\n", ex.what());
    } catch (...) {
        std::fprintf(stderr, "an asynchronous task ended with an exception\n");
    }
    std::terminate();
}

// An io_context whose handlers can be destroyed before the object itself goes.
struct Loop : asio::io_context {
    using asio::execution_context::shutdown;
};

}  // namespace

struct Runtime::Impl {
    Loop io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::thread_pool blocking;
    std::vector<std::thread> workers;
    std::once_flag stopped;
    std::chrono::steady_clock::duration drain_limit;

    // The spawned tasks that have not ended yet, by number, with their names.
    std::mutex live_mutex;
    std::condition_variable live_changed;
    std::map<std::uint64_t, std::string> live;  // guarded by live_mutex
    std::uint64_t next_number = 0;              // guarded by live_mutex

    Impl(unsigned blocking_threads, std::chrono::steady_clock::duration limit)
        : io(), blocking(blocking_threads == 0 ? 1 : blocking_threads), drain_limit(limit) {
        asio::use_service<BlockingPoolService>(io).pool = &blocking;
    }

    // Waits until every spawned task has ended or the drain limit has passed; true when all ended.
    bool drain() {
        const auto deadline = std::chrono::steady_clock::now() + drain_limit;
        if (workers.empty()) {
            // Nobody else runs the loop: run it here.
            for (;;) {
                {
                    std::lock_guard g(live_mutex);
                    if (live.empty()) return true;
                }
                const auto now = std::chrono::steady_clock::now();
                if (now >= deadline) return false;
                io.run_one_for(deadline - now);
            }
        }
        std::unique_lock g(live_mutex);
        return live_changed.wait_until(g, deadline, [&] { return live.empty(); });
    }

    void report_abandoned() {
        std::string names;
        {
            std::lock_guard g(live_mutex);
            for (const auto& [number, what] : live) names += (names.empty() ? "" : ", ") + what;
        }
        std::fprintf(stderr, "Tavlen stopped without waiting further for work that did not end: %s\n",
                     names.c_str());
        std::fflush(stderr);
    }
};

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads, std::chrono::steady_clock::duration drain_limit)
    : impl_(std::make_unique<Impl>(blocking_threads, drain_limit)) {
    for (unsigned i = 0; i < worker_threads; ++i) impl_->workers.emplace_back([this] {
        ensure_signal_stack();
        impl_->io.run();
    });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    std::call_once(impl_->stopped, [this] {
        shutdown_.cancel();
        // Work that ends on the cancellation still writes its results and runs its guards: the loop
        // keeps going until it has.
        if (!impl_->drain()) impl_->report_abandoned();
        impl_->work.reset();
        impl_->io.stop();
        for (auto& t : impl_->workers) t.join();
        impl_->blocking.join();
        // Invariant: no abandoned frame outlives stop(): its guards reach the caller's state, which may be
        // freed as soon as stop() returns.
        impl_->io.shutdown();
    });
}

asio::io_context& Runtime::io_context() { return impl_->io; }

void Runtime::spawn(Task<void> task, std::string what) {
    start(std::move(task), std::move(what), true);
}

void Runtime::spawn_background(Task<void> task, std::string what) {
    start(std::move(task), std::move(what), false);
}

void Runtime::start(Task<void> task, std::string what, bool counted) {
    if (counted) busy_.fetch_add(1);
    std::uint64_t number = 0;
    {
        std::lock_guard g(impl_->live_mutex);
        number = impl_->next_number++;
        impl_->live.emplace(number, std::move(what));
    }
    asio::co_spawn(impl_->io, std::move(task), [this, number, counted](std::exception_ptr e) {
        if (e) task_escaped(e);
        if (counted) busy_.fetch_sub(1);
        {
            std::lock_guard g(impl_->live_mutex);
            impl_->live.erase(number);
        }
        impl_->live_changed.notify_all();
    });
}

Task<bool> Runtime::hand_to_blocking_pool(std::function<void()> job, CancelToken token) {
    auto executor = co_await asio::this_coro::executor;
    auto& ctx = asio::query(executor, asio::execution::context_as<asio::execution_context&>);
    asio::thread_pool* pool = asio::use_service<BlockingPoolService>(ctx).pool;
    auto slot = std::make_shared<detail::WaitSlot>();
    if (pool == nullptr) {
        // Invariant: every io_context that runs our coroutines belongs to a Runtime.
        std::fprintf(stderr, "run_blocking called outside a runtime\n");
        std::terminate();
    }
    asio::post(*pool, [slot, job = std::move(job)] {
        // The pool's threads are Asio's own, so each gets its stack on its first job.
        ensure_signal_stack();
        job();
        slot->finish(WaitOutcome::Ready);
    });
    const auto outcome = co_await slot->wait(token);
    co_return outcome == WaitOutcome::Ready;
}

Task<WaitOutcome> sleep_for(std::chrono::steady_clock::duration d, CancelToken token) {
    auto slot = std::make_shared<detail::WaitSlot>();
    const auto outcome = co_await slot->wait(token, d);
    co_return outcome == WaitOutcome::TimedOut ? WaitOutcome::Ready : outcome;
}

namespace detail {

void block_on_erased(std::function<Task<void>()> make) {
    Runtime local(0, 2);
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(local.io_context(), make(), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    auto& io = local.io_context();
    while (!done) {
        // The blocking pool wakes the loop by posting to it, so run_one() never sleeps past a result.
        io.run_one();
    }
    local.stop();
    if (error) std::rethrow_exception(error);
}

}  // namespace detail
}  // namespace tavlen::core
