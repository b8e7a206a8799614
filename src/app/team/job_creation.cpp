/*
 * Turns a leader's request into a started job in a fixed order: choose a worker, enter the job and
 * its file claims on the board, store the rows, announce them, start the run. Each step before the
 * announcements can refuse, and the refusal undoes what the earlier steps did. Rotation credits go
 * back after a choice that was made, and a storage failure also takes the job off the board. The
 * helpers take the registry lock and the database lock in turn and release each before returning.
 */
#include "app/team/job_creation.hpp"

#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "agent/direct_job_files.hpp"
#include "agent/job_registry.hpp"
#include "agent/worker_prompts.hpp"
#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/events.hpp"
#include "app/team/job_run.hpp"
#include "app/team/job_runner.hpp"
#include "app/team/team_state.hpp"
#include "app/team/worker_choice.hpp"
#include "core/clock.hpp"
#include "storage/store_error.hpp"
#include "storage/tasks.hpp"
#include "storage/team_jobs.hpp"
#include "storage/tool_actions.hpp"

namespace tavlen::app {

namespace {

// Puts the new job on the board, waiting for its worker's server, with the files it will write; the job's
// stop token, a child of the reply's. Refused when the job is there already or a file is another job's.
std::expected<core::CancelToken, ToolRefusal> register_new_job(AppState& state, const LeaderRun& leader,
                                                               const std::string& job_id,
                                                               const agent::JobRequest& request,
                                                               const storage::ModelRef& worker,
                                                               const std::string& server) {
    // The claims use the normalized paths, while store_new_job passes on the list as
    // job_writable_paths gives it.
    const std::vector<std::string> claimed = agent::normalize_owned_paths(agent::job_writable_paths(request));
    // This token goes into the board entry and is also returned for the run, so both hold the same
    // one.
    const core::CancelToken stop = leader.stop.child();
    agent::RunningJob entry = waiting_job_entry(job_id, leader.session_id, leader.workspace_id, worker,
                                                server, stop, request.job_type);
    // The check for a conflict and the entry happen in one call on the registry, so two jobs
    // created at once cannot both find a file free.
    const agent::Registration registered = state.job_registry.with(
        [&](agent::JobRegistry& jobs) { return agent::register_job(jobs, std::move(entry), claimed); });
    if (const auto* busy = std::get_if<agent::FilesBusy>(&registered))
        return std::unexpected(files_busy_refusal(*busy));
    if (!std::holds_alternative<agent::Registered>(registered))
        return std::unexpected(ToolRefusal{fmt::format("job {} is already on the board", job_id), "failed"});
    return stop;
}

// The job's row and its Queue task stored, and the leader's call named after the worker; the job goes on
// without the call's event when only its naming fails.
struct StoredJob {
    storage::Task task;
    std::optional<storage::ToolAction> action;
};

storage::StoreResult<StoredJob> store_new_job(AppState& state, const LeaderRun& leader,
                                              const std::string& job_id, const agent::JobRequest& request,
                                              const storage::ModelRef& worker) {
    auto db = state.db.lock();
    auto& c = db->connection;
    auto stored = storage::insert_delegated_job(
        c, storage::NewDelegatedJob{job_id, leader.session_id, leader.workspace_id, request.job_type, worker,
                                    request.instructions, agent::job_writable_paths(request)});
    if (!stored) return std::unexpected(stored.error());
    StoredJob job{std::move(*stored), std::nullopt};
    // The job id works as the action's key because a job is created under the id of its
    // team_delegate action.
    auto provenance = storage::update_action_provenance(
        c, job_id, storage::Provenance{job_id, request.job_type, worker.provider_id, worker.model_id});
    if (provenance) job.action = std::move(*provenance);
    return job;
}

// Sends what store_new_job has already written, and runs after that function has let go of the
// database lock.
void announce_new_job(App& app, const StoredJob& job) {
    emit_app_event(app, event::TaskUpdated{RecordJson{storage::serialize_task(job.task)}});
    if (job.action)
        emit_app_event(app,
                       event::ToolActionUpdated{RecordJson{storage::serialize_tool_action(*job.action)}});
    emit_app_event(app, event::TeamChanged{});
}

}  // namespace

// The coroutine takes its arguments by value so that they live in its frame across the wait for a
// worker; `app` is a reference and must outlive it.
core::Task<std::expected<std::string, ToolRefusal>> create_team_job(App& app, LeaderRun leader,
                                                                    std::string job_id,
                                                                    agent::JobRequest request) {
    AppState& state = *app.state();
    // The choice charges these credits, and each refusal below pays back to the same object.
    RotationCredits* credits = &team_state(state).jobs->credits();
    auto choice = co_await choose_worker(state, leader.leader, request, leader.stop, credits);
    // Looked at before the choice's own error, so a stopped reply is reported as cancelled even
    // when the choice failed too. Only a choice that succeeded carries a rotation to undo.
    if (leader.stop.is_cancelled()) {
        if (choice) adjust_rotation_credits(*credits, choice->rotation);
        co_return std::unexpected(ToolRefusal{"stopped", "cancelled"});
    }
    if (!choice)
        co_return std::unexpected(
            ToolRefusal{choice.error().message, std::string(storage::to_text(choice.error().code))});
    WorkerChoice chosen = std::move(*choice);
    // A successful choice must bring at least one candidate, since front() on an empty list is
    // undefined. The first gets the job and the rest keep their order for a later move: from w1,
    // w2 the job goes to w1 and w2 remains.
    WorkerCandidate worker = chosen.candidates.front();
    chosen.candidates.erase(chosen.candidates.begin());
    const storage::ModelRef worker_ref{worker.provider_id, worker.model_id};
    // Read before the job is registered, because the board entry names the server the job waits
    // for.
    const WorkerLabel label = worker_label(state, worker_ref);

    // The board comes before the database, so a busy file or a duplicate id is refused while no
    // row exists and only the credits need undoing.
    const auto stop = register_new_job(state, leader, job_id, request, worker_ref, label.server);
    if (!stop) {
        adjust_rotation_credits(*credits, chosen.rotation);
        co_return std::unexpected(stop.error());
    }
    auto stored = store_new_job(state, leader, job_id, request, worker_ref);
    if (!stored) {
        // Left on the board, the entry would keep its file claims although no run will ever finish
        // the job.
        state.job_registry.with([&](agent::JobRegistry& jobs) { agent::forget_job(jobs, job_id); });
        adjust_rotation_credits(*credits, chosen.rotation);
        co_return std::unexpected(ToolRefusal{stored.error().text(), "failed"});
    }
    announce_new_job(app, *stored);

    JobRun run;
    run.job_id = job_id;
    run.session_id = leader.session_id;
    run.workspace_id = leader.workspace_id;
    run.worker = std::move(worker);
    run.label = label.label;
    // Built before the next line moves the request away.
    run.messages = agent::worker_system_prompt(request);
    run.request = std::move(request);
    run.task = std::move(stored->task);
    run.candidates = std::move(chosen.candidates);
    run.rotation = std::move(chosen.rotation);
    run.stop = *stop;
    run.tries = 1;
    run.access = leader.access;
    run.app = &app;
    run.state = &state;
    start_team_job(std::move(run));
    // The run was given a copy of the id, so it is still intact here.
    co_return job_id;
}

}  // namespace tavlen::app
