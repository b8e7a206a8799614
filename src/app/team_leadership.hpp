#pragma once

// What the system prompt asks of team leadership: whether the chat's model leads workers, the reply's
// roster of them, and the leader's section of the prompt. Team leadership plugs in here; until it does,
// the process-wide answer is "no team", so no prompt carries a leader section or offers a team tool.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/run_context.hpp"
#include "core/runtime.hpp"
#include "storage/chats.hpp"

namespace tavlen::app {

struct AppState;

// What the leader's section is built from at one model turn, besides the reply's roster.
struct LeaderSectionInputs {
    std::span<const RosterEntry> roster;
    storage::AccessMode effective_access = storage::AccessMode::None;
    bool may_change_files = false;
    bool edits_unasked = false;
};

class TeamLeadership {
public:
    virtual ~TeamLeadership() = default;

    // The workers of the team the chat's model leads, with empty barriers and nobody offline; none when
    // the run has no workspace, the model is not the leader or no worker differs from it. Takes the
    // database lock for its reads only.
    virtual std::optional<std::vector<RosterEntry>> leader_workers(const RunContext& run, AppState& state) = 0;

    // The reply's roster from those workers: each one's barriers filled and the workers whose server does
    // not answer marked offline. Stopped by the run's token, which leaves the workers as given.
    virtual core::Task<std::vector<RosterEntry>> reply_roster(const RunContext& run, AppState& state,
                                                              std::vector<RosterEntry> workers) = 0;

    // The leader's section of the prompt, rebuilt at every turn from the reply's roster and the chat's
    // current modes and settings.
    virtual std::string leader_section(const RunContext& run, AppState& state, const LeaderSectionInputs& inputs) = 0;
};

// The process-wide team leadership the prompt asks.
TeamLeadership& team_leadership();

}  // namespace tavlen::app
