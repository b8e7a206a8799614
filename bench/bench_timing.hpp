#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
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

// Two measurements taken in pairs, the order turning each pair (A then B, then B then A), so that a
// change in the machine's load or a warm cache falls on both alike.
struct PairedRatio {
    double a_ms = 0, b_ms = 0;  // the medians of each side
    double ratio = 0;           // the median of the per-pair ratios A/B
    double low = 0, high = 0;   // the smallest and largest per-pair ratio: the spread
};

// Runs `a` and `b` `runs` times, turn about; each pair's results, A's first.
template <class T>
std::vector<std::pair<T, T>> turn_about(int runs, const std::function<T()>& a, const std::function<T()>& b) {
    std::vector<std::pair<T, T>> out;
    for (int i = 0; i < runs; ++i) {
        T x, y;
        if (i % 2 == 0) {
            x = a();
            y = b();
        } else {
            y = b();
            x = a();
        }
        out.emplace_back(std::move(x), std::move(y));
    }
    return out;
}

inline PairedRatio paired_ratio(int runs, const std::function<double()>& a, const std::function<double()>& b) {
    std::vector<double> ta, tb, ratios;
    for (const auto& [x, y] : turn_about(runs, a, b)) {
        ta.push_back(x);
        tb.push_back(y);
        ratios.push_back(y > 0 ? x / y : 0);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    return {median(ta), median(tb), median(ratios), *low, *high};
}

// The same for two calls timed whole, in milliseconds each.
inline PairedRatio paired_calls(int runs, const std::function<void()>& a, const std::function<void()>& b) {
    return paired_ratio(runs, [&] { return median_ms(1, a); }, [&] { return median_ms(1, b); });
}

// "1.23 (1.10-1.40)": the median of the per-pair ratios, then their spread.
inline std::string ratio_text(const PairedRatio& r) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", r.ratio, r.low, r.high);
    return text;
}

}  // namespace tavlen::bench
