#pragma once

// Who leads a team: the workers the chat's model leads, from the stored team. The leadership the team
// room registers (team_room.hpp) answers from it; its roster and section are filled in by the prompt's
// team pieces.

#include <optional>
#include <string>
#include <vector>

#include "app/chat/run_context.hpp"
#include "app/chat/team_hooks.hpp"
#include "core/runtime.hpp"
#include "storage/chats.hpp"

namespace tavlen::app {

struct AppState;

// The workers of the team the run's model leads, in team order, each with its profile, its trust records
// (none when they cannot be read) and whether the job registry holds a waiting or running entry of it;
// none when the run has no workspace, the team cannot be read or has no leader, the run's model is not the
// leader, or no worker differs from the leader's model. Barriers are empty and nobody is offline here.
// Takes the database lock, then the job registry's, one after the other; the caller holds none.
std::optional<std::vector<LeaderWorker>> leader_workers(const RunContext& run, AppState& state);

}  // namespace tavlen::app
