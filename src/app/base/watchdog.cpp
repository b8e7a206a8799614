/*
 * Watches the main thread from a thread of its own. On each tick it posts a small probe that
 * refreshes the heartbeat, then measures how old the heartbeat is. A silence that reaches the
 * limit writes one report, and the first answer after it adds a closing line to that report.
 */
#include "app/base/watchdog.hpp"

#include <atomic>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "app/base/crash_reports.hpp"
#include "core/clock.hpp"
#include "core/signal_stack.hpp"
#include "core/thread_name.hpp"

namespace tavlen::app {

namespace {

using Clock = std::chrono::steady_clock;

// Cuts off fractions: 9.9 seconds at a one-second unit is 9, still below a limit of 10. Negative
// spans count as 0.
long whole_units(Clock::duration d, std::chrono::milliseconds unit) {
    if (d.count() < 0) return 0;
    return static_cast<long>(d / unit);
}

// Asks the host only through calls that do not wait, so a stuck lock becomes a line of the report
// instead of freezing the watchdog as well.
std::string hang_body(WatchdogHost& host, long silence) {
    std::string body =
        fmt::format("The UI thread has not responded for {} seconds, so the window is frozen.\n\n", silence);
    body += fmt::format("Database lock: {}\n",
                        host.database_lock_free() ? "free" : "held (likely a deadlock or a very slow query)");
    if (auto runs = host.try_running_runs()) {
        body += fmt::format("Chats and tasks running: {}\n", runs->size());
        for (const auto& r : *runs)
            body += fmt::format("  - provider {}, workspace {}, {}\n", r.provider_id, r.workspace_id.value_or("-"),
                                r.changes_files ? "may change files" : "read-only");
    } else {
        body += "Chats and tasks running: unknown (their lock is held too)\n";
    }
    return body;
}

// Appends only to a file that still exists: a report the user deleted is not brought back.
void append_responded(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    const auto line = fmt::format("\nThe UI thread responded again at {}.\n", core::now_text());
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace

void run_watchdog(WatchdogHost& host, std::shared_ptr<Heartbeat> heartbeat, WatchdogTiming timing) {
    // Shared with the probe, which may still sit in the main queue after this function has
    // returned.
    auto probe_pending = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::filesystem::path> hang_report;
    for (;;) {
        const auto before = Clock::now();
        std::this_thread::sleep_for(timing.unit * timing.tick);
        const auto after = Clock::now();
        // A frozen main thread does not lengthen this sleep; a suspended process does. Silence is
        // then counted afresh: a sleep of 30 units sets the heartbeat to now and no hang is
        // reported.
        if (whole_units(after - before, timing.unit) >= timing.pause) {
            std::lock_guard g(heartbeat->mutex);
            heartbeat->last = after;
        }
        // At most one probe is under way, so a frozen loop does not collect a pile of them.
        if (!probe_pending->exchange(true)) {
            // The probe: store the instant, then let the next probe go.
            auto probe = [heartbeat, probe_pending] {
                {
                    std::lock_guard g(heartbeat->mutex);
                    heartbeat->last = Clock::now();
                }
                probe_pending->store(false);
            };
            if (!host.post_to_main(std::move(probe))) return;
        }
        long silence;
        {
            std::lock_guard g(heartbeat->mutex);
            silence = whole_units(Clock::now() - heartbeat->last, timing.unit);
        }
        // A kept path means the current freeze is already reported.
        if (hang_report) {
            if (silence < timing.hang) {
                append_responded(*hang_report);
                hang_report.reset();
            }
        } else if (silence >= timing.hang) {
            hang_report = write_report("hang", "Tavlen stopped responding", hang_body(host, silence));
        }
    }
}

bool start_watchdog(std::shared_ptr<WatchdogHost> host, std::shared_ptr<Heartbeat> heartbeat, WatchdogTiming timing) {
    try {
        // Captures the pointers by value, so that the detached thread keeps host and heartbeat
        // alive by itself.
        std::thread([host, heartbeat, timing] {
            core::ensure_signal_stack();
            core::set_thread_name("tavlen-watchdog");
            run_watchdog(*host, heartbeat, timing);
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace tavlen::app
