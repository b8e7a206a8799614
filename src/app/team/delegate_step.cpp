/*
 * Carries one delegated job from the leader's call to a stored result. Once the limit allows it
 * and the job is created, a background call finishes at once, while a waiting call loops until it
 * takes the result, finds the job gone or sees the reply cancelled. Each path finishes the action
 * once before returning its outcome.
 */
#include "app/team/delegate_step.hpp"

#include <chrono>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "agent/job_registry.hpp"
#include "app/base/app_state.hpp"
#include "app/team/job_collection.hpp"
#include "app/team/job_creation.hpp"
#include "app/chat/run_context.hpp"
#include "app/chat/tool_step.hpp"

namespace tavlen::app {
namespace {

using storage::ActionStatus;

constexpr std::string_view kAuto = "auto";

// Stores the message twice, once plain and once with its code in front, as in "Error (refused):
// ...".
void delegate_failed(RunContext& run, AppState& state, const std::string& action_id, std::string_view code,
                     const std::string& message) {
    finish_tool_action(run, state, action_id,
                       {ActionStatus::Failed, std::string(kAuto), std::nullopt,
                        fmt::format("Error ({}): {}", code, message), message});
}

}  // namespace

core::Task<StepOutcome> run_delegate_call(RunContext& run, AppState& state, std::string action_id,
                                          agent::JobRequest request, storage::AccessMode access) {
    // The counter holds the jobs this run has already created, so under Light the first two pass
    // and the third is refused.
    if (load_team_delegation(state) == storage::TeamDelegation::Light && run.delegated_jobs.load() >= 2) {
        delegate_failed(run, state, action_id, "refused", std::string(kSparingDelegation));
        co_return StepOutcome::GoOn;
    }
    // A reply without a workspace cannot lead (the tool context refuses it); this only keeps the record
    // whole.
    const bool wait = request.wait;
    LeaderRun leader{run.session_id, run.workspace_id.value_or(""), access, run.cancel,
                     storage::ModelRef{run.provider_id, run.model_id}};
    auto created = co_await create_team_job(*run.app, std::move(leader), action_id, std::move(request));
    if (!created) {
        delegate_failed(run, state, action_id, created.error().code, created.error().text);
        co_return StepOutcome::GoOn;
    }
    const std::string job_id = std::move(*created);
    // Counted only after creation succeeded, so a failed attempt does not use up the allowance.
    run.delegated_jobs.fetch_add(1);
    if (!wait) {
        finish_tool_action(
            run, state, action_id,
            {ActionStatus::Done, std::string(kAuto), std::string("Started in the background"),
             fmt::format(
                 "Job {} started in the background. Carry on with other work, and collect its result with "
                 "team_wait.",
                 job_id),
             std::nullopt});
        co_return StepOutcome::GoOn;
    }

    std::optional<agent::FinishedResult> collected;
    bool stopped = false;
    {
        // Lives exactly as long as this block: the waiting flag is cleared on every way out of the
        // loop, before the action is finished.
        const auto marked = mark_run_waiting(state, run.session_id);
        const std::string ids[] = {job_id};
        // Longest single wait: after two seconds the loop looks again even if no change was
        // announced.
        const std::optional<std::chrono::steady_clock::duration> recheck = std::chrono::seconds(2);
        for (;;) {
            // Listening starts before the registry is checked, so a change that lands between the
            // checks and the wait can still wake it. Moving this below the checks could cost a
            // full recheck interval.
            auto listener = state.runs_changed.listen();
            auto taken = mark_job_collected(state, run.session_id, std::span<const std::string>(ids));
            if (!taken.empty()) {
                collected = std::move(taken.front());
                break;
            }
            const bool running = state.job_registry.with(
                [&](const agent::JobRegistry& jobs) { return agent::job_is_running(jobs, job_id); });
            // With no result to take and no running job, a Cancelled failure is filled in so that
            // the loop ends.
            if (!running) {
                collected = agent::FinishedResult{
                    job_id, agent::JobFailure{"the job was dropped", agent::FailureCode::Cancelled, false},
                    ""};
                break;
            }
            // A copy goes into the wait, because run.cancel is needed again on later rounds and
            // after the loop.
            core::CancelToken reply_stop = run.cancel;
            const auto waited = co_await listener.wait(std::move(reply_stop), recheck);
            // Any other outcome, a change or the recheck time, goes round the loop again.
            if (waited == core::WaitOutcome::Cancelled) {
                stopped = true;
                break;
            }
        }
    }

    // When the wait was stopped, collected is empty, hence the guard. A Cancelled job stops the
    // reply only if the reply itself was cancelled; a job cancelled on its own is stored as a
    // failure and the reply goes on.
    if (const auto* failure = collected ? std::get_if<agent::JobFailure>(&collected->outcome) : nullptr;
        stopped ||
        (failure != nullptr && failure->code == agent::FailureCode::Cancelled && run.cancel.is_cancelled())) {
        finish_tool_action(run, state, action_id,
                           {ActionStatus::Cancelled, std::string(kAuto), std::nullopt,
                            std::string(kStoppedBeforeRunModelResult), std::nullopt});
        co_return StepOutcome::Stop;
    }
    // collected holds a value from here on, since the stopped case has returned.
    if (auto* text = std::get_if<std::string>(&collected->outcome)) {
        finish_tool_action(run, state, action_id,
                           {ActionStatus::Done, std::string(kAuto), std::move(collected->summary),
                            std::move(*text), std::nullopt});
        co_return StepOutcome::GoOn;
    }
    const auto& failure = std::get<agent::JobFailure>(collected->outcome);
    delegate_failed(run, state, action_id, storage::to_text(failure.code), failure.message);
    co_return StepOutcome::GoOn;
}

}  // namespace tavlen::app
