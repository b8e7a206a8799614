/*
 * Connects the chat's tool step to the team: it runs the leader's wait, review and delegate calls
 * and registers the hooks and the roster that lead there. Wait and review calls are awaited here,
 * and their outcome is then stored through finish_leader_tool, which also decides whether the
 * reply goes on. Delegate calls receive the action id and bring back their own step outcome. The
 * hook object has no fields, so all state lives in the run and the AppState passed in.
 */
#include "app/team/team_room.hpp"

#include <expected>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/chat/team_hooks.hpp"
#include "app/chat/tool_step.hpp"
#include "app/team/delegate_step.hpp"
#include "app/team/team_leadership.hpp"
#include "app/team/team_review.hpp"
#include "app/team/team_roster.hpp"
#include "app/team/team_settlement.hpp"
#include "app/team/team_warmup.hpp"

namespace tavlen::app {
namespace {

using storage::ActionStatus;

// A leader tool's outcome, stored with the decision "auto": done with its two texts, failed with the
// refusal, or cancelled when the reply was stopped while it waited.
StepOutcome finish_leader_tool(RunContext& run, AppState& state, std::string_view action_id,
                               std::expected<LeaderToolOutput, ToolRefusal> outcome) {
    // A refusal does not stop the reply: the model reads it as the tool's result, for example
    // "Error (files_busy): ..." with the refusal's text after the code, while the error field
    // stores the text without the code.
    if (!outcome) {
        finish_tool_action(run, state, action_id,
                           {ActionStatus::Failed, std::string("auto"), std::nullopt,
                            fmt::format("Error ({}): {}", outcome.error().code, outcome.error().text),
                            outcome.error().text});
        return StepOutcome::GoOn;
    }
    finish_tool_action(run, state, action_id,
                       {ActionStatus::Done, std::string("auto"), std::move(outcome->result),
                        std::move(outcome->model_text), std::nullopt});
    return StepOutcome::GoOn;
}

// Overload for a wait: an empty optional means there is no output because the reply was stopped,
// and this is the one outcome here that gives Stop.
StepOutcome finish_leader_tool(RunContext& run, AppState& state, std::string_view action_id,
                               std::optional<LeaderToolOutput> waited) {
    if (!waited) {
        finish_tool_action(run, state, action_id,
                           {ActionStatus::Cancelled, std::string("auto"), std::nullopt,
                            std::string(kStoppedBeforeRunModelResult), std::nullopt});
        return StepOutcome::Stop;
    }
    // The std::expected is spelled out to select the overload above; a bare LeaderToolOutput would
    // convert to either parameter type and make the call ambiguous.
    return finish_leader_tool(run, state, action_id, std::expected<LeaderToolOutput, ToolRefusal>(std::move(*waited)));
}

class StoredTeamHooks final : public TeamHooks {
  public:
    core::Task<void> before_leader_turn(const RunContext& run, AppState& state) override {
        co_await warm_up_team(run, state);
    }

    core::Task<std::optional<StepOutcome>> run_leader_tool(RunContext& run, AppState& state, std::string action_id,
                                                           const agent::PreparedCall& call,
                                                           storage::AccessMode access) override {
        if (const auto* wait = std::get_if<agent::WaitAction>(&call.action)) {
            auto waited = co_await team_wait(run, state, *wait);
            co_return finish_leader_tool(run, state, action_id, std::move(waited));
        }
        if (const auto* review = std::get_if<agent::ReviewAction>(&call.action)) {
            auto reviewed = co_await team_review(run, state, *review);
            co_return finish_leader_tool(run, state, action_id, std::move(reviewed));
        }
        if (const auto* delegate = std::get_if<agent::DelegateAction>(&call.action)) {
            // Copied because the prepared call is const here and the request is moved into the
            // delegate step.
            agent::JobRequest request = delegate->request;
            co_return co_await run_delegate_call(run, state, std::move(action_id), std::move(request), access);
        }
        // No value tells the caller that the call is none of the three leader tools and was not
        // handled here.
        co_return std::nullopt;
    }

    // The app:: is needed: inside the class the plain name finds this method first, and it would
    // call itself without end.
    bool accept_job(AppState& state, std::string_view job_id) override { return app::accept_job(state, job_id); }

    bool settle_open_jobs(AppState& state, std::string_view session_id) override {
        return settle_team_jobs(state, session_id, false);
    }
};

}  // namespace

void register_team_room() {
    // Both objects are function-local statics, so they outlive this call, and calling the function
    // again registers the same two.
    static TeamRoster stored_team([](const RunContext& run, AppState& state) { return leader_workers(run, state); });
    static StoredTeamHooks hooks;
    register_team(stored_team, hooks);
}

}  // namespace tavlen::app
