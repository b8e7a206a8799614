#pragma once

// A leader's team_delegate call in a reply step, once its action is stored and running: the user's
// sparing-delegation limit, the job created, and either the background texts or the wait for its
// result. Every outcome is stored on the action with the decision "auto".

#include <string>

#include "agent/delegate_check.hpp"
#include "app/chat/tool_step.hpp"
#include "core/runtime.hpp"
#include "storage/chats.hpp"

namespace tavlen::app {

struct AppState;
struct RunContext;

// The sparing limit's refusal, as the action's error.
inline constexpr std::string_view kSparingDelegation =
    "the user asked for sparing delegation: at most 2 jobs in a reply. Do this part yourself";

// Runs the call to its stored outcome and answers the step's outcome: Stop when the user stopped the
// reply while the call waited, GoOn otherwise. `run` must outlive the call.
core::Task<StepOutcome> run_delegate_call(RunContext& run, AppState& state, std::string action_id,
                                          agent::JobRequest request, storage::AccessMode access);

}  // namespace tavlen::app
