#include "app/team/team_wait.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/job_records.hpp"
#include "agent/job_registry.hpp"
#include "app/base/app_state.hpp"
#include "app/chat/run_context.hpp"
#include "app/team/job_collection.hpp"
#include "app/team/team_review.hpp"

namespace tavlen::app {

namespace {

// An open job as the wait reports it once the finished ones were collected.
struct WaitOpenJob {
    std::string job_id;
    std::optional<std::string> waiting_for;  // the server it waits for a slot on; none while it runs
};

bool wait_listed(const std::vector<std::string>& ids, std::string_view id) {
    return ids.empty() || std::ranges::find(ids, id) != ids.end();
}

// The chat's open entries (only the listed ones), counted: open and finished.
std::pair<std::size_t, std::size_t> count_open_jobs(AppState& state, std::string_view session_id,
                                                    const std::vector<std::string>& ids) {
    std::size_t open = 0, finished = 0;
    auto registry = state.job_registry.lock();
    for (const agent::RunningJob* job : agent::open_jobs_of_session(*registry, session_id)) {
        if (!wait_listed(ids, job->job_id)) continue;
        ++open;
        if (agent::is_finished(job->state)) ++finished;
    }
    return {open, finished};
}

std::vector<WaitOpenJob> list_open_jobs(AppState& state, std::string_view session_id,
                                        const std::vector<std::string>& ids) {
    std::vector<WaitOpenJob> out;
    auto registry = state.job_registry.lock();
    for (const agent::RunningJob* job : agent::open_jobs_of_session(*registry, session_id)) {
        if (!wait_listed(ids, job->job_id)) continue;
        const auto* waiting = std::get_if<agent::JobWaiting>(&job->state);
        out.push_back(
            {job->job_id, waiting ? std::optional<std::string>(waiting->waiting_for) : std::nullopt});
    }
    return out;
}

std::string wait_count_text(std::size_t finished, std::size_t running, std::size_t waiting) {
    std::vector<std::string> parts;
    if (finished > 0) parts.push_back(fmt::format("{} finished", finished));
    if (running > 0) parts.push_back(fmt::format("{} still running", running));
    if (waiting > 0) parts.push_back(fmt::format("{} waiting for a slot", waiting));
    if (parts.empty()) return "No open jobs";
    return fmt::format("{}", fmt::join(parts, ", "));
}

// Waits until the listed jobs (or, with none listed, one of the chat's jobs) have ended, for the action's
// time at most; false when the reply was stopped meanwhile. The chat's mark lives for the wait only: its
// server is free for the jobs' slots meanwhile.
core::Task<bool> wait_for_jobs(RunContext& run, AppState& state, const agent::WaitAction& action) {
    const std::vector<std::string>& ids = action.job_ids;
    RunWaitingMark mark = mark_run_waiting(state, run.session_id);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(action.timeout_seconds);
    for (;;) {
        // Armed before the look, so a job ending between the look and the wait still wakes it.
        auto armed = state.runs_changed.listen();
        const auto [open, finished] = count_open_jobs(state, run.session_id, ids);
        if (finished == open || (ids.empty() && finished > 0)) co_return true;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) co_return true;
        const core::WaitOutcome woke = co_await armed.wait(run.cancel, left);
        if (woke == core::WaitOutcome::Cancelled) co_return false;
        if (woke == core::WaitOutcome::TimedOut) co_return true;
    }
}

// What a wait found: the results it collected, the jobs still open and the listed ids that are neither,
// with the rows that answer for the running jobs' models and for what became of those ids.
struct WaitFindings {
    std::vector<agent::FinishedResult> collected;
    std::vector<WaitOpenJob> still_open;
    std::vector<std::string> unaccounted;
    std::map<std::string, std::optional<storage::TeamJob>> rows;
};

WaitFindings collect_jobs(AppState& state, const std::string& session, const std::vector<std::string>& ids) {
    WaitFindings found;
    const std::optional<std::span<const std::string>> only =
        ids.empty() ? std::nullopt : std::optional<std::span<const std::string>>(ids);
    found.collected = mark_job_collected(state, session, only);
    found.still_open = list_open_jobs(state, session, ids);
    for (const auto& id : ids) {
        const bool seen =
            std::ranges::any_of(found.collected, [&](const auto& r) { return r.job_id == id; }) ||
            std::ranges::any_of(found.still_open, [&](const auto& j) { return j.job_id == id; });
        if (!seen && std::ranges::find(found.unaccounted, id) == found.unaccounted.end())
            found.unaccounted.push_back(id);
    }
    auto db = state.db.lock();
    const auto read = [&](const std::string& id) {
        auto row = storage::get_team_job(db->connection, id);
        found.rows.insert_or_assign(id, row ? std::move(*row) : std::nullopt);
    };
    for (const auto& job : found.still_open)
        if (!job.waiting_for) read(job.job_id);
    for (const auto& id : found.unaccounted) read(id);
    return found;
}

// The two texts of a wait: the counts for the user; for the leader's model each collected result, then a
// line for each job still open and each listed id that is not.
LeaderToolOutput wait_report(WaitFindings found) {
    std::vector<std::string> blocks;
    for (const auto& result : found.collected) {
        if (const auto* text = std::get_if<std::string>(&result.outcome)) {
            blocks.push_back(*text);
        } else {
            const auto& failure = std::get<agent::JobFailure>(result.outcome);
            blocks.push_back(fmt::format("job {}: Error ({}): {}", result.job_id,
                                         storage::to_text(failure.code), failure.message));
        }
    }
    std::vector<std::string> lines;
    std::size_t running = 0, waiting = 0;
    for (const auto& job : found.still_open) {
        std::string state_text;
        if (job.waiting_for) {
            ++waiting;
            state_text = fmt::format("waiting for a slot on {}", *job.waiting_for);
        } else {
            ++running;
            const auto& row = found.rows[job.job_id];
            state_text = fmt::format("still running on {}", row ? row->model_id : std::string("a worker"));
        }
        lines.push_back(fmt::format("job {}: {} (not failed) — call team_wait again to collect it",
                                    job.job_id, state_text));
    }
    for (const auto& id : found.unaccounted) {
        const auto& row = found.rows[id];
        if (row && row->decision == "discarded")
            lines.push_back(fmt::format(
                "job {}: dropped by a Mode or access change (or a restart); do that piece yourself", id));
        else
            lines.push_back(fmt::format("job {}: not open; it was already collected, or never started", id));
    }
    if (!lines.empty()) blocks.push_back(fmt::format("{}", fmt::join(lines, "\n")));
    std::string model_text =
        blocks.empty() ? std::string("No jobs are open.") : fmt::format("{}", fmt::join(blocks, "\n\n"));
    return LeaderToolOutput{wait_count_text(found.collected.size(), running, waiting), std::move(model_text)};
}

}  // namespace

core::Task<std::optional<LeaderToolOutput>> team_wait(RunContext& run, AppState& state,
                                                      agent::WaitAction action) {
    const bool waited = co_await wait_for_jobs(run, state, action);
    if (!waited) co_return std::nullopt;
    co_return wait_report(collect_jobs(state, run.session_id, action.job_ids));
}

}  // namespace tavlen::app
