#pragma once

// The slot wait of a team job (TeamJobs::wait_for_slot, job_run.hpp): what it gives when the run's slot
// is registered, and the silent marks that keep a server from being a move target.

#include <chrono>
#include <string_view>

#include "agent/job_registry.hpp"
#include "app/base/run_registry.hpp"

namespace tavlen::app {

// The run's slot was registered: on its worker of before, or, when `moved`, on the worker that
// wait_for_slot put into the run's `worker` and `label`. `handles` are the registered run's; cancelling
// its token from outside stops the job.
struct SlotTaken {
    RunHandles handles;
    bool moved = false;
};

// Whether the provider's server was marked silent within `lasts` before `now` (a mark in the future
// counts as recent). On silent marks the caller holds locked.
bool recently_marked(const agent::JobRegistry& registry, std::string_view provider_id,
                     std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration lasts);

}  // namespace tavlen::app
