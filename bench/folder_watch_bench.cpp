// What opening a workspace costs the thread that opens it (the window's) and how long the watch's own
// walk takes to put its watches in place, on trees of many folders. Before the walk moved to the watch's
// thread, the opener waited for all of it.
//
//   cmake --preset bench && cmake --build --preset bench --target folder_watch_bench
//   build/bench/bench/folder_watch_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_scratch.hpp"
#include "workspace/folder_watch.hpp"

namespace fs = std::filesystem;
using namespace tavlen;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main() {
    constexpr int kRuns = 7;
    std::printf("%10s %14s %16s\n", "folders", "start (ms)", "watching (ms)");
    for (const int groves : {6, 60}) {
        const fs::path root = bench::scratch_folder("tavlen-watch-bench");
        for (int g = 0; g < groves; ++g)
            for (int t = 0; t < 1000; ++t)
                fs::create_directories(root / ("grove" + std::to_string(g)) / ("tree" + std::to_string(t)));
        // The program's share: a quarter of the user's watches.
        auto budget = workspace::WatchBudget::quarter_of_user_limit();
        std::vector<double> start, watching;
        for (int run = 0; run < kRuns; ++run) {
            const auto t0 = Clock::now();
            auto watch = workspace::FolderWatch::start(root, [](workspace::FolderChanges) {}, {}, budget);
            start.push_back(ms_since(t0));
            if (!watch) {
                std::fprintf(stderr, "no watch: %s\n", watch.error().message().c_str());
                return 2;
            }
            (*watch)->wait_until_watching();
            watching.push_back(ms_since(t0));
        }
        std::printf("%10d %14.3f %16.1f\n", 1 + groves + groves * 1000, median(start), median(watching));
    }
    return 0;
}
