#pragma once

// Before a leader's turn, learning how the team's worker models start their answers and whether they
// reason, for the workers whose servers do not say: one short question each, at most once an hour per
// model, so that the roster and the screening of jobs can judge them.

#include <chrono>

#include "core/runtime.hpp"

namespace tavlen::app {

struct AppState;
struct RunContext;

// A worker model is asked again only after this long.
inline constexpr std::chrono::seconds kWarmUpEvery{3600};
// Each question is given this long to show how the answer starts.
inline constexpr std::chrono::seconds kWarmUpLimit{20};

// Asks the team's other models whose reasoning is unknown and that have no assigned job types, all at
// once; records what each answer showed and drops its server's cached listing when it reasoned. The
// run's stop ends the wait and drops what is still asking. Never fails.
core::Task<void> warm_up_team(const RunContext& run, AppState& state);

}  // namespace tavlen::app
