#pragma once

// The guard against a model that keeps making the same calls and keeps getting the same results: it is
// warned once, then the reply is stopped.

#include <cstdint>
#include <optional>
#include <vector>

#include "storage/tool_actions.hpp"

namespace tavlen::app {

class RepeatDetector {
  public:
    enum class Verdict : std::uint8_t { GoOn, Warn, Stop };

    // The step repeats the one before when its finished calls (tool, arguments and result, in order) are
    // the same. The third step in a row is warned about; the sixth stops the reply, or the fifteenth when
    // a command is among the calls, since a command's same output can mean it is waiting on something.
    // A step without calls, or one that waits for team jobs, starts the count again.
    Verdict observe(std::vector<storage::ToolReplay> calls);

    // Steps in a row with the same calls, the last one included; 0 after a step that started the count
    // again.
    std::uint64_t repeats() const { return repeats_; }

    static constexpr std::uint64_t kWarnAt = 3;
    static constexpr std::uint64_t kStopAt = 6;
    static constexpr std::uint64_t kStopWithCommandsAt = 15;

  private:
    std::optional<std::vector<storage::ToolReplay>> last_;
    std::uint64_t repeats_ = 0;
};

}  // namespace tavlen::app
