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
#include "app/team/worker_choice.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "storage/query.hpp"
#include "storage/store_error.hpp"
#include "storage/tasks.hpp"
#include "storage/tool_actions.hpp"
#include "storage/transaction.hpp"

namespace tavlen::app {
namespace {

// The task, its first event and the job's row, all or nothing: a task left running without its job
// would never be finished by anybody.
storage::StoreResult<storage::Task> store_new_job(storage::Connection& c, const LeaderRun& leader,
                                                  const std::string& job_id, const agent::JobRequest& request,
                                                  const WorkerCandidate& worker) {
    const std::string task_id = core::new_id();
    const std::string now = core::now_text();
    const auto type = storage::to_text(request.job_type);
    auto position =
        storage::query_optional<std::int64_t>(c, "SELECT COALESCE(MAX(position), 0) + 1 FROM tasks",
                                              [](const storage::Row& row) { return row.i64(0); });
    if (!position) return std::unexpected(position.error());
    Json owned = Json::array();
    for (const auto& path : agent::job_writable_paths(request)) owned.push_back(path);

    auto transaction = storage::Transaction::begin(c);
    if (!transaction) return std::unexpected(transaction.error());
    auto task = c.execute(
        "INSERT INTO tasks (id, workspace_id, title, prompt, provider_id, model_id, access, priority, "
        "position, "
        "status, attempt, created_at, updated_at, started_at, parent_session_id, job_type) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'ask', 50, ?7, 'running', 1, ?8, ?8, ?8, ?9, ?10)",
        task_id, leader.workspace_id, fmt::format("{} for the leader", type), request.instructions,
        worker.provider_id, worker.model_id, position->value_or(1), now, leader.session_id, type);
    if (!task) return std::unexpected(task.error());
    auto event = c.execute(
        "INSERT INTO task_events (task_id, from_status, to_status, note, at) "
        "VALUES (?1, NULL, 'running', 'delegated by the leader', ?2)",
        task_id, now);
    if (!event) return std::unexpected(event.error());
    auto row = c.execute(
        "INSERT INTO team_jobs (id, session_id, task_id, job_type, provider_id, model_id, status, "
        "created_at, "
        "owned_files) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'running', ?7, ?8)",
        job_id, leader.session_id, task_id, type, worker.provider_id, worker.model_id, now, dump_text(owned));
    if (!row) return std::unexpected(row.error());
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    return storage::require_task(c, task_id);
}

}  // namespace

core::Task<std::expected<std::string, ToolRefusal>> create_team_job(App& app, LeaderRun leader,
                                                                    std::string job_id,
                                                                    agent::JobRequest request) {
    AppState& state = *app.state();
    RotationCredits* credits = state.team_jobs ? &state.team_jobs->credits() : &rotation_credits();
    auto choice = co_await choose_worker(state, leader.leader, request, leader.stop, credits);
    if (leader.stop.is_cancelled()) {
        if (choice) adjust_rotation_credits(*credits, choice->rotation);
        co_return std::unexpected(ToolRefusal{"stopped", "cancelled"});
    }
    if (!choice)
        co_return std::unexpected(
            ToolRefusal{choice.error().message, std::string(storage::to_text(choice.error().code))});
    WorkerChoice chosen = std::move(*choice);
    WorkerCandidate worker = chosen.candidates.front();
    chosen.candidates.erase(chosen.candidates.begin());
    const storage::ModelRef worker_ref{worker.provider_id, worker.model_id};

    const WorkerLabel label = worker_label(state, worker_ref);
    const std::vector<std::string> claimed = agent::normalize_owned_paths(agent::job_writable_paths(request));

    agent::RunningJob entry;
    entry.state = agent::JobWaiting{label.server};
    entry.job_id = job_id;
    entry.session_id = leader.session_id;
    entry.workspace_id = leader.workspace_id;
    entry.provider_id = worker.provider_id;
    entry.model_id = worker.model_id;
    entry.since = core::now_text();
    entry.stop = leader.stop.child();
    entry.job_type = request.job_type;
    const core::CancelToken stop = entry.stop;
    const agent::Registration registered = state.job_registry.with(
        [&](agent::JobRegistry& jobs) { return agent::register_job(jobs, std::move(entry), claimed); });
    if (!std::holds_alternative<agent::Registered>(registered)) {
        adjust_rotation_credits(*credits, chosen.rotation);
        if (const auto* busy = std::get_if<agent::FilesBusy>(&registered)) {
            std::string text = busy->text();
            constexpr std::string_view kPrefix = "files_busy: ";
            if (text.starts_with(kPrefix)) text.erase(0, kPrefix.size());
            co_return std::unexpected(ToolRefusal{std::move(text), "files_busy"});
        }
        co_return std::unexpected(
            ToolRefusal{fmt::format("job {} is already on the board", job_id), "failed"});
    }

    std::optional<storage::Task> task;
    std::optional<storage::ToolAction> action;
    std::optional<std::string> storage_failure;
    {
        auto db = state.db.lock();
        auto& c = db->connection;
        auto stored = store_new_job(c, leader, job_id, request, worker);
        if (!stored) {
            storage_failure = stored.error().text();
        } else {
            task = std::move(*stored);
            // The job goes on without it: only the action's event is left out.
            auto provenance = storage::update_action_provenance(
                c, job_id,
                storage::Provenance{job_id, request.job_type, worker.provider_id, worker.model_id});
            if (provenance) action = std::move(*provenance);
        }
    }
    if (storage_failure) {
        state.job_registry.with([&](agent::JobRegistry& jobs) { agent::forget_job(jobs, job_id); });
        adjust_rotation_credits(*credits, chosen.rotation);
        co_return std::unexpected(ToolRefusal{std::move(*storage_failure), "failed"});
    }

    emit_app_event(app, event::TaskUpdated{RecordJson{storage::serialize_task(*task)}});
    if (action)
        emit_app_event(app, event::ToolActionUpdated{RecordJson{storage::serialize_tool_action(*action)}});
    emit_app_event(app, event::TeamChanged{});

    JobRun run;
    run.job_id = job_id;
    run.session_id = leader.session_id;
    run.workspace_id = leader.workspace_id;
    run.worker = std::move(worker);
    run.label = label.label;
    run.messages = agent::worker_system_prompt(request);
    run.request = std::move(request);
    run.task = std::move(*task);
    run.candidates = std::move(chosen.candidates);
    run.rotation = std::move(chosen.rotation);
    run.stop = stop;
    run.tries = 1;
    run.access = leader.access;
    run.app = &app;
    run.state = &state;
    start_team_job(std::move(run));
    co_return job_id;
}

}  // namespace tavlen::app
