#pragma once

// How the chat road reaches team work: only through what the team room registers at start-up. The chat
// road asks the leadership for the prompt's team pieces and the hooks for the leader's turn, its tools
// and the end of a reply; until a team registers, the chat leads nobody and the hooks do nothing.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/prepared_call.hpp"
#include "app/chat/run_context.hpp"
#include "app/chat/tool_step.hpp"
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

// Who leads a team and what the system prompt asks of team leadership.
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

// The team work a reply reaches besides the prompt: the leader's turn, its tools and the end of a reply.
class TeamHooks {
  public:
    virtual ~TeamHooks() = default;

    // Before a turn of a chat that leads workers. Never fails; the run's stop ends the wait.
    virtual core::Task<void> before_leader_turn(const RunContext& run, AppState& state) = 0;

    // Runs a team tool (team_wait, team_review, team_delegate) whose action is stored and running to its
    // stored outcome, with the decision "auto"; none, with nothing done, when `call` is no team tool.
    // `call` must outlive the wait; `run` must outlive the call.
    virtual core::Task<std::optional<StepOutcome>> run_leader_tool(RunContext& run, AppState& state,
                                                                   std::string action_id,
                                                                   const agent::PreparedCall& call,
                                                                   storage::AccessMode access) = 0;

    // After a change built from a finished job's result went through: whether the job was newly accepted.
    virtual bool accept_job(AppState& state, std::string_view job_id) = 0;

    // Ends the chat's open team work that nothing will decide any more (its reply ended without a
    // decision, or a new message starts one); whether anything was stopped or decided. The caller holds
    // no lock.
    virtual bool settle_open_jobs(AppState& state, std::string_view session_id) = 0;
};

// Makes the team's leadership and hooks the ones every reply reaches. Called once at start-up by the team
// room, before any reply runs; registering the same pair again changes nothing. Both must live as long
// as the process.
void register_team(TeamLeadership& leadership, TeamHooks& hooks);

// The registered leadership and hooks; before registration, a leadership of nobody and hooks that do
// nothing. Any thread.
TeamLeadership& team_leadership();
TeamHooks& team_hooks();

}  // namespace tavlen::app
