#pragma once

// Support for the benches that measure the program's own window under Xvfb. The window can run once
// per process, so each measured run is the bench itself started again as a child, which writes its
// figures as JSON to a file; the parent collects the runs. Stalls are watched on both sides of the
// window: the toolkit's main loop in this process, and the page's own thread in the web process.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace tavlen::bench {

// The system's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Runs this program again with `args` and gives what the run wrote to the file it was handed (the
// last argument), or null when the run failed. Its standard output and error are this program's.
inline nlohmann::json run_self(std::vector<std::string> args, const std::filesystem::path& out) {
    std::error_code ec;
    std::filesystem::remove(out, ec);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    args.insert(args.begin(), self);
    args.push_back(out.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return nullptr;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return nullptr;
    std::ifstream in(out);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    return nlohmann::json::parse(text, nullptr, false);
}

// The window's main loop ticks every 5 ms; the longest gap between two ticks while it is armed.
class LoopWatch {
  public:
    LoopWatch() : source_(g_timeout_add(5, &LoopWatch::tick, this)) {}
    ~LoopWatch() { g_source_remove(source_); }
    LoopWatch(const LoopWatch&) = delete;
    LoopWatch& operator=(const LoopWatch&) = delete;

    void arm() {
        previous_ = Clock::now();
        longest_ms_ = 0;
        armed_ = true;
    }
    void disarm() { armed_ = false; }
    double longest_ms() const { return longest_ms_; }

  private:
    using Clock = std::chrono::steady_clock;
    static gboolean tick(gpointer self) {
        auto* w = static_cast<LoopWatch*>(self);
        const auto now = Clock::now();
        if (w->armed_)
            w->longest_ms_ =
                std::max(w->longest_ms_, std::chrono::duration<double, std::milli>(now - w->previous_).count());
        w->previous_ = now;
        return G_SOURCE_CONTINUE;
    }

    guint source_;
    Clock::time_point previous_ = Clock::now();
    double longest_ms_ = 0;
    bool armed_ = false;
};

// Page script: watches the page's own thread with a chain of zero-delay timers, which run between its
// tasks; window.__stalls holds the longest gap between two of them (ms) and how many gaps passed 50 ms
// while `armed` is true. Stopped by setting `stop`.
inline constexpr const char* kPageStallWatch =
    "const s = window.__stalls = {armed: false, stop: false, gap: 0, slow: 0};"
    "let prev = performance.now();"
    "const tick = () => { const now = performance.now();"
    "  if (s.armed) { s.gap = Math.max(s.gap, now - prev); if (now - prev > 50) s.slow++; }"
    "  prev = now; if (!s.stop) setTimeout(tick, 0); };"
    "tick();";

// The median of some figures, with their smallest and largest: "12.3 (10.1-14.0)".
inline std::string median_text(std::vector<double> xs, const char* format = "%.1f") {
    if (xs.empty()) return "-";
    std::sort(xs.begin(), xs.end());
    const double median = xs.size() % 2 ? xs[xs.size() / 2] : (xs[xs.size() / 2 - 1] + xs[xs.size() / 2]) / 2;
    char a[32], b[32], c[32];
    std::snprintf(a, sizeof a, format, median);
    std::snprintf(b, sizeof b, format, xs.front());
    std::snprintf(c, sizeof c, format, xs.back());
    return std::string(a) + " (" + b + "-" + c + ")";
}

}  // namespace tavlen::bench
