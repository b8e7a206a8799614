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

core::Task<std::expected<std::string, ToolRefusal>> create_team_job(App& app, LeaderRun leader,
                                                                    std::string job_id,
                                                                    agent::JobRequest request) {
    AppState& state = *app.state();
    RotationCredits* credits = &team_state(state).jobs->credits();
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
        auto stored = storage::insert_delegated_job(
            c,
            storage::NewDelegatedJob{job_id, leader.session_id, leader.workspace_id, request.job_type,
                                     worker_ref, request.instructions, agent::job_writable_paths(request)});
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
