#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/base/run_registry.hpp"

namespace tavlen::app {

// The time of the last probe the main thread answered.
struct Heartbeat {
    explicit Heartbeat(std::chrono::steady_clock::time_point at) : last(at) {}
    std::mutex mutex;
    std::chrono::steady_clock::time_point last;
};

// What the watchdog needs of the program. Every call must return without waiting for the program's locks.
class WatchdogHost {
public:
    virtual ~WatchdogHost() = default;
    // Runs fn on the main thread later; false once the event loop no longer accepts work.
    virtual bool post_to_main(std::function<void()> fn) = 0;
    // Tries the database lock without waiting: true when it was free.
    virtual bool database_lock_free() = 0;
    // Tries the run registry's lock without waiting; nothing when another thread holds it.
    virtual std::optional<std::vector<RunningRun>> try_running_runs() = 0;
};

// Durations are counted in whole units (one second in the program; shorter in tests).
struct WatchdogTiming {
    std::chrono::milliseconds unit{1000};
    int tick = 2;    // units between ticks
    int hang = 10;   // silence that writes a hang report
    int pause = 6;   // a sleep this long means the whole process was held still
};

// The body of the "tavlen-watchdog" thread. Returns only when posting a probe fails.
void run_watchdog(WatchdogHost& host, std::shared_ptr<Heartbeat> heartbeat, WatchdogTiming timing = {});

// Starts run_watchdog on a detached thread named "tavlen-watchdog"; false when the thread cannot start.
bool start_watchdog(std::shared_ptr<WatchdogHost> host, std::shared_ptr<Heartbeat> heartbeat,
                    WatchdogTiming timing = {});

}  // namespace tavlen::app
