/*
 * Looks the team's state up in AppState's slot by type.
 */
#include "app/team/team_state.hpp"

#include "app/base/app_state.hpp"

namespace tavlen::app {

TeamState& team_state(AppState& state) {
    return state.team.get<TeamState>();
}

}  // namespace tavlen::app
