#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace tavlen::bench {

// The median wall-clock time of `runs` calls of fn, in milliseconds.
inline double median_ms(int runs, const std::function<void()>& fn) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The medians of two measurements taken turn about, `runs` times each, so that a change in the
// machine's load falls on both alike. Each function returns the milliseconds it measured.
inline std::pair<double, double> paired_medians_ms(int runs, const std::function<double()>& a,
                                                   const std::function<double()>& b) {
    std::vector<double> ta, tb;
    for (int i = 0; i < runs; ++i) {
        ta.push_back(a());
        tb.push_back(b());
    }
    std::sort(ta.begin(), ta.end());
    std::sort(tb.begin(), tb.end());
    return {ta[ta.size() / 2], tb[tb.size() / 2]};
}

}  // namespace tavlen::bench
