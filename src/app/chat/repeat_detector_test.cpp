/*
 * Feeds made-up steps to a RepeatDetector and compares its verdicts with a string of one letter
 * per step. Small helpers build the steps and join them into sequences, and each sequence runs
 * through a detector of its own, so no count carries over between cases.
 */
#include "app/chat/repeat_detector.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavlen::app {
namespace {

using RepeatStep = std::vector<storage::ToolReplay>;

// The id fills only the two id fields, so calls that differ in nothing else must count as the
// same. The arguments are the same for each call built here.
storage::ToolReplay replay_call(std::string tool, std::string result = "same", std::string id = "c") {
    return storage::ToolReplay{"m-" + id, id, std::move(tool), "{}", std::move(result)};
}

std::vector<RepeatStep> repeated(std::size_t n, const RepeatStep& step) { return std::vector<RepeatStep>(n, step); }

std::vector<RepeatStep> followed_by(std::vector<RepeatStep> a, const std::vector<RepeatStep>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The verdict of each step, in order: G goes on, W warns, S stops.
std::string verdicts_of(const std::vector<RepeatStep>& steps) {
    RepeatDetector detector;
    std::string out;
    for (const RepeatStep& step : steps) {
        switch (detector.observe(step)) {
            case RepeatDetector::Verdict::GoOn: out += 'G'; break;
            case RepeatDetector::Verdict::Warn: out += 'W'; break;
            case RepeatDetector::Verdict::Stop: out += 'S'; break;
        }
    }
    return out;
}

TEST(RepeatDetector, TheSameCallsAreWarnedAboutAtThreeAndStoppedAtTheirLimit) {
    const RepeatStep status{replay_call("git_status")};
    const RepeatStep changed{replay_call("git_status", "changed")};
    // One run_command among the calls is enough to raise the limit to fifteen, just as one
    // team_wait below is enough to clear the count, whatever else the step calls.
    const RepeatStep with_command{replay_call("git_status"), replay_call("run_command")};
    const RepeatStep waiting{replay_call("git_status"), replay_call("team_wait")};
    struct Case {
        std::string name;
        std::vector<RepeatStep> steps;
        std::string want;
    };
    // Reading a string: two status steps and then three changed ones give GG and GGW, because the
    // first changed step counts as 1 and only the third of its kind reaches the warning.
    const std::vector<Case> cases = {
        {"the sixth same step stops the reply", repeated(6, status), "GGWGGS"},
        {"a different result starts the count again", followed_by(repeated(2, status), repeated(3, changed)), "GGGGW"},
        {"a step without calls starts the count again", followed_by(followed_by(repeated(2, status), {RepeatStep{}}), repeated(3, status)),
         "GGGGGW"},
        {"waiting for jobs is never a repeat", repeated(7, waiting), "GGGGGGG"},
        {"a wait between the same steps starts the count again",
         followed_by(followed_by(repeated(2, status), {waiting}), repeated(3, status)), "GGGGGW"},
        {"commands may repeat up to fifteen times", repeated(15, with_command), "GGWGGGGGGGGGGGS"},
        {"calls in another order are other calls",
         {RepeatStep{replay_call("a"), replay_call("b")}, RepeatStep{replay_call("b"), replay_call("a")}, RepeatStep{replay_call("a"), replay_call("b")}}, "GGG"},
        {"only tool, arguments and result count, not the call's ids",
         {RepeatStep{replay_call("git_status", "same", "1")}, RepeatStep{replay_call("git_status", "same", "2")},
          RepeatStep{replay_call("git_status", "same", "3")}},
         "GGW"},
    };
    for (const auto& c : cases) EXPECT_EQ(verdicts_of(c.steps), c.want) << c.name;
}

TEST(RepeatDetector, CountsTheStepsInARow) {
    RepeatDetector detector;
    const RepeatStep status{replay_call("git_status")};
    for (int i = 0; i < 4; ++i) detector.observe(status);
    EXPECT_EQ(detector.repeats(), 4u);
    // An empty step sets the count to 0, not 1, and forgets the stored calls. The next status step
    // therefore starts at 1 although it equals the four before the break.
    detector.observe({});
    EXPECT_EQ(detector.repeats(), 0u);
    detector.observe(status);
    EXPECT_EQ(detector.repeats(), 1u);
}

}  // namespace
}  // namespace tavlen::app
