#pragma once

#include <chrono>
#include <functional>
#include <utility>

namespace tavlen::workspace {

// How long a preview, or one file of a worker's direct changes, may spend looking for the smallest diff.
inline constexpr std::chrono::seconds kDiffTimeLimit{2};

// A point in monotonic time after which a line comparison stops looking for a shortest edit script
// and reports each stretch that still differs as a whole replacement. The clock is a parameter so
// that tests can decide when the deadline passes instead of depending on the machine's speed.
class DiffDeadline {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    explicit DiffDeadline(Clock::time_point at, Now now = &Clock::now) : at_(at), now_(std::move(now)) {}

    // The deadline `span` after the clock's current reading.
    static DiffDeadline after(Clock::duration span, Now now = &Clock::now) {
        const auto start = now();
        return DiffDeadline(start + span, std::move(now));
    }

    bool passed() const { return now_() >= at_; }

private:
    Clock::time_point at_;
    Now now_;
};

}  // namespace tavlen::workspace
