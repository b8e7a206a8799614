#pragma once

// The team's process-wide state, kept in AppState's team slot: made on first use, never replaced.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "app/base/room_state.hpp"
#include "app/team/job_run.hpp"
#include "app/team/team_probes.hpp"
#include "core/guarded.hpp"

namespace tavlen::app {

struct AppState;

struct TeamState : RoomStateSlot::Held {
    // Worker servers' model lists, with the cache the leader's replies read through.
    TeamProbes probes;
    // When each worker model ("provider id", NUL, "model id") was last asked how its answers start.
    core::Guarded<std::map<std::string, std::chrono::steady_clock::time_point, std::less<>>>
        worker_probe_times;
    // The stages of team job runs with the clock and time limits they go by (job_run.hpp). Set before any
    // job starts and never replaced afterwards; tests put in their own with shrunk limits.
    std::shared_ptr<const TeamJobs> jobs = std::make_shared<const TeamJobs>();
};

// The state's team part; any thread.
TeamState& team_state(AppState& state);

}  // namespace tavlen::app
