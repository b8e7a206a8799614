/*
 * Splits the millisecond count into whole seconds and a fraction, then prints both as fixed-width
 * UTC text.
 */
#include "core/clock.hpp"

#include <ctime>

#include <fmt/format.h>

namespace tavlen::core {

std::string format_time(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto ms_total = duration_cast<milliseconds>(at.time_since_epoch()).count();
    // Floor division so times before 1970 still get a fraction in 0..999.
    auto secs = ms_total / 1000;
    auto ms = ms_total % 1000;
    // C++ division rounds toward zero: -999 ms splits into 0 s and -999 ms, corrected here to -1 s
    // and 1 ms, printed as 23:59:59.001.
    if (ms < 0) {
        ms += 1000;
        secs -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string now_text() { return format_time(std::chrono::system_clock::now()); }

}  // namespace tavlen::core
