/*
 * Hands finished job results from the in-memory registry to their leader and then notes in the
 * database that they were collected. It also keeps the flag that shows a run as waiting for jobs,
 * tied to the lifetime of a RunWaitingMark.
 */
#include "app/team/job_collection.hpp"

#include <cstdio>
#include <utility>

#include "app/base/app_state.hpp"
#include "app/base/run_registry.hpp"
#include "storage/store_error.hpp"
#include "storage/team_jobs.hpp"
#include "storage/transaction.hpp"

namespace tavlen::app {

namespace {

void set_waiting_mark(AppState& state, std::string_view session_id, bool waiting) {
    // The run may already be gone when a mark is destroyed; then there is nothing to change.
    with_run(state, session_id, [&](ActiveRun* run) {
        if (run != nullptr) run->waiting_for_jobs = waiting;
    });
}

// One transaction for all of them; the job whose update failed, with why, when it did not commit.
std::optional<std::pair<std::string, std::string>> note_collected(
    storage::Connection& c, const std::vector<agent::FinishedResult>& taken) {
    // Needs at least one result: a failed begin or commit belongs to no single job, so the first
    // one is named. If the second of three updates fails, the function returns without committing
    // the first.
    auto transaction = storage::Transaction::begin(c);
    if (!transaction) return std::pair(taken.front().job_id, transaction.error().text());
    for (const auto& result : taken)
        if (auto r = storage::mark_job_collected(c, result.job_id); !r)
            return std::pair(result.job_id, r.error().text());
    if (auto r = transaction->commit(); !r) return std::pair(taken.front().job_id, r.error().text());
    return std::nullopt;
}

}  // namespace

RunWaitingMark::RunWaitingMark(AppState& state, std::string session_id)
    : state_(&state), session_id_(std::move(session_id)) {}

// The null left in the source stops its destructor from clearing the flag the new mark now owns.
RunWaitingMark::RunWaitingMark(RunWaitingMark&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), session_id_(std::move(other.session_id_)) {}

RunWaitingMark::~RunWaitingMark() {
    if (state_ != nullptr) set_waiting_mark(*state_, session_id_, false);
}

RunWaitingMark mark_run_waiting(AppState& state, std::string_view session_id) {
    // The flag is set before the notification, so woken listeners see it. The caller must keep the
    // returned mark, as dropping it clears the flag at once.
    set_waiting_mark(state, session_id, true);
    state.runs_changed.notify_waiters();
    return RunWaitingMark(state, std::string(session_id));
}

std::vector<agent::FinishedResult> mark_job_collected(AppState& state, std::string_view session_id,
                                                      std::optional<std::span<const std::string>> job_ids) {
    // The registry lock is a temporary that ends with this statement, so it is never held together
    // with the database lock below.
    std::vector<agent::FinishedResult> taken =
        agent::take_finished_results(*state.job_registry.lock(), session_id, job_ids);
    if (taken.empty()) return taken;
    std::optional<std::pair<std::string, std::string>> failed;
    {
        auto db = state.db.lock();
        failed = note_collected(db->connection, taken);
    }
    // The leader still gets its results; the row only keeps saying they were not read.
    if (failed)
        std::fprintf(stderr, "could not note that the leader collected team job %s: %s\n",
                     failed->first.c_str(), failed->second.c_str());
    return taken;
}

}  // namespace tavlen::app
