// Sending a finished job back to the same worker once, with the leader's feedback.

#include "app/team/team_rework.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/direct_job_files.hpp"
#include "agent/job_registry.hpp"
#include "agent/review_checks.hpp"
#include "agent/worker_eligibility.hpp"
#include "agent/worker_prompts.hpp"
#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/events.hpp"
#include "app/chat/run_context.hpp"
#include "app/chat/tool_step.hpp"
#include "app/chat/tool_step_context.hpp"
#include "app/team/job_run.hpp"
#include "app/team/job_runner.hpp"
#include "app/team/team_review.hpp"
#include "app/team/team_state.hpp"
#include "core/clock.hpp"
#include "storage/providers.hpp"
#include "storage/tasks.hpp"
#include "storage/team.hpp"
#include "storage/tool_actions.hpp"

namespace tavlen::app {

namespace {

using agent::ReviewDecision;
using storage::StoreError;
using storage::StoreResult;
using storage::TeamJob;

using ReworkResult = std::expected<std::uint32_t, ToolRefusal>;

ToolRefusal rework_failed(std::string text) {
    return {std::move(text), "failed"};
}

// What the re-read on the blocking pool gives: the fresh request, or why there is none (the chat's
// context could not be built, or the job's inputs could not be read again).
struct ReworkReRead {
    std::optional<agent::ReReadInputs> inputs;
    std::optional<ToolRefusal> refusal;
};

ReworkReRead reread_for_rework(AppState& state, const RunContext& chat, const std::string& arguments,
                               const std::string& previous, storage::AccessMode access,
                               storage::ApprovalMode approval) {
    auto context = build_tool_context(state, chat);
    if (!context) return {std::nullopt, rework_failed(context.error())};
    auto reread = agent::reread_job_inputs(*context, arguments, previous, access, approval);
    if (!reread)
        return {std::nullopt,
                rework_failed(fmt::format(
                    "the job's inputs could not be read again ({}); reject it and start a new job",
                    reread.error()))};
    if (reread->changed)
        return {std::nullopt,
                ToolRefusal{"the files changed since the worker read them; reject it and start a new job",
                            "files_changed"}};
    return {std::move(*reread), std::nullopt};
}

// Releases the paths this rework claimed, where the job still holds them.
void release_rework_claims(AppState& state, const std::string& workspace_id, const std::string& job_id,
                           const std::vector<std::string>& claimed) {
    auto registry = state.job_registry.lock();
    agent::FileClaims& claims = agent::workspace_claims(*registry, workspace_id);
    for (const auto& path : claimed)
        if (auto it = claims.find(path); it != claims.end() && it->second == job_id) claims.erase(it);
}

}  // namespace

core::Task<ReworkResult> review_job(RunContext& run, AppState& state, TeamJob job, std::string feedback) {
    const std::string id = job.id;
    if (job.direct)
        co_return std::unexpected(
            ToolRefusal{fmt::format("job {} is already in the project; fix it yourself", id), "refused"});
    const std::string previous = job.result.value_or("");

    std::string arguments;
    std::optional<storage::Task> task;
    {
        auto db = state.db.lock();
        auto action = storage::get_tool_action(db->connection, id);
        if (!action) co_return std::unexpected(rework_failed(action.error().text()));
        if (!*action)
            co_return std::unexpected(rework_failed(fmt::format("job {}'s team_delegate call is gone", id)));
        arguments = (*action)->arguments;
        if (job.task_id) {
            auto read = storage::get_task(db->connection, *job.task_id);
            if (!read) co_return std::unexpected(rework_failed(read.error().text()));
            task = std::move(*read);
        }
    }
    if (!task) co_return std::unexpected(rework_failed(fmt::format("job {}'s Queue task is gone", id)));
    if (!run.workspace_id) co_return std::unexpected(rework_failed("this chat has no workspace"));
    const std::string workspace_id = *run.workspace_id;

    // The chat's access as the tool-call step reads it now, plan capping it at ask.
    const auto modes = current_modes(run, state);
    const storage::ApprovalMode approval = modes.first;
    const storage::AccessMode access = modes.second;
    auto chat = std::make_shared<RunContext>();
    chat->session_id = run.session_id;
    chat->workspace_id = run.workspace_id;
    chat->provider_id = run.provider_id;
    chat->model_id = run.model_id;
    auto reread_work = [&state, chat, arguments, previous, access, approval] {
        return reread_for_rework(state, *chat, arguments, previous, access, approval);
    };
    std::optional<ReworkReRead> reread;
    std::string lost = "the re-read ended without a result";
    try {
        auto handed =
            co_await core::run_blocking(run.app->runtime().shutdown_token(), std::move(reread_work));
        if (handed) reread = std::move(*handed);
    } catch (const std::exception& e) {
        lost = fmt::format("the re-read stopped with an internal error: {}", e.what());
    }
    if (!reread) co_return std::unexpected(rework_failed(lost));
    if (reread->refusal) co_return std::unexpected(*reread->refusal);
    agent::JobRequest request = std::move(reread->inputs->request);

    const storage::ModelRef worker{job.provider_id, job.model_id};
    const std::string_view type_name = storage::to_text(job.job_type);
    std::optional<storage::TrustRecord> trust;
    bool tool_test_passed = false;
    std::optional<storage::TeamConfig> team;
    std::optional<std::string> team_error;
    {
        auto db = state.db.lock();
        // Unreadable, these count as no record and no passed tool test.
        auto record = storage::get_trust_record(db->connection, worker, job.job_type);
        if (record && *record) trust = std::move(**record);
        auto checks = storage::load_model_checks(db->connection, worker.provider_id);
        if (checks)
            if (auto check = checks->find(worker.model_id); check != checks->end())
                tool_test_passed = check->second.tools_passed;
        auto config = storage::load_team_config(db->connection);
        if (config)
            team = std::move(*config);
        else
            team_error = config.error().text();
    }
    if (trust && trust->level == storage::TrustLevel::Untrusted)
        co_return std::unexpected(
            ToolRefusal{fmt::format("{} is untrusted for {} now; reject it and do it yourself",
                                    worker.model_id, type_name),
                        "refused"});
    if (team_error) co_return std::unexpected(rework_failed(*team_error));
    if (auto reason = agent::check_worker_on_team(*team, worker, job.job_type))
        co_return std::unexpected(
            ToolRefusal{fmt::format("{}; reject it and do it yourself", *reason), "refused"});

    auto probed =
        co_await team_state(state).probes.cached_server_probe(state, worker.provider_id, run.cancel);
    if (run.cancel.is_cancelled()) co_return std::unexpected(ToolRefusal{"stopped", "cancelled"});
    std::optional<std::uint32_t> context_length;
    if (probed) {
        auto model = std::ranges::find(*probed, worker.model_id, &providers::ModelInfo::id);
        if (model != probed->end()) context_length = model->context_length;
    }

    const bool uses_tools =
        job.job_type == storage::JobType::FindUsages ||
        ((job.job_type == storage::JobType::WriteUnitTest || job.job_type == storage::JobType::CodeTask) &&
         tool_test_passed);
    const WorkerLabel label = worker_label(state, worker);
    const std::vector<std::string> owned = agent::normalize_owned_paths(agent::job_writable_paths(request));

    // The runner must not own the job while it goes back: a job still waiting or running is refused.
    std::vector<std::string> claimed;
    {
        auto registry = state.job_registry.lock();
        auto entry = std::ranges::find(registry->jobs, id, &agent::RunningJob::job_id);
        if (agent::job_is_running(*registry, id) && entry != registry->jobs.end() &&
            agent::is_unfinished(entry->state))
            co_return std::unexpected(ToolRefusal{
                fmt::format("job {} is still running; collect it with team_wait first", id), "refused"});
        agent::FileClaims& claims = agent::workspace_claims(*registry, workspace_id);
        std::vector<std::string> fresh;
        for (const auto& path : owned)
            if (auto held = claims.find(path); held == claims.end() || held->second != id)
                fresh.push_back(path);
        if (auto busy = agent::claim_files(claims, id, fresh)) {
            busy->state = agent::job_hold_state(*registry, busy->job, run.session_id);
            std::string text = busy->text();
            constexpr std::string_view kPrefix = "files_busy: ";
            if (text.starts_with(kPrefix)) text.erase(0, kPrefix.size());
            co_return std::unexpected(ToolRefusal{std::move(text), "files_busy"});
        }
        claimed = std::move(fresh);
    }

    std::optional<TeamJob> sent;
    std::optional<StoreError> failure;
    {
        auto db = state.db.lock();
        auto updated = storage::send_job_back(db->connection, id, feedback);
        if (updated)
            sent = std::move(*updated);
        else
            failure = std::move(updated.error());
    }
    if (failure) {
        release_rework_claims(state, workspace_id, id, claimed);
        std::optional<TeamJob> now;
        {
            auto db = state.db.lock();
            if (auto read = storage::get_team_job(db->connection, id); read && *read) now = std::move(**read);
        }
        if (now)
            if (auto phrase = agent::review_refusal(*now, ReviewDecision::Rework))
                co_return std::unexpected(ToolRefusal{fmt::format("job {} {}", id, *phrase), "refused"});
        if (failure->kind == StoreError::Kind::Message)
            co_return std::unexpected(ToolRefusal{failure->text(), "refused"});
        co_return std::unexpected(rework_failed(failure->text()));
    }

    core::CancelToken stop = run.cancel.child();
    std::optional<std::string> registration_failure;
    {
        auto registry = state.job_registry.lock();
        const std::vector<std::string> only{id};
        (void)agent::take_finished_results(*registry, run.session_id, only);
        agent::RunningJob entry;
        entry.state = agent::JobWaiting{label.server};
        entry.job_id = id;
        entry.session_id = run.session_id;
        entry.workspace_id = workspace_id;
        entry.provider_id = worker.provider_id;
        entry.model_id = worker.model_id;
        entry.since = core::now_text();
        entry.stop = stop;
        entry.direct = false;
        entry.job_type = job.job_type;
        auto registered = agent::register_job(*registry, std::move(entry), owned);
        if (std::holds_alternative<agent::AlreadyRegistered>(registered))
            registration_failure = fmt::format("job {} is already on the board", id);
        else if (auto* busy = std::get_if<agent::FilesBusy>(&registered))
            registration_failure = busy->text();
    }

    {
        auto db = state.db.lock();
        storage::TaskStatusChange change;
        change.note = "sent back to the worker by the leader";
        if (auto moved = storage::update_task_status_checked(db->connection, task->id,
                                                             storage::TaskStatus::Running, change))
            task = std::move(*moved);
    }
    if (run.app != nullptr) {
        emit_app_event(*run.app, event::TaskUpdated{RecordJson{storage::serialize_task(*task)}});
        emit_app_event(*run.app, event::TeamChanged{});
    }

    JobRun next;
    next.job_id = id;
    next.session_id = run.session_id;
    next.workspace_id = workspace_id;
    next.worker =
        WorkerCandidate{worker.provider_id, worker.model_id, trust, context_length, uses_tools, false};
    if (auto profile = std::ranges::find_if(team->profiles,
                                            [&](const storage::ModelProfile& p) {
                                                return p.provider_id == worker.provider_id &&
                                                       p.model_id == worker.model_id;
                                            });
        profile != team->profiles.end() && profile->assigned_jobs)
        next.worker.assigned =
            std::ranges::find(*profile->assigned_jobs, job.job_type) != profile->assigned_jobs->end();
    next.label = label.label;
    next.messages = agent::build_worker_messages(request, previous, feedback);
    next.request = std::move(request);
    next.task = *task;
    next.stop = stop;
    next.tries = sent->tries;
    next.access = access;
    next.app = run.app;
    next.state = &state;
    start_team_job(std::move(next));

    if (registration_failure) co_return std::unexpected(rework_failed(*registration_failure));
    co_return sent->tries;
}

}  // namespace tavlen::app
