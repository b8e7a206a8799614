#pragma once

// Who leads a team (leader_workers) and what the system prompt asks of team leadership: whether the
// chat's model leads workers, the reply's roster of them, and the leader's section of the prompt. The
// process-wide leadership answers from the stored team; its roster and section are filled in by the
// prompt's team pieces.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/chat/run_context.hpp"
#include "core/runtime.hpp"
#include "storage/chats.hpp"

namespace tavlen::app {

struct AppState;

// What the leader's section is built from at one model turn, besides the reply's roster.
struct LeaderSectionInputs {
    std::span<const LeaderWorker> roster;
    storage::AccessMode effective_access = storage::AccessMode::None;
    bool may_change_files = false;
    bool edits_unasked = false;
};

class TeamLeadership {
  public:
    virtual ~TeamLeadership() = default;

    // leader_workers, or what a test puts in its place.
    virtual std::optional<std::vector<LeaderWorker>> leader_workers(const RunContext& run,
                                                                    AppState& state) = 0;

    // The reply's roster from those workers: each one's barriers filled and the workers whose server does
    // not answer marked offline. Stopped by the run's token, which leaves the workers as given.
    virtual core::Task<std::vector<LeaderWorker>> reply_roster(const RunContext& run, AppState& state,
                                                               std::vector<LeaderWorker> workers) = 0;

    // The leader's section of the prompt, rebuilt at every turn from the reply's roster and the chat's
    // current modes and settings.
    virtual std::string leader_section(const RunContext& run, AppState& state,
                                       const LeaderSectionInputs& inputs) = 0;
};

// The workers of the team the run's model leads, in team order, each with its profile, its trust records
// (none when they cannot be read) and whether the job registry holds a waiting or running entry of it;
// none when the run has no workspace, the team cannot be read or has no leader, the run's model is not the
// leader, or no worker differs from the leader's model. Barriers are empty and nobody is offline here.
// Takes the database lock, then the job registry's, one after the other; the caller holds none.
std::optional<std::vector<LeaderWorker>> leader_workers(const RunContext& run, AppState& state);

// The process-wide team leadership the prompt asks.
TeamLeadership& team_leadership();

}  // namespace tavlen::app
