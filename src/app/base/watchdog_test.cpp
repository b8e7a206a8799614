/*
 * Runs the watchdog against a small main loop that can be blocked, and reads the reports it writes
 * to a temporary directory. The work happens in forked children, and the parent judges them by
 * exit status or by the files left behind. With the short unit of 200 ms a tick is 400 ms, a hang
 * 2 seconds and the pause rule 1.2 seconds.
 */
#include "app/base/watchdog.hpp"

#include <condition_variable>
#include <csignal>
#include <deque>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/base/crash_reports.hpp"
#include "testing/probes.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

using namespace std::chrono_literals;

// A stand-in main loop: runs posted closures in order unless it is blocked.
class FakeMainLoop : public WatchdogHost {
public:
    FakeMainLoop() : thread_([this] { loop(); }) {}
    // Stopping wins over blocking, and closures still queued are dropped. One that is already
    // running finishes before the join returns.
    ~FakeMainLoop() override {
        {
            std::lock_guard g(m_);
            stopping_ = true;
            blocked_ = false;
        }
        cv_.notify_all();
        thread_.join();
    }
    // Accepts work while blocked, as a frozen loop would; only stopping makes it refuse.
    bool post_to_main(std::function<void()> fn) override {
        std::lock_guard g(m_);
        if (stopping_) return false;
        queue_.push_back(std::move(fn));
        cv_.notify_all();
        return true;
    }
    bool database_lock_free() override { return !db_held; }
    std::optional<std::vector<RunningRun>> try_running_runs() override { return runs; }
    void block(bool b) {
        {
            std::lock_guard g(m_);
            blocked_ = b;
        }
        cv_.notify_all();
    }
    // Makes the next post fail, which is the one way run_watchdog returns.
    void stop() {
        std::lock_guard g(m_);
        stopping_ = true;
    }

    std::atomic<bool> db_held{false};
    // An empty list means that nothing runs; no list at all plays the part of a lock held
    // elsewhere.
    std::optional<std::vector<RunningRun>> runs = std::vector<RunningRun>{};

private:
    void loop() {
        std::unique_lock lk(m_);
        for (;;) {
            cv_.wait(lk, [&] { return stopping_ || (!blocked_ && !queue_.empty()); });
            if (stopping_) return;
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            // Runs the closure without the lock, so that other threads can post or block
            // meanwhile.
            lk.unlock();
            fn();
            lk.lock();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool blocked_ = false;
    bool stopping_ = false;
    // Declared last, so the mutex, queue and flags exist before the thread starts to use them.
    std::thread thread_;
};

using tavlen::testing::read_text;

// Long enough units that a loaded machine's scheduling delays stay well below the pause rule.
const WatchdogTiming kFast{std::chrono::milliseconds(200)};

// Polls for up to 20 seconds: how soon something happens is not what these tests check.
template <typename Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 200; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(100ms);
    }
    // One more look after the last sleep.
    return pred();
}

// crash_dir is set once per process, so every watchdog test runs in a child of its own.
template <typename Body>
void in_child(Body body) {
    // Failures recorded in the child stay in its own memory, so they travel back as the exit
    // status. An ASSERT in the body leaves only the body, and the child still reaches its exit.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

TEST(Watchdog, AFrozenMainThreadGetsOneReportThatClosesWhenItAnswers) {
    testing::TempDir dir;
    in_child([&] {
        set_crash_dir(dir.path());
        auto loop = std::make_shared<FakeMainLoop>();
        loop->db_held = true;
        loop->runs = std::vector<RunningRun>{{std::string("w1"), "p1", true}, {std::nullopt, "p2", false}};
        auto hb = std::make_shared<Heartbeat>(std::chrono::steady_clock::now());
        std::thread dog([&] { run_watchdog(*loop, hb, kFast); });
        // Five units of normal running, with probes answered, before the freeze begins.
        std::this_thread::sleep_for(1000ms);
        loop->block(true);
        ASSERT_TRUE(eventually([&] { return !sorted_report_names(dir.path()).empty(); }));
        std::this_thread::sleep_for(1000ms);  // the freeze goes on: still one report
        loop->block(false);
        const auto names = sorted_report_names(dir.path());
        ASSERT_EQ(names.size(), 1u);
        ASSERT_TRUE(eventually([&] {
            return read_text(dir.path() / names[0]).find("responded again") != std::string::npos;
        }));
        // Leaves time for a wrong second report or a second closing line to appear before the
        // final checks.
        std::this_thread::sleep_for(1000ms);
        // The watchdog notices at its next post, so the join below can end.
        loop->stop();
        dog.join();
        EXPECT_EQ(sorted_report_names(dir.path()).size(), 1u);
        EXPECT_NE(names[0].find("-hang.log"), std::string::npos);
        const auto text = read_text(dir.path() / names[0]);
        EXPECT_NE(text.find("Tavlen stopped responding\n"), std::string::npos) << text;
        const auto at = text.find("has not responded for ");
        ASSERT_NE(at, std::string::npos) << text;
        // 22 is the length of the phrase searched for, so the number starts right there.
        const int silence = std::stoi(text.substr(at + 22));
        EXPECT_GE(silence, 10) << text;
        // Ticks lie 2 units apart, so a silence of 10 is normally seen by 12; the rest allows for
        // delays.
        EXPECT_LE(silence, 14) << text;
        EXPECT_NE(text.find(" seconds, so the window is frozen.\n\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Database lock: held (likely a deadlock or a very slow query)\n"
                            "Chats and tasks running: 2\n"
                            "  - provider p1, workspace w1, may change files\n"
                            "  - provider p2, workspace -, read-only\n"),
                  std::string::npos)
            << text;
        const auto responded = text.find("\nThe UI thread responded again at ");
        ASSERT_NE(responded, std::string::npos) << text;
        // The words start 15 characters into the match, so searching from 20 skips this one and
        // finds only a repeat.
        EXPECT_EQ(text.find("responded again", responded + 20), std::string::npos) << "appended twice";
    });
}

TEST(Watchdog, AProcessHeldStillWritesNoReport) {
    testing::TempDir dir;
    // Forks by hand because the parent needs the pid to stop and continue the child while it runs.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        set_crash_dir(dir.path());
        FakeMainLoop loop;
        auto hb = std::make_shared<Heartbeat>(std::chrono::steady_clock::now());
        run_watchdog(loop, hb, kFast);  // runs until killed
        ::_exit(0);
    }
    std::this_thread::sleep_for(1000ms);
    ::kill(pid, SIGSTOP);
    std::this_thread::sleep_for(6000ms);  // 30 units: far past the hang threshold
    ::kill(pid, SIGCONT);
    // Ten units after waking, enough ticks for a report to be written if the long sleep counted as
    // silence.
    std::this_thread::sleep_for(2000ms);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(sorted_report_names(dir.path()).empty());
}

TEST(Watchdog, UnknownRunsAndAFreeLockAreReportedAsSuch) {
    testing::TempDir dir;
    in_child([&] {
        set_crash_dir(dir.path());
        auto& loop = *new FakeMainLoop;  // outlives the detached watchdog; the child exits without freeing it
        loop.runs.reset();
        // Blocked before the watchdog starts, so no probe is ever answered and silence counts from
        // the heartbeat's first value.
        loop.block(true);
        auto hb = std::make_shared<Heartbeat>(std::chrono::steady_clock::now());
        std::thread dog([&] { run_watchdog(loop, hb, kFast); });
        ASSERT_TRUE(eventually([&] { return !sorted_report_names(dir.path()).empty(); }));
        // The stuck probe keeps the watchdog from posting again, so it never learns the loop ended.
        dog.detach();
        const auto names = sorted_report_names(dir.path());
        ASSERT_EQ(names.size(), 1u);
        const auto text = read_text(dir.path() / names[0]);
        EXPECT_NE(text.find("Database lock: free\nChats and tasks running: unknown (their lock is held too)\n"),
                  std::string::npos)
            << text;
    });
}

}  // namespace
}  // namespace tavlen::app
