#pragma once

// The leader's decision on each of its team jobs inside a reply (team_review): accepting, sending it back
// to its worker once (team_rework.hpp), rejecting it, or reporting that its change failed the tests.
// Every decision is checked against the job's stored row first and recorded with the worker's trust
// outcome in one transaction; a decision that does not fit comes back as a refusal naming what the
// leader should do instead.
//
// None of these holds the database lock and the job registry's lock together; events go out after
// every lock is released.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent/prepared_call.hpp"
#include "agent/review_checks.hpp"
#include "app/team/leader_tool_output.hpp"
#include "core/runtime.hpp"
#include "storage/team_jobs.hpp"

namespace tavlen::app {

struct AppState;
struct RunContext;

using ReviewOutcome = std::expected<void, ToolRefusal>;

// The decisions on a job whose worker changed the files itself, in this order.
using DirectDecision = storage::DirectDecision;

// What the leader reads after reporting failed tests.
std::string_view tests_failed_reply();

// Decisions on a job the leader applies (or not) itself. Each runs its storage operation under the
// database lock; a failure is explained by the job's stored row where the refusal table has a phrase,
// else a plain storage message is refused and any other storage error failed.
ReviewOutcome review_accept(AppState& state, std::string_view job_id);
ReviewOutcome review_reject(AppState& state, std::string_view job_id);
ReviewOutcome review_tests_failed(AppState& state, std::string_view job_id);

// Records a decision on a direct job with its trust outcome (none unless the job ended "done", or
// "declined" for a rejection or failed tests) in one transaction.
ReviewOutcome record_direct_decision(AppState& state, std::string_view job_id, DirectDecision direct,
                                     agent::ReviewDecision decision);
// The leader's decision on a direct job; an accepted or rejected one then leaves the job registry.
ReviewOutcome review_direct_job(AppState& state, std::string_view job_id, agent::ReviewDecision decision);

// After a change built from a finished job's result went through: accepts the job unless it was
// accepted before; a newly accepted job leaves the job registry. Failures count as not newly accepted.
bool accept_job(AppState& state, std::string_view job_id);

// team_review: one decision on one of the chat's jobs. Emits team_changed (and task_updated for a
// rework) when something was recorded.
core::Task<std::expected<LeaderToolOutput, ToolRefusal>> team_review(RunContext& run, AppState& state,
                                                                     agent::ReviewAction action);

}  // namespace tavlen::app
