#include "core/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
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

// The blocking jobs handed over and not yet ended, with what the quit promised each. Shared with the
// jobs themselves: a job the quit leaves behind still reaches it when it ends.
struct BlockingJobs {
    struct Job {
        std::string what;
        OnQuit::Kind kind;
        std::chrono::steady_clock::time_point deadline;  // a job that finishes within a bound
        std::shared_ptr<detail::WaitSlot> slot;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint64_t, Job> running;  // guarded by mutex
    std::uint64_t next_number = 0;         // guarded by mutex
    bool closed = false;                   // guarded by mutex; set once the runtime has stopped

    // Ends the job's wait (under the lock, so a runtime that stops sees each wait end exactly once before
    // its loop goes) and forgets the job.
    void ended(std::uint64_t number, const std::shared_ptr<detail::WaitSlot>& slot) {
        {
            std::lock_guard g(mutex);
            slot->finish(WaitOutcome::Ready);
            running.erase(number);
        }
        changed.notify_all();
    }
};

// Lets a coroutine find the blocking pool of the runtime whose io_context it runs on.
class BlockingPoolService : public asio::execution_context::service {
public:
    using key_type = BlockingPoolService;
    static inline asio::execution_context::id id;

    explicit BlockingPoolService(asio::execution_context& ctx) : service(ctx) {}
    void shutdown() override {}

    asio::thread_pool* pool = nullptr;
    std::shared_ptr<BlockingJobs> jobs;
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
    // Joined by a thread of its own when the quit leaves a blocking job behind.
    std::unique_ptr<asio::thread_pool> blocking;
    std::shared_ptr<BlockingJobs> blocking_jobs = std::make_shared<BlockingJobs>();
    std::vector<std::thread> workers;
    std::once_flag stopped;
    std::chrono::steady_clock::duration drain_limit;

    // The spawned tasks that have not ended yet, by number, with their names.
    std::mutex live_mutex;
    std::condition_variable live_changed;
    std::map<std::uint64_t, std::string> live;  // guarded by live_mutex
    std::uint64_t next_number = 0;              // guarded by live_mutex
    bool refusing = false;                      // guarded by live_mutex; set once the loop is drained

    Impl(unsigned blocking_threads, std::chrono::steady_clock::duration limit)
        : io(),
          blocking(std::make_unique<asio::thread_pool>(blocking_threads == 0 ? 1 : blocking_threads)),
          drain_limit(limit) {
        auto& service = asio::use_service<BlockingPoolService>(io);
        service.pool = blocking.get();
        service.jobs = blocking_jobs;
    }

    // Waits for the blocking jobs still running as long as each one's promise holds (a job that stops at
    // its token: the drain limit from `stop_began`), then closes the pool to new jobs. True when none is
    // left; otherwise one line on standard error names those left behind, and their callers' waits end.
    bool wait_for_blocking(std::chrono::steady_clock::time_point stop_began) {
        auto& jobs = *blocking_jobs;
        std::unique_lock g(jobs.mutex);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            std::optional<std::chrono::steady_clock::time_point> latest;
            for (const auto& [number, job] : jobs.running) {
                if (job.kind == OnQuit::Kind::Abandoned) continue;
                const auto until = job.kind == OnQuit::Kind::Stops ? stop_began + drain_limit : job.deadline;
                if (until > now && (!latest || until > *latest)) latest = until;
            }
            if (!latest) break;
            jobs.changed.wait_until(g, *latest);
        }
        jobs.closed = true;
        if (jobs.running.empty()) return true;
        std::string names;
        for (auto& [number, job] : jobs.running) {
            names += (names.empty() ? "" : ", ") + job.what;
            // Its coroutine is destroyed with the loop below, not resumed when the job ends later.
            job.slot->finish(WaitOutcome::Cancelled);
        }
        std::fprintf(stderr, "Tavlen stopped without waiting for blocking work that did not end: %s\n",
                     names.c_str());
        std::fflush(stderr);
        return false;
    }

    // The latest end that a running blocking job which finishes within a bound has promised, if any.
    std::optional<std::chrono::steady_clock::time_point> promised_blocking_end() {
        std::lock_guard g(blocking_jobs->mutex);
        std::optional<std::chrono::steady_clock::time_point> latest;
        for (const auto& [number, job] : blocking_jobs->running)
            if (job.kind == OnQuit::Kind::Finishes && (!latest || job.deadline > *latest)) latest = job.deadline;
        return latest;
    }

    // Waits until every spawned task has ended or the drain limit has passed, or, when later, the end a
    // running blocking job has promised (its caller then still gets the result, and stores it); true
    // when all ended.
    bool drain(std::chrono::steady_clock::time_point began) {
        // The latest promise seen so far: a job that has just ended still lets its caller take the result.
        auto until_at_least = began + drain_limit;
        const auto deadline = [&] {
            if (const auto promised = promised_blocking_end(); promised && *promised > until_at_least)
                until_at_least = *promised;
            return until_at_least;
        };
        constexpr auto kLookAgain = std::chrono::milliseconds(20);
        for (;;) {
            {
                std::lock_guard g(live_mutex);
                if (live.empty()) return true;
            }
            const auto now = std::chrono::steady_clock::now();
            const auto until = deadline();
            if (now >= until) return false;
            const auto step = std::min<std::chrono::steady_clock::duration>(until - now, kLookAgain);
            if (workers.empty()) {
                // Nobody else runs the loop: run it here.
                io.run_one_for(step);
            } else {
                std::unique_lock g(live_mutex);
                live_changed.wait_for(g, step, [&] { return live.empty(); });
            }
        }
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

bool Runtime::stop() {
    std::call_once(impl_->stopped, [this] {
        const auto began = std::chrono::steady_clock::now();
        shutdown_.cancel();
        // Work that ends on the cancellation still writes its results and runs its guards: the loop
        // keeps going until it has.
        if (!impl_->drain(began)) impl_->report_abandoned();
        {
            std::lock_guard g(impl_->live_mutex);
            impl_->refusing = true;
        }
        impl_->work.reset();
        impl_->io.stop();
        for (auto& t : impl_->workers) t.join();
        all_blocking_ended_ = impl_->wait_for_blocking(began);
        if (all_blocking_ended_) {
            impl_->blocking->join();
        } else {
            // Joining here would wait for the jobs left behind: a thread of its own joins the pool once
            // they have ended on their own (or the process ends first).
            impl_->blocking->stop();
            std::thread([pool = std::move(impl_->blocking)] { pool->join(); }).detach();
        }
        // Invariant: no abandoned frame outlives stop(): its guards reach the caller's state, which may be
        // freed as soon as stop() returns.
        impl_->io.shutdown();
    });
    return all_blocking_ended_;
}

asio::io_context& Runtime::io_context() { return impl_->io; }

bool Runtime::spawn(Task<void> task, std::string what) {
    return start(std::move(task), std::move(what), true);
}

bool Runtime::spawn_background(Task<void> task, std::string what) {
    return start(std::move(task), std::move(what), false);
}

bool Runtime::start(Task<void> task, std::string what, bool counted) {
    std::uint64_t number = 0;
    {
        std::lock_guard g(impl_->live_mutex);
        if (impl_->refusing) {
            std::fprintf(stderr, "Tavlen is stopping and did not start %s\n", what.c_str());
            std::fflush(stderr);
            return false;  // the task is destroyed unstarted, here, while what it holds still exists
        }
        if (counted) busy_.fetch_add(1);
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
    return true;
}

OnQuit OnQuit::stops_at(CancelToken token, std::string what) {
    return OnQuit(Kind::Stops, std::move(token), std::chrono::milliseconds(0), std::move(what));
}

OnQuit OnQuit::finishes_within(std::chrono::milliseconds bound, std::string what) {
    return OnQuit(Kind::Finishes, CancelToken(), bound, std::move(what));
}

OnQuit OnQuit::abandoned(std::string what, CancelToken until) {
    return OnQuit(Kind::Abandoned, std::move(until), std::chrono::milliseconds(0), std::move(what));
}

Task<bool> Runtime::hand_to_blocking_pool(std::function<void()> job, OnQuit how) {
    auto executor = co_await asio::this_coro::executor;
    auto& ctx = asio::query(executor, asio::execution::context_as<asio::execution_context&>);
    auto& service = asio::use_service<BlockingPoolService>(ctx);
    if (service.pool == nullptr) {
        // Invariant: every io_context that runs our coroutines belongs to a Runtime.
        std::fprintf(stderr, "run_blocking called outside a runtime\n");
        std::terminate();
    }
    auto slot = std::make_shared<detail::WaitSlot>();
    auto jobs = service.jobs;
    std::uint64_t number = 0;
    {
        std::lock_guard g(jobs->mutex);
        if (jobs->closed) co_return false;
        number = jobs->next_number++;
        jobs->running.emplace(number, BlockingJobs::Job{how.what(), how.kind(),
                                                        std::chrono::steady_clock::now() + how.bound(), slot});
    }
    asio::post(*service.pool, [jobs, number, slot, job = std::move(job)]() mutable {
        // The pool's threads are Asio's own, so each gets its stack on its first job.
        ensure_signal_stack();
        job();
        // What the job holds goes before its caller resumes, not while the caller reads the result.
        job = nullptr;
        jobs->ended(number, slot);
    });
    // The caller's wait ends at the job's token, or, for one that finishes within its bound, not before
    // the job has.
    const auto outcome = co_await slot->wait(how.token());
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
