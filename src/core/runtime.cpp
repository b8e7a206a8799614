#include "core/runtime.hpp"

#include <cstdio>
#include <mutex>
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

}  // namespace

struct Runtime::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::thread_pool blocking;
    std::vector<std::thread> workers;
    std::once_flag stopped;

    explicit Impl(unsigned blocking_threads) : io(), blocking(blocking_threads == 0 ? 1 : blocking_threads) {
        asio::use_service<BlockingPoolService>(io).pool = &blocking;
    }
};

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads) : impl_(std::make_unique<Impl>(blocking_threads)) {
    for (unsigned i = 0; i < worker_threads; ++i) impl_->workers.emplace_back([this] {
        ensure_signal_stack();
        impl_->io.run();
    });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    std::call_once(impl_->stopped, [this] {
        shutdown_.cancel();
        impl_->work.reset();
        // Tasks that end on the cancellation get their turn before the loop stops.
        if (impl_->workers.empty()) {
            impl_->io.poll();
        }
        impl_->io.stop();
        for (auto& t : impl_->workers) t.join();
        impl_->blocking.join();
    });
}

asio::io_context& Runtime::io_context() { return impl_->io; }

void Runtime::spawn(Task<void> task) {
    busy_.fetch_add(1);
    asio::co_spawn(impl_->io, std::move(task), [this](std::exception_ptr e) {
        busy_.fetch_sub(1);
        if (e) task_escaped(e);
    });
}

void Runtime::spawn_background(Task<void> task) {
    asio::co_spawn(impl_->io, std::move(task), [](std::exception_ptr e) {
        if (e) task_escaped(e);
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
