#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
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

}  // namespace tavlen::bench
