/*
 * Runs a numbered batch of coroutines with a bound on how many are in flight. run_limited spawns a
 * fixed set of detached lanes; each takes the next index from the shared Lanes, awaits that job
 * and repeats, while the caller sleeps on `changed` until `running` is 0.
 */
#include "core/limited_jobs.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/notify.hpp"

namespace tavlen::core {

namespace {

using Clock = std::chrono::steady_clock;

// `mutex` guards `next` and `running`; `count` and `job` are set before the first lane starts and
// only read afterwards.
struct Lanes {
    std::mutex mutex;
    std::size_t next = 0;
    std::size_t running = 0;
    std::size_t count = 0;
    LimitedJob job;
    Notify changed;
};

Task<void> run_lane(std::shared_ptr<Lanes> lanes, CancelToken cancel) {
    for (;;) {
        std::size_t index = 0;
        {
            std::lock_guard g(lanes->mutex);
            if (lanes->next >= lanes->count || cancel.is_cancelled()) break;
            index = lanes->next++;
        }
        co_await lanes->job(index, cancel);
    }
    {
        std::lock_guard g(lanes->mutex);
        --lanes->running;
    }
    lanes->changed.notify();
}

}  // namespace

Task<void> run_limited(std::size_t count, std::size_t in_flight, std::optional<Clock::time_point> deadline,
                       CancelToken cancel, LimitedJob job) {
    if (count == 0) co_return;
    auto lanes = std::make_shared<Lanes>();
    lanes->count = count;
    lanes->job = std::move(job);
    // An in_flight of 0 still gives one lane, and 10 for 3 jobs gives 3.
    const std::size_t lane_count = std::clamp<std::size_t>(in_flight, 1, count);
    lanes->running = lane_count;
    const CancelToken stop = cancel.child();
    const auto executor = co_await boost::asio::this_coro::executor;
    for (std::size_t i = 0; i < lane_count; ++i) boost::asio::co_spawn(executor, run_lane(lanes, stop), boost::asio::detached);
    const auto all_ended = [&] {
        std::lock_guard g(lanes->mutex);
        return lanes->running == 0;
    };
    while (!all_ended()) {
        std::optional<Clock::duration> left;
        if (deadline) {
            left = *deadline - Clock::now();
            if (*left <= Clock::duration::zero()) break;
        }
        if (co_await lanes->changed.wait(stop, left) == WaitOutcome::Cancelled) break;
    }
    // The last wait takes no token: `stop` is cancelled by now, so waiting with it would return at
    // once and spin.
    stop.cancel();
    while (!all_ended()) co_await lanes->changed.wait();
}

}  // namespace tavlen::core
