#pragma once

// The leader's wait for its team jobs inside a reply: collecting the finished ones and reporting the rest.

#include <optional>

#include "agent/prepared_call.hpp"
#include "app/team/leader_tool_output.hpp"
#include "core/runtime.hpp"

namespace tavlen::app {

struct AppState;
struct RunContext;

// team_wait: waits for the chat's (or the listed) jobs within the action's time, collects the finished
// ones and reports the rest. None when the reply was stopped during the wait. The run is marked as
// waiting for its jobs for the whole wait.
core::Task<std::optional<LeaderToolOutput>> team_wait(RunContext& run, AppState& state,
                                                      agent::WaitAction action);

}  // namespace tavlen::app
