#pragma once

// The team room's registration with the chat road: the stored team's leadership and the hooks that run
// the leader's tools, warm its workers up and settle a chat's open jobs.

namespace tavlen::app {

// Registers the team's leadership and hooks with the chat road (team_hooks.hpp). Called at start-up,
// before any reply runs; calling it again changes nothing.
void register_team_room();

}  // namespace tavlen::app
