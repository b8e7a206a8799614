#include "app/team/team_room.hpp"

#include <gtest/gtest.h>

#include "app/chat/team_hooks.hpp"
#include "app/team/team_roster.hpp"

namespace tavlen::app {
namespace {

// The app test binary links every room, as the program does: its tests see the team registered with the
// chat road as the program's start-up registers it.
[[maybe_unused]] const bool team_registered = [] {
    register_team_room();
    return true;
}();

TEST(TeamRoom, TheChatRoadReachesTheStoredTeamOnceRegistered) {
    TeamLeadership& before = team_leadership();
    EXPECT_NE(dynamic_cast<TeamRoster*>(&before), nullptr);
    register_team_room();
    EXPECT_EQ(&team_leadership(), &before);
}

}  // namespace
}  // namespace tavlen::app
