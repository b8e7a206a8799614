#include "workspace/ordered_pool.hpp"

#include <atomic>
#include <chrono>
#include <numeric>
#include <string>

#include <gtest/gtest.h>

#include "workspace/pool_test_support.hpp"

namespace tavlen::workspace {
namespace {

using namespace std::chrono_literals;

// A batch of numbers; the work squares them and notes the thread that did it.
struct Numbers {
    std::vector<int> in, out;
    std::thread::id by;
};

OrderedPool<Numbers>::Worker squaring(std::chrono::microseconds pause = {}) {
    return [pause](Numbers& batch) {
        for (int n : batch.in) {
            if (pause.count()) std::this_thread::sleep_for(pause);
            batch.out.push_back(n * n);
        }
        batch.by = std::this_thread::get_id();
    };
}

// Pushes `batches` batches of 10 and takes them all back, keeping at most `window` pending; the numbers
// squared in the order they were pushed.
std::vector<int> run_through(OrderedPool<Numbers>& pool, int batches, std::size_t window = 4) {
    std::vector<int> out;
    auto take_one = [&] {
        auto done = pool.take(true);
        EXPECT_TRUE(done);
        if (done) out.insert(out.end(), done->out.begin(), done->out.end());
    };
    for (int b = 0; b < batches; ++b) {
        Numbers batch;
        for (int i = 0; i < 10; ++i) batch.in.push_back(b * 10 + i);
        while (pool.pending() >= window) take_one();
        pool.push(std::move(batch));
    }
    while (pool.pending() > 0) take_one();
    return out;
}

std::vector<int> squares(int count) {
    std::vector<int> out(count);
    std::iota(out.begin(), out.end(), 0);
    for (int& n : out) n *= n;
    return out;
}

// However many threads could start, none included, every batch is done once and comes back in order.
TEST(OrderedPool, FinishesInOrderWithWhateverThreadsCouldStart) {
    struct Case {
        const char* name;
        unsigned most;
        ThreadStart start;
        std::size_t threads;
    };
    const Case cases[] = {
        {"no thread may start", 4, starting_only(0), 0},
        {"one of four starts", 4, starting_only(1), 1},
        {"all start", 4, {}, 4},
        {"none wanted", 0, {}, 0},
    };
    for (const auto& c : cases) {
        OrderedPool<Numbers> pool(c.most, [] { return squaring(50us); }, squaring(50us), c.start);
        EXPECT_EQ(run_through(pool, 40), squares(400)) << c.name;
        EXPECT_LE(pool.threads(), c.threads) << c.name;  // the caller did the rest
    }
}

// A thread out of work looks for more for a moment and then sleeps; batches handed in at either time
// are all done, and none waits for a wake-up that never comes.
TEST(OrderedPool, BatchesReachThreadsThatLookOrSleep) {
    const std::string got = within_time([] {
        OrderedPool<Numbers> pool(3, [] { return squaring(); }, squaring());
        std::vector<int> out;
        for (int b = 0; b < 60; ++b) {
            // Now at once, now after the threads have given up looking (a few hundred microseconds).
            if (b % 3 == 0) std::this_thread::sleep_for(2ms);
            Numbers batch;
            for (int i = 0; i < 10; ++i) batch.in.push_back(b * 10 + i);
            pool.push(std::move(batch));
            // Taken back only when done by a thread: the caller does none of the work itself.
            while (auto done = pool.take(false)) out.insert(out.end(), done->out.begin(), done->out.end());
        }
        for (auto start = std::chrono::steady_clock::now(); pool.pending() > 0;) {
            if (auto done = pool.take(false)) out.insert(out.end(), done->out.begin(), done->out.end());
            if (std::chrono::steady_clock::now() - start > 10s) return std::string("a batch was never done");
        }
        return out == squares(600) ? std::string("in order") : std::string("out of order");
    });
    EXPECT_EQ(got, "in order");
}

// An exception thrown on a pool thread (an allocation that failed) comes back to the caller, even while
// it waits for that very batch, and the pool's destructor then returns; so does the caller's own.
TEST(OrderedPool, AnExceptionInAnyWorkerReachesTheCallerAndThePoolStops) {
    struct Case {
        const char* name;
        bool thread_worker_throws, making_it_throws, caller_throws;
    };
    const Case cases[] = {
        {"a thread's work throws", true, false, false},
        {"making a thread's worker throws", false, true, false},
        {"the caller's own work throws", false, false, true},
    };
    for (const auto& c : cases) {
        const std::string got = within_time([c] {
            auto thrown = std::make_shared<std::atomic<bool>>(false);
            auto make_worker = [c, thrown]() -> OrderedPool<Numbers>::Worker {
                if (c.making_it_throws) {
                    thrown->store(true);
                    throw std::bad_alloc();
                }
                return [c, thrown](Numbers& batch) {
                    if (c.thread_worker_throws) {
                        thrown->store(true);
                        throw std::bad_alloc();
                    }
                    squaring(2ms)(batch);
                };
            };
            // Unless it throws itself, the caller's work lasts until a thread has thrown, so the failure
            // reaches a caller that is busy or waiting, not one that did everything alone.
            auto caller = [c, thrown](Numbers& batch) {
                if (c.caller_throws) throw std::bad_alloc();
                while (!thrown->load()) std::this_thread::sleep_for(1ms);
                squaring()(batch);
            };
            try {
                OrderedPool<Numbers> pool(2, make_worker, caller);
                run_through(pool, 20);
                return std::string("no error");
            } catch (const std::bad_alloc&) {
                return std::string("bad_alloc");
            }
        });
        EXPECT_EQ(got, "bad_alloc") << c.name;
    }
}

// A pool dropped with batches pending, some in threads' hands, stops and joins without waiting for the
// batches nobody holds.
TEST(OrderedPool, ADroppedPoolJoinsItsThreads) {
    const std::string got = within_time([] {
        auto done = std::make_shared<std::atomic<int>>(0);
        {
            OrderedPool<Numbers> pool(3, [done] {
                return OrderedPool<Numbers>::Worker([done](Numbers& batch) {
                    squaring(1ms)(batch);
                    ++*done;
                });
            }, squaring());
            for (int b = 0; b < 200; ++b) pool.push({{b}, {}, {}});
        }
        return *done < 200 ? std::string("stopped early") : std::string("did everything");
    });
    EXPECT_EQ(got, "stopped early");
}

}  // namespace
}  // namespace tavlen::workspace
