/*
 * Turns the leading model's verdict on a worker's job into a stored decision and passes the news
 * on. team_review is the way in: it parses the verdict, loads the chat's job, checks that the
 * decision is possible now, then branches to the direct path, the delegated path or a rework. The
 * review functions write through run_review_storage, which explains a refused write from the job's
 * current row. Order matters: storage first, then the job board and its waiters, then the app
 * event, so a failed write leaves the board as it was and announces nothing.
 */
#include "app/team/team_review.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/direct_job_files.hpp"
#include "agent/job_registry.hpp"
#include "agent/worker_eligibility.hpp"
#include "agent/worker_prompts.hpp"
#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/events.hpp"
#include "app/chat/run_context.hpp"
#include "app/chat/tool_step.hpp"
#include "app/chat/tool_step_context.hpp"
#include "app/team/job_collection.hpp"
#include "app/team/team_rework.hpp"
#include "core/clock.hpp"
#include "core/unicode_text.hpp"
#include "storage/providers.hpp"
#include "storage/query.hpp"
#include "storage/tasks.hpp"
#include "storage/team.hpp"
#include "storage/tool_actions.hpp"
#include "storage/transaction.hpp"

namespace tavlen::app {

namespace {

using agent::ReviewDecision;
using storage::StoreError;
using storage::StoreResult;
using storage::TeamJob;

// Marks a request that does not fit the job or the allowed words; review_failed marks an operation
// that broke down. The second field carries that difference to the caller.
ToolRefusal review_refused(std::string text) {
    return {std::move(text), "refused"};
}

ToolRefusal review_failed(std::string text) {
    return {std::move(text), "failed"};
}

// A failed read and a missing job both give none, which is enough for explain_review_failure: it
// falls back to the storage error. chat_job has to tell the two apart and so does its own read.
std::optional<TeamJob> read_review_job(AppState& state, std::string_view job_id) {
    auto db = state.db.lock();
    auto read = storage::get_team_job(db->connection, job_id);
    if (!read || !*read) return std::nullopt;
    return std::move(**read);
}

// A decision the storage would not record: the job's row as it is now explains it where it can.
ToolRefusal explain_review_failure(AppState& state, std::string_view job_id, ReviewDecision decision,
                                   const StoreError& error) {
    // The row is read afresh because the job may have changed between the check in
    // decision_refusal and the write.
    if (auto job = read_review_job(state, job_id))
        if (auto phrase = agent::review_refusal(*job, decision))
            return review_refused(fmt::format("job {} {}", job_id, *phrase));
    // Reached when the row cannot be read or its state does not rule the decision out. An error of
    // kind Message then counts as a refusal, any other kind as a failure.
    if (error.kind == StoreError::Kind::Message) return review_refused(error.text());
    return review_failed(error.text());
}

// `op` gets the connection with the database lock held and returns an expected; only its error is
// looked at, a value is ignored. It must not take that lock itself.
template <typename Op>
ReviewOutcome run_review_storage(AppState& state, std::string_view job_id, ReviewDecision decision, Op op) {
    // Carried out of the locked block because explain_review_failure takes the database lock again
    // through read_review_job.
    std::optional<StoreError> failure;
    {
        auto db = state.db.lock();
        if (auto done = op(db->connection); !done) failure = std::move(done.error());
    }
    if (!failure) return {};
    return std::unexpected(explain_review_failure(state, job_id, decision, *failure));
}

// The decided job leaves the board with its claims, and whoever waits for a slot or a result looks again.
void forget_decided_job(AppState& state, std::string_view job_id) {
    // The registry lock is a temporary that ends with this statement, so waiters woken by the next
    // one do not find it still held here.
    agent::forget_job(*state.job_registry.lock(), job_id);
    state.runs_changed.notify_waiters();
}

// A run without an app drops the event; the decision itself stands either way.
void announce_team_change(RunContext& run, AppEvent event) {
    if (run.app != nullptr) emit_app_event(*run.app, std::move(event));
}

}  // namespace

std::string_view tests_failed_reply() {
    return "noted; fix the failure yourself";
}

// Records the acceptance and leaves the board to the caller. The value storage returns is dropped,
// so only an error counts as failure here, while accept_job also looks at the value.
ReviewOutcome review_accept(AppState& state, std::string_view job_id) {
    return run_review_storage(state, job_id, ReviewDecision::Accept,
                              [&](storage::Connection& c) -> StoreResult<void> {
                                  auto accepted = storage::accept_team_job(c, job_id);
                                  if (!accepted) return std::unexpected(accepted.error());
                                  return {};
                              });
}

ReviewOutcome review_reject(AppState& state, std::string_view job_id) {
    return run_review_storage(state, job_id, ReviewDecision::Reject, [&](storage::Connection& c) {
        return storage::decide_team_job(c, job_id, "rejected");
    });
}

ReviewOutcome review_tests_failed(AppState& state, std::string_view job_id) {
    return run_review_storage(state, job_id, ReviewDecision::TestsFailed, [&](storage::Connection& c) {
        return storage::note_job_failed_tests(c, job_id);
    });
}

// The verdict comes in twice and both must agree: `direct` is what gets stored, `decision` is what
// a refusal is explained by.
ReviewOutcome record_direct_decision(AppState& state, std::string_view job_id, DirectDecision direct,
                                     ReviewDecision decision) {
    return run_review_storage(state, job_id, decision, [&](storage::Connection& c) {
        return storage::decide_direct_job(c, job_id, direct);
    });
}

ReviewOutcome review_direct_job(AppState& state, std::string_view job_id, ReviewDecision decision) {
    DirectDecision direct = DirectDecision::Accept;
    switch (decision) {
        case ReviewDecision::Rework:
            // Its change is in the files already; there is no answer to send back.
            return std::unexpected(
                review_refused(fmt::format("job {} is already in the project; fix it yourself", job_id)));
        case ReviewDecision::Accept:
            direct = DirectDecision::Accept;
            break;
        case ReviewDecision::Reject:
            direct = DirectDecision::Reject;
            break;
        case ReviewDecision::TestsFailed:
            direct = DirectDecision::TestsFailed;
            break;
    }
    // Stored first: if this fails, the job keeps its place on the board and its claims.
    if (auto recorded = record_direct_decision(state, job_id, direct, decision); !recorded) return recorded;
    // A tests_failed verdict is only noted, so the job stays on the board, and no waiter is woken.
    if (direct != DirectDecision::TestsFailed) forget_decided_job(state, job_id);
    return {};
}

// Accepts without giving a reason on failure: a storage error and a job that storage did not
// accept both give false and leave the board alone. It sends no app event.
bool accept_job(AppState& state, std::string_view job_id) {
    bool accepted = false;
    {
        auto db = state.db.lock();
        auto r = storage::accept_team_job(db->connection, job_id);
        accepted = r && *r;
    }
    if (!accepted) return false;
    // Called after the block above has released the database lock, so the registry lock is not
    // taken inside it.
    forget_decided_job(state, job_id);
    return true;
}

namespace {

// The texts the user sees for a decision on the job.
struct DecisionTexts {
    std::string accepted;
    std::string rejected;
    std::string failed;
};

// The failed text leaves out the job type: for a model m1 it reads "Tests failed after m1's
// change".
DecisionTexts decision_texts(const TeamJob& job) {
    const std::string_view type_name = storage::to_text(job.job_type);
    return {fmt::format("Accepted {}'s {}", job.model_id, type_name),
            fmt::format("Rejected {}'s {}", job.model_id, type_name),
            fmt::format("Tests failed after {}'s change", job.model_id)};
}

// The chat's job under `id`; not_found for another chat's job or none.
std::expected<TeamJob, ToolRefusal> chat_job(const RunContext& run, AppState& state, const std::string& id) {
    std::optional<TeamJob> job;
    {
        auto db = state.db.lock();
        auto read = storage::get_team_job(db->connection, id);
        // A read error is reported as failed, not as not_found, so the leader is not told that an
        // existing job is missing.
        if (!read) return std::unexpected(review_failed(read.error().text()));
        if (*read) job = std::move(**read);
    }
    // This check keeps one chat from deciding another chat's job: the storage calls that follow go
    // by the job id alone.
    if (!job || job->session_id != run.session_id)
        return std::unexpected(
            ToolRefusal{fmt::format("job {} is not one of this chat's jobs", id), "not_found"});
    return std::move(*job);
}

// Why the decision cannot be made on the job now, in the words of the review checks; an accept also
// needs the result read.
std::optional<ToolRefusal> decision_refusal(AppState& state, const TeamJob& job, ReviewDecision decision) {
    // Only picks between the two texts for an unread result; it does not affect whether the
    // decision is refused.
    const bool on_board = agent::job_is_running(*state.job_registry.lock(), job.id);
    std::optional<std::string_view> phrase = agent::review_refusal(job, decision);
    // A refusal from the review checks takes precedence over this one. An unread result blocks
    // only an accept; a job still on the board can be collected first, one that has left it
    // cannot.
    if (!phrase && decision == ReviewDecision::Accept && !job.collected)
        phrase = on_board
                     ? std::string_view("has a result you have not read; collect it with team_wait first")
                     : std::string_view(
                           "was dropped before its result was read; start a new job if you still need it");
    if (!phrase) return std::nullopt;
    return review_refused(fmt::format("job {} {}", job.id, *phrase));
}

// A decision on a direct job, whose changes are in the project already; never a rework.
std::expected<LeaderToolOutput, ToolRefusal> decide_direct_job(RunContext& run, AppState& state,
                                                               const std::string& id, ReviewDecision decision,
                                                               const DecisionTexts& texts) {
    if (auto decided = review_direct_job(state, id, decision); !decided)
        return std::unexpected(decided.error());
    // Sent only once the decision is stored; a refusal has returned by now.
    announce_team_change(run, event::TeamChanged{});
    switch (decision) {
        case ReviewDecision::Accept:
            return LeaderToolOutput{texts.accepted, fmt::format("job {} accepted", id)};
        case ReviewDecision::Reject:
            // The rejected change is in the project already, so the reply hands the repair to the
            // leader.
            return LeaderToolOutput{texts.rejected,
                                    fmt::format("job {} rejected; repair its files yourself", id)};
        case ReviewDecision::TestsFailed:
            return LeaderToolOutput{texts.failed, std::string(tests_failed_reply())};
        case ReviewDecision::Rework:
            // review_direct_job turns a rework back with its own text, so this case is not reached
            // from there.
            break;  // refused before
    }
    return std::unexpected(review_failed("unreachable decision"));
}

// Accept, reject or tests_failed on a delegated job; an accepted or rejected job leaves the board.
std::expected<LeaderToolOutput, ToolRefusal> decide_delegated_job(RunContext& run, AppState& state,
                                                                  const std::string& id,
                                                                  ReviewDecision decision,
                                                                  const DecisionTexts& texts) {
    switch (decision) {
        case ReviewDecision::Accept: {
            if (auto done = review_accept(state, id); !done) return std::unexpected(done.error());
            // Follows the write: a job forgotten first would be off the board yet still undecided
            // if storage then refused.
            forget_decided_job(state, id);
            announce_team_change(run, event::TeamChanged{});
            return LeaderToolOutput{texts.accepted, fmt::format("job {} accepted", id)};
        }
        case ReviewDecision::Reject: {
            if (auto done = review_reject(state, id); !done) return std::unexpected(done.error());
            forget_decided_job(state, id);
            announce_team_change(run, event::TeamChanged{});
            return LeaderToolOutput{texts.rejected, fmt::format("job {} rejected", id)};
        }
        case ReviewDecision::TestsFailed: {
            // No forget_decided_job follows, unlike in the two cases above: the job keeps its
            // board entry.
            if (auto done = review_tests_failed(state, id); !done) return std::unexpected(done.error());
            announce_team_change(run, event::TeamChanged{});
            return LeaderToolOutput{texts.failed, std::string(tests_failed_reply())};
        }
        case ReviewDecision::Rework:
            // team_review does not pass a rework here; one that came anyway would end in the
            // failure below without any change.
            break;  // the rework goes back to the worker
    }
    return std::unexpected(review_failed("unreachable decision"));
}

}  // namespace

core::Task<std::expected<LeaderToolOutput, ToolRefusal>> team_review(RunContext& run, AppState& state,
                                                                     agent::ReviewAction action) {
    // A reference into `action`, which is a by-value parameter and so lives in the coroutine
    // frame; it stays valid across the co_await below.
    const std::string& id = action.job_id;
    const std::optional<ReviewDecision> decision = agent::parse_review_decision(action.decision);
    if (!decision)
        co_return std::unexpected(review_refused(
            fmt::format("unknown decision {}; use accept, rework, reject or tests_failed", action.decision)));
    auto job = chat_job(run, state, id);
    if (!job) co_return std::unexpected(std::move(job.error()));
    // Built while the job is still whole, as the rework path moves it away.
    const DecisionTexts texts = decision_texts(*job);

    // Applying the result with from_job accepted it already.
    if (*decision == ReviewDecision::Accept && !job->direct && job->used)
        co_return LeaderToolOutput{texts.accepted,
                                   fmt::format("job {} is already accepted: applying it recorded that", id)};
    // Gives a clear reason before anything is written. The database lock is not held from here to
    // the write, so a job that changes in between is caught by the storage call instead.
    if (auto refused = decision_refusal(state, *job, *decision))
        co_return std::unexpected(std::move(*refused));
    // Tested before the rework branch, so a rework of a direct job is refused and never reaches
    // review_job.
    if (job->direct) co_return decide_direct_job(run, state, id, *decision, texts);
    if (*decision != ReviewDecision::Rework) co_return decide_delegated_job(run, state, id, *decision, texts);

    // Missing feedback becomes an empty text, and the line shown to the user then ends after the
    // colon.
    const std::string feedback = action.feedback.value_or("");
    // Copied because the job is moved into review_job on the next line, while the name is still
    // needed for the reply.
    const std::string model_id = job->model_id;
    auto tries = co_await review_job(run, state, std::move(*job), feedback);
    if (!tries) co_return std::unexpected(tries.error());
    // Only the line for the user is cut to 60 characters; review_job got the feedback in full. The
    // try number is the one it returned, so 2 reads "try 2 of 2".
    co_return LeaderToolOutput{
        fmt::format("Sent back to {}: {}", model_id, core::truncate_chars(feedback, 60)),
        fmt::format("job {} sent back (try {} of 2); collect it with team_wait", id, *tries)};
}

}  // namespace tavlen::app
