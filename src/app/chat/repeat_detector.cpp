/*
 * Counts how many steps in a row made identical calls with identical results, by comparing each
 * step with the one kept from before.
 */
#include "app/chat/repeat_detector.hpp"

#include <algorithm>

namespace tavlen::app {
namespace {

bool same_calls(const std::vector<storage::ToolReplay>& a, const std::vector<storage::ToolReplay>& b) {
    return std::ranges::equal(a, b, [](const auto& x, const auto& y) {
        return x.tool == y.tool && x.arguments == y.arguments && x.model_result == y.model_result;
    });
}

bool any_call_of(const std::vector<storage::ToolReplay>& calls, std::string_view tool) {
    return std::ranges::any_of(calls, [tool](const auto& call) { return call.tool == tool; });
}

}  // namespace

RepeatDetector::Verdict RepeatDetector::observe(std::vector<storage::ToolReplay> calls) {
    // Waiting for jobs gives the same answer until they finish; that is patience, not a loop.
    if (calls.empty() || any_call_of(calls, "team_wait")) {
        last_.reset();
        repeats_ = 0;
        return Verdict::GoOn;
    }
    repeats_ = last_ && same_calls(*last_, calls) ? repeats_ + 1 : 1;
    // Equal steps name the same tools, so the limit cannot change within a row.
    const std::uint64_t stop_at = any_call_of(calls, "run_command") ? kStopWithCommandsAt : kStopAt;
    last_ = std::move(calls);
    if (repeats_ >= stop_at) return Verdict::Stop;
    // Equality makes the warning come once per row: steps 4 and 5 go on silently, and step 6 stops
    // unless a command raised the limit.
    if (repeats_ == kWarnAt) return Verdict::Warn;
    return Verdict::GoOn;
}

}  // namespace tavlen::app
