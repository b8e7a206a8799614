#pragma once

// Sending a finished job back to the same worker once, with the leader's feedback.

#include <cstdint>
#include <expected>
#include <string>

#include "app/team/leader_tool_output.hpp"
#include "core/runtime.hpp"
#include "storage/team_jobs.hpp"

namespace tavlen::app {

struct AppState;
struct RunContext;

// Sends a done, undecided job back to the same worker with the leader's feedback: its inputs read
// again, the worker checked, its files claimed again, its row running with try 2, and a new run started.
// Gives the job's tries afterwards.
core::Task<std::expected<std::uint32_t, ToolRefusal>> review_job(RunContext& run, AppState& state,
                                                                 storage::TeamJob job, std::string feedback);

}  // namespace tavlen::app
