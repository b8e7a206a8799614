#include "core/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>
#include <future>
#include <latch>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <thread>

#include <atomic>

#include <gtest/gtest.h>

#include "core/broadcast.hpp"
#include "core/notify.hpp"
#include "core/oneshot.hpp"

namespace tavlen::core {
namespace {

using namespace std::chrono_literals;

// Spawns a coroutine lambda, keeping the closure alive inside the coroutine frame for as long as it runs.
template <typename F>
void go(Runtime& rt, F f) {
    rt.spawn([](F fn) -> Task<void> { co_await fn(); }(std::move(f)));
}

// Runs task on rt and waits (off the runtime) for its result.
template <typename T>
T run(Runtime& rt, Task<T> task) {
    std::promise<T> p;
    auto f = p.get_future();
    rt.spawn([](Task<T> t, std::promise<T>& pr) -> Task<void> { pr.set_value(co_await std::move(t)); }(std::move(task), p));
    return f.get();
}

TEST(CancelToken, ChildrenFollowTheirParentButNotTheOtherWay) {
    CancelToken root;
    auto child = root.child();
    auto grandchild = child.child();
    auto sibling = root.child();
    sibling.cancel();
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());
    root.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    // A child of a cancelled token starts cancelled, and a late callback runs at once.
    EXPECT_TRUE(root.child().is_cancelled());
    int calls = 0;
    auto r = root.on_cancel([&] { ++calls; });
    EXPECT_EQ(calls, 1);
}

TEST(CancelToken, DroppedRegistrationDoesNotRun) {
    CancelToken t;
    int calls = 0;
    { auto r = t.on_cancel([&] { ++calls; }); }
    auto kept = t.on_cancel([&] { calls += 10; });
    t.cancel();
    t.cancel();
    EXPECT_EQ(calls, 10);
}

// Every kind of wait ends on cancellation while the thing it waits for never comes: the test would hang
// otherwise.
TEST(Runtime, CancellationEndsEveryKindOfWait) {
    Runtime rt(2, 2);
    Notify never;
    std::binary_semaphore release_blocking(0);

    CancelToken token;
    std::promise<WaitOutcome> timer_done, notify_done;
    std::promise<bool> blocking_done;
    go(rt, [&]() -> Task<void> { timer_done.set_value(co_await sleep_for(1h, token)); });
    go(rt, [&]() -> Task<void> { notify_done.set_value(co_await never.wait(token)); });
    go(rt, [&]() -> Task<void> {
        auto r = co_await run_blocking(token, [&] {
            release_blocking.acquire();
            return 5;
        });
        blocking_done.set_value(r.has_value());
    });
    std::this_thread::sleep_for(20ms);  // let all three start waiting; the outcome does not depend on it
    token.cancel();
    EXPECT_EQ(timer_done.get_future().get(), WaitOutcome::Cancelled);
    EXPECT_EQ(notify_done.get_future().get(), WaitOutcome::Cancelled);
    EXPECT_FALSE(blocking_done.get_future().get());
    release_blocking.release();  // the abandoned call ends on its own
}

TEST(Runtime, WaitOnAnAlreadyCancelledTokenEndsAtOnce) {
    Runtime rt(1, 1);
    CancelToken token;
    token.cancel();
    EXPECT_EQ(run(rt, sleep_for(1h, token)), WaitOutcome::Cancelled);
    Notify n;
    n.notify();
    EXPECT_EQ(run(rt, n.wait(token)), WaitOutcome::Cancelled);
}

TEST(Notify, SignalBeforeTheWaitIsKeptOnce) {
    Runtime rt(2, 1);
    Notify n;
    n.notify();
    n.notify();  // two signals with nobody waiting leave one
    EXPECT_EQ(run(rt, n.wait()), WaitOutcome::Ready);
    EXPECT_EQ(run(rt, n.wait({}, 10ms)), WaitOutcome::TimedOut);
}

TEST(Notify, WakesAWaiterAndSkipsOneThatGaveUp) {
    Runtime rt(2, 1);
    Notify n;
    CancelToken gives_up;
    std::promise<WaitOutcome> first, second;
    go(rt, [&]() -> Task<void> { first.set_value(co_await n.wait(gives_up)); });
    std::this_thread::sleep_for(10ms);
    go(rt, [&]() -> Task<void> { second.set_value(co_await n.wait()); });
    std::this_thread::sleep_for(10ms);
    gives_up.cancel();
    EXPECT_EQ(first.get_future().get(), WaitOutcome::Cancelled);
    n.notify();  // must reach the second waiter, not vanish into the cancelled one
    EXPECT_EQ(second.get_future().get(), WaitOutcome::Ready);
}

TEST(Oneshot, AnswerClosingAndALeavingReceiver) {
    Runtime rt(2, 1);
    {  // an answer sent before the wait is kept; a second one is refused
        auto [sender, receiver] = make_oneshot<int>();
        EXPECT_TRUE(sender.send(7));
        EXPECT_FALSE(sender.send(8));
        EXPECT_EQ(run(rt, receiver.receive()), std::optional<int>(7));
    }
    {  // dropping the sender unanswered wakes the waiter with nothing
        auto [sender, receiver] = make_oneshot<int>();
        std::promise<std::optional<int>> got;
        go(rt, [&]() -> Task<void> { got.set_value(co_await receiver.receive()); });
        { auto dropped = std::move(sender); }
        EXPECT_EQ(got.get_future().get(), std::nullopt);
    }
    {  // replacing a sender closes the one it replaces
        auto first = make_oneshot<int>();
        auto second = make_oneshot<int>();
        first.first = std::move(second.first);
        EXPECT_EQ(run(rt, first.second.receive()), std::nullopt);
        EXPECT_TRUE(first.first.send(3));
        EXPECT_EQ(run(rt, second.second.receive()), std::optional<int>(3));
    }
    {  // a waiter that gave up, or a receiver that is gone, refuses the answer
        auto [sender, receiver] = make_oneshot<int>();
        CancelToken stop;
        stop.cancel();
        EXPECT_EQ(run(rt, receiver.receive(stop)), std::nullopt);
        EXPECT_FALSE(sender.send(1));
        auto other = make_oneshot<int>();
        { auto gone = std::move(other.second); }
        EXPECT_FALSE(other.first.send(1));
    }
}

TEST(ChangeSignal, WakesEveryoneListeningAndKeepsNothingForLaterWaiters) {
    Runtime rt(2, 1);
    ChangeSignal s;
    s.notify_waiters();  // nobody listens: nothing is kept
    auto first = s.listen();
    auto second = s.listen();
    CancelToken gave_up;
    auto third = s.listen();
    gave_up.cancel();
    EXPECT_EQ(run(rt, third.wait(gave_up)), WaitOutcome::Cancelled);
    s.notify_waiters();
    EXPECT_EQ(run(rt, first.wait()), WaitOutcome::Ready);
    EXPECT_EQ(run(rt, second.wait()), WaitOutcome::Ready);
    EXPECT_EQ(run(rt, s.wait({}, 10ms)), WaitOutcome::TimedOut);
    // A listener dropped before its wait is unregistered, and a waiter already parked is woken.
    { auto dropped = s.listen(); }
    std::promise<WaitOutcome> parked;
    auto listener = s.listen();
    go(rt, [&]() -> Task<void> { parked.set_value(co_await listener.wait()); });
    s.notify_waiters();
    EXPECT_EQ(parked.get_future().get(), WaitOutcome::Ready);
}

TEST(Runtime, BlockingCallResultAndExceptionComeBack) {
    Runtime rt(1, 2);
    EXPECT_EQ(run(rt, run_blocking_within(1s, "a test job", [] { return std::string("done"); })), "done");
    auto throws = []() -> Task<int> {
        try {
            co_await run_blocking_within(1s, "a test job", []() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& e) {
            co_return std::string(e.what()) == "disk gone" ? 1 : 2;
        }
        co_return 0;
    };
    EXPECT_EQ(run(rt, throws()), 1);
}

TEST(Runtime, BusyCountsSpawnedTasksUntilTheyEnd) {
    Runtime rt(2, 1);
    Notify gate;
    go(rt, [&]() -> Task<void> { co_await gate.wait(); });
    rt.spawn_background([](CancelToken t) -> Task<void> { co_await sleep_for(1h, t); }(rt.shutdown_token()));
    EXPECT_EQ(rt.busy(), 1u);
    gate.notify();
    while (rt.busy() != 0) std::this_thread::sleep_for(1ms);
    rt.stop();  // ends the background task through the shutdown token
}

// What a guard in app code does: writes into state that its owner frees as soon as stop() returns. Under
// the sanitizer a guard that ran later would be a use after free.
// Guards and the blocking pool write from different threads, so the writes take a lock.
struct Registry {
    std::mutex mutex;
    std::vector<std::string> released;
    std::atomic<int> suspended{0};
    void add(std::string name) {
        std::lock_guard g(mutex);
        released.push_back(std::move(name));
    }
};

struct Guard {
    Registry* registry;
    std::string name;
    ~Guard() { registry->add(name); }
};

Task<void> hold_until_shutdown(Registry* registry, std::string name, CancelToken token, bool write_after) {
    Guard guard{registry, name};
    ++registry->suspended;
    co_await sleep_for(1h, token);
    // Work that ends on the cancellation still gets to store what it has, through the blocking pool.
    if (write_after) {
        auto store = [registry, name] { registry->add(name + " stored"); };
        co_await run_blocking_within(1s, "storing", std::move(store));
    }
}

TEST(Runtime, StopLetsSuspendedTasksRunTheirGuardsBeforeItReturns) {
    for (const unsigned workers : {0u, 1u, 4u}) {
        SCOPED_TRACE(workers);
        auto registry = std::make_unique<Registry>();
        {
            Runtime rt(workers, 2);
            rt.spawn(hold_until_shutdown(registry.get(), "reply", rt.shutdown_token().child(), true));
            rt.spawn_background(hold_until_shutdown(registry.get(), "queue", rt.shutdown_token(), false));
            // Both hold their guards before the stop: with workers they start at once, without any the
            // stop's own drain runs them.
            if (workers > 0)
                while (registry->suspended != 2) std::this_thread::sleep_for(1ms);
            ::testing::internal::CaptureStderr();
            rt.stop();
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
            std::sort(registry->released.begin(), registry->released.end());
            EXPECT_EQ(registry->released, (std::vector<std::string>{"queue", "reply", "reply stored"}));
            EXPECT_EQ(rt.busy(), 0u);
            registry.reset();  // the state goes before the runtime, as in the program
        }
    }
}

TEST(Runtime, StopGivesUpOnWorkThatIgnoresTheShutdownAndNamesIt) {
    Registry registry;
    Notify never;
    {
        Runtime rt(2, 1, 50ms);
        rt.spawn(
            [](Registry* r, Notify* n) -> Task<void> {
                Guard guard{r, "stuck"};
                co_await n->wait();
            }(&registry, &never),
            "the command stuck_command");
        rt.spawn([]() -> Task<void> { co_return; }(), "a finished task");
        while (rt.busy() != 1) std::this_thread::sleep_for(1ms);
        ::testing::internal::CaptureStderr();
        rt.stop();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Tavlen stopped without waiting further for work that did not end: the command stuck_command\n");
        // The late wake-up reaches a stopped loop: the frame is destroyed with the runtime, never resumed.
        never.notify();
    }
    EXPECT_EQ(registry.released, std::vector<std::string>{"stuck"});
}

// A blocking job that does not keep to its kind's promise (one that ignores its token, runs past its
// bound, or was abandoned) holds the quit no longer than the promise and is named; one that keeps it is
// waited for, and what it touches may then go.
TEST(Runtime, TheQuitWaitsForBlockingWorkOnlyAsLongAsItsKindPromises) {
    struct Case {
        const char* name;
        OnQuit (*how)(const CancelToken& shutdown);
        std::chrono::milliseconds runs;
        bool waited;
    };
    const Case cases[] = {
        {"ignores its token", [](const CancelToken& t) { return OnQuit::stops_at(t, "the stubborn copy"); }, 20s, false},
        {"runs past its bound", [](const CancelToken&) { return OnQuit::finishes_within(100ms, "the slow scan"); }, 20s,
         false},
        {"abandoned", [](const CancelToken&) { return OnQuit::abandoned("the hanging lookup"); }, 20s, false},
        {"within its bound", [](const CancelToken&) { return OnQuit::finishes_within(5s, "the short write"); }, 300ms,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The job owns what it touches: it may outlive the runtime.
        auto started = std::make_shared<std::atomic<bool>>(false);
        auto release = std::make_shared<std::binary_semaphore>(0);
        auto ended = std::make_shared<std::atomic<bool>>(false);
        std::string what;
        {
            Runtime rt(2, 1, 100ms);
            OnQuit how = c.how(rt.shutdown_token());
            what = how.what();
            const auto runs = c.runs;
            rt.spawn(
                [](OnQuit how, std::function<void()> job) -> Task<void> {
                    co_await run_blocking(std::move(how), std::move(job));
                }(std::move(how),
                  [started, release, ended, runs] {
                      *started = true;
                      (void)release->try_acquire_for(runs);
                      *ended = true;
                  }),
                "the caller of " + what);
            while (!*started) std::this_thread::sleep_for(1ms);
            ::testing::internal::CaptureStderr();
            const auto began = std::chrono::steady_clock::now();
            const bool all_ended = rt.stop();
            const auto took = std::chrono::steady_clock::now() - began;
            const std::string said = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(all_ended, c.waited);
            EXPECT_EQ(*ended, c.waited);
            if (c.waited) {
                EXPECT_EQ(said, "");
            } else {
                EXPECT_LT(took, 2s);
                EXPECT_NE(said.find("Tavlen stopped without waiting for blocking work that did not end: " + what + "\n"),
                          std::string::npos)
                    << said;
            }
        }
        // The job left behind ends after its runtime is gone, touching only what it owns.
        release->release();
        while (!*ended) std::this_thread::sleep_for(1ms);
    }
}

TEST(Runtime, AStoppedRuntimeRefusesNewWorkInsteadOfQueueingIt) {
    Runtime rt(1, 1);
    rt.stop();
    auto held = std::make_shared<int>(0);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(rt.spawn([](std::shared_ptr<int>) -> Task<void> { co_return; }(held), "the late reply"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Tavlen is stopping and did not start the late reply\n");
    EXPECT_EQ(held.use_count(), 1) << "the refused task is destroyed at once, while what it holds exists";
}

TEST(Runtime, BlockOnRunsACoroutineWithItsOwnBlockingPool) {
    const int v = block_on<int>([]() -> Task<int> {
        co_await sleep_for(1ms);
        co_return co_await run_blocking_within(1s, "a test job", [] { return 41; }) + 1;
    });
    EXPECT_EQ(v, 42);
}

TEST(Broadcast, SlowReceiverLearnsOnceThatItLaggedThenGetsTheNewest) {
    auto [sender, receiver] = make_broadcast(256);
    for (int i = 0; i < 257; ++i) ASSERT_TRUE(sender.send("e" + std::to_string(i)));
    auto first = receiver.try_receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, BroadcastMessage::Kind::Lagged);
    EXPECT_EQ(first->missed, 1u);
    for (int i = 1; i < 257; ++i) {
        auto m = receiver.try_receive();
        ASSERT_TRUE(m);
        ASSERT_EQ(m->kind, BroadcastMessage::Kind::Text);
        ASSERT_EQ(m->text, "e" + std::to_string(i));
    }
    EXPECT_FALSE(receiver.try_receive());
}

TEST(Broadcast, SendWithoutReceiversDropsAndLateSubscribersSeeOnlyNewTexts) {
    BroadcastSender sender(4);
    EXPECT_FALSE(sender.send("lost"));
    auto a = sender.subscribe();
    EXPECT_TRUE(sender.send("one"));
    auto b = sender.subscribe();
    EXPECT_TRUE(sender.send("two"));
    EXPECT_EQ(sender.receiver_count(), 2u);
    EXPECT_EQ(a.try_receive()->text, "one");
    EXPECT_EQ(a.try_receive()->text, "two");
    EXPECT_EQ(b.try_receive()->text, "two");
    EXPECT_FALSE(b.try_receive());
    { auto gone = std::move(b); }
    EXPECT_EQ(sender.receiver_count(), 1u);
}

TEST(Broadcast, WaitingReceiverWakesOnSendAndSeesClose) {
    Runtime rt(2, 1);
    auto sender = std::make_unique<BroadcastSender>(8);
    auto receiver = sender->subscribe();
    std::promise<std::string> got;
    std::promise<BroadcastMessage::Kind> closed;
    go(rt, [&]() -> Task<void> {
        got.set_value((co_await receiver.receive()).text);
        closed.set_value((co_await receiver.receive()).kind);
    });
    std::this_thread::sleep_for(10ms);
    sender->send("hello");
    EXPECT_EQ(got.get_future().get(), "hello");
    sender.reset();
    EXPECT_EQ(closed.get_future().get(), BroadcastMessage::Kind::Closed);
}

}  // namespace
}  // namespace tavlen::core
