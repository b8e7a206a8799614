// Sending a finished job back to the same worker once, with the leader's feedback.

#include "app/team/team_rework.hpp"

#include <algorithm>
#include <memory>
#include <span>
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
#include "app/team/worker_choice.hpp"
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

// The code "failed" marks a rework that could not be carried through, such as an unreadable row.
// Refusals decided by a rule are built in place with their own code, such as "refused" or
// "files_changed".
ToolRefusal rework_failed(std::string text) {
    return {std::move(text), "failed"};
}

// What the re-read on the blocking pool gives: the fresh request, or why there is none (the chat's
// context could not be built, or the job's inputs could not be read again).
struct ReworkReRead {
    // Exactly one of the two members is set on every return of reread_for_rework, so a caller that
    // finds no refusal may take the inputs without testing them.
    std::optional<agent::ReReadInputs> inputs;
    std::optional<ToolRefusal> refusal;
};

ReworkReRead reread_for_rework(AppState& state, const RunContext& chat, const std::string& arguments,
                               const std::string& previous, storage::AccessMode access,
                               storage::ApprovalMode approval) {
    // Runs on the blocking pool, so it works from the given RunContext copy and returns its
    // refusal as a value, which reread_request turns into the coroutine's result.
    auto context = build_tool_context(state, chat);
    if (!context) return {std::nullopt, rework_failed(context.error())};
    auto reread = agent::reread_job_inputs(*context, arguments, previous, access, approval);
    if (!reread)
        return {std::nullopt,
                rework_failed(fmt::format(
                    "the job's inputs could not be read again ({}); reject it and start a new job",
                    reread.error()))};
    // Changed inputs end the rework even though they could be read, because the second try puts
    // the worker's previous result next to the request as it reads now, and the two have to
    // describe the same files.
    if (reread->changed)
        return {std::nullopt,
                ToolRefusal{"the files changed since the worker read them; reject it and start a new job",
                            "files_changed"}};
    return {std::move(*reread), std::nullopt};
}

}  // namespace

WorkerCandidate rework_candidate(const storage::TeamConfig& team, const storage::ModelRef& worker,
                                 storage::JobType type, std::optional<storage::TrustRecord> trust,
                                 std::optional<std::uint32_t> context_length, bool tool_test_passed) {
    // The fields are filled by position, so this order has to follow WorkerCandidate's
    // declaration. Tool use does not simply copy the test: a FindUsages job uses tools with the
    // test failed, a SummarizeFile job uses none with it passed, and a CodeTask follows it.
    return WorkerCandidate{worker.provider_id,
                           worker.model_id,
                           std::move(trust),
                           context_length,
                           worker_uses_tools(type, tool_test_passed),
                           assigned_to(team.profiles, worker, type)};
}

std::expected<std::vector<std::string>, ToolRefusal> claim_rework_files(agent::JobRegistry& registry,
                                                                        std::string_view session_id,
                                                                        std::string_view workspace_id,
                                                                        std::string_view job_id,
                                                                        std::span<const std::string> owned) {
    // A finished job may still have its entry on the board until its result is taken, so finding
    // the entry is not enough to refuse: its state must also be unfinished. With the state JobDone
    // the claim goes ahead.
    auto entry = std::ranges::find(registry.jobs, job_id, &agent::RunningJob::job_id);
    if (agent::job_is_running(registry, job_id) && entry != registry.jobs.end() &&
        agent::is_unfinished(entry->state))
        return std::unexpected(ToolRefusal{
            fmt::format("job {} is still running; collect it with team_wait first", job_id), "refused"});
    agent::FileClaims& claims = agent::workspace_claims(registry, workspace_id);
    std::vector<std::string> fresh;
    // Collects the paths whose holder is not this job. If J holds calc.py and owns calc.py and
    // calc_test.py, only calc_test.py lands in the list. A path held by another job is put in as
    // well, so that claim_files finds the conflict and names the holder.
    for (const auto& path : owned)
        if (auto held = claims.find(path); held == claims.end() || held->second != job_id)
            fresh.push_back(path);
    // A conflict on one path leaves the free paths of the list unclaimed too, so nothing has to be
    // released on this return.
    if (auto busy = agent::claim_files(claims, job_id, fresh)) {
        // claim_files is given the claims map and not the board, so the holder's state is filled
        // in here, from the registry, before the refusal text is made.
        busy->state = agent::job_hold_state(registry, busy->job, session_id);
        return std::unexpected(files_busy_refusal(*busy));
    }
    // The caller must keep this list and hand it to release_rework_claims if the row cannot go
    // back. Releasing all owned paths instead would also give up those the job held before the
    // rework.
    return fresh;
}

void release_rework_claims(agent::JobRegistry& registry, std::string_view workspace_id,
                           std::string_view job_id, std::span<const std::string> claimed) {
    // The holder is compared again before erasing, so a path that is gone from the map or belongs
    // to another job by now is left alone.
    agent::FileClaims& claims = agent::workspace_claims(registry, workspace_id);
    for (const auto& path : claimed)
        if (auto it = claims.find(path); it != claims.end() && it->second == job_id) claims.erase(it);
}

namespace {

// What the job was delegated with: the leader's team_delegate arguments and the job's Queue task.
struct ReworkSource {
    std::string arguments;
    storage::Task task;
};

std::expected<ReworkSource, ToolRefusal> read_rework_source(AppState& state, const TeamJob& job) {
    std::string arguments;
    std::optional<storage::Task> task;
    {
        auto db = state.db.lock();
        // The job's id is also the id of the tool action that delegated it, which is how the
        // original arguments are found.
        auto action = storage::get_tool_action(db->connection, job.id);
        if (!action) return std::unexpected(rework_failed(action.error().text()));
        // There are two layers to unpack: the outer result tells whether the read worked, the
        // inner optional whether the row exists. Each gets its own refusal.
        if (!*action)
            return std::unexpected(rework_failed(fmt::format("job {}'s team_delegate call is gone", job.id)));
        arguments = (*action)->arguments;
        if (job.task_id) {
            auto read = storage::get_task(db->connection, *job.task_id);
            if (!read) return std::unexpected(rework_failed(read.error().text()));
            task = std::move(*read);
        }
    }
    // Covers both a job that never had a task id and a task id whose row no longer exists.
    if (!task) return std::unexpected(rework_failed(fmt::format("job {}'s Queue task is gone", job.id)));
    return ReworkSource{std::move(arguments), std::move(*task)};
}

// The job's request read again, with the chat's access as the tool-call step reads it now (plan capping
// it at ask).
struct ReworkRequest {
    // The access travels with the request so that the new run works under the same access its
    // inputs were read with, even if the chat's setting changes in between.
    agent::JobRequest request;
    storage::AccessMode access = storage::AccessMode::None;
};

core::Task<std::expected<ReworkRequest, ToolRefusal>> reread_request(RunContext& run, AppState& state,
                                                                     std::string arguments,
                                                                     std::string previous) {
    const auto [approval, access] = current_modes(run, state);
    // The blocking work gets its own small context holding just the chat's ids, shared with the
    // lambda, so it does not touch the caller's RunContext from another thread.
    auto chat = std::make_shared<RunContext>();
    chat->session_id = run.session_id;
    chat->workspace_id = run.workspace_id;
    chat->provider_id = run.provider_id;
    chat->model_id = run.model_id;
    // Everything but the state is captured by value, so the work does not depend on this
    // coroutine's locals while it runs on the pool.
    auto reread_work = [&state, chat, arguments, previous, access, approval] {
        return reread_for_rework(state, *chat, arguments, previous, access, approval);
    };
    // Stays empty in two cases: run_blocking hands nothing back, or it throws. The text in `lost`
    // tells them apart, and the check after the try block turns either into a refusal.
    std::optional<ReworkReRead> reread;
    std::string lost = "the re-read ended without a result";
    try {
        // It reaches the state: the quit waits for it.
        core::OnQuit how = core::OnQuit::finishes_within(kDatabaseWorkBound, "re-reading a job for its rework");
        auto handed = co_await core::run_blocking(std::move(how), std::move(reread_work));
        if (handed) reread = std::move(*handed);
    } catch (const std::exception& e) {
        lost = fmt::format("the re-read stopped with an internal error: {}", e.what());
    }
    if (!reread) co_return std::unexpected(rework_failed(lost));
    if (reread->refusal) co_return std::unexpected(*reread->refusal);
    co_return ReworkRequest{std::move(reread->inputs->request), access};
}

// What the stored team says of the worker now.
struct WorkerStanding {
    // Empty stands for a worker without a record as well as for a record that could not be read.
    // Neither blocks the rework; the level Untrusted does.
    std::optional<storage::TrustRecord> trust;
    bool tool_test_passed = false;
    storage::TeamConfig team;
};

std::expected<WorkerStanding, ToolRefusal> check_rework_worker(AppState& state,
                                                               const storage::ModelRef& worker,
                                                               storage::JobType type) {
    WorkerStanding standing;
    // Kept until the lock is released and the trust level is checked, so an untrusted worker is
    // refused as such even when the team's configuration cannot be read.
    std::optional<std::string> team_error;
    {
        auto db = state.db.lock();
        // Unreadable, these count as no record and no passed tool test.
        auto record = storage::get_trust_record(db->connection, worker, type);
        if (record && *record) standing.trust = std::move(**record);
        auto checks = storage::load_model_checks(db->connection, worker.provider_id);
        if (checks)
            if (auto check = checks->find(worker.model_id); check != checks->end())
                standing.tool_test_passed = check->second.tools_passed;
        auto config = storage::load_team_config(db->connection);
        if (config)
            standing.team = std::move(*config);
        else
            team_error = config.error().text();
    }
    if (standing.trust && standing.trust->level == storage::TrustLevel::Untrusted)
        return std::unexpected(
            ToolRefusal{fmt::format("{} is untrusted for {} now; reject it and do it yourself",
                                    worker.model_id, storage::to_text(type)),
                        "refused"});
    if (team_error) return std::unexpected(rework_failed(*team_error));
    if (auto reason = agent::check_worker_on_team(standing.team, worker, type))
        return std::unexpected(
            ToolRefusal{fmt::format("{}; reject it and do it yourself", *reason), "refused"});
    return standing;
}

// The worker's context length as its server reports it; none when the server does not answer.
core::Task<std::expected<std::optional<std::uint32_t>, ToolRefusal>> worker_context_length(
    const RunContext& run, AppState& state, storage::ModelRef worker) {
    auto probed =
        co_await team_state(state).probes.cached_server_probe(state, worker.provider_id, run.cancel);
    // Tested before the probe's result is used, because an empty result is otherwise taken for a
    // silent server and the rework would go on after the reply was stopped.
    if (run.cancel.is_cancelled()) co_return std::unexpected(ToolRefusal{"stopped", "cancelled"});
    std::optional<std::uint32_t> context_length;
    if (probed) {
        // A server that answers but does not list the model also gives no context length, which is
        // not a refusal.
        auto model = std::ranges::find(*probed, worker.model_id, &providers::ModelInfo::id);
        if (model != probed->end()) context_length = model->context_length;
    }
    co_return context_length;
}

// The job's row running again with its second try. Refused, the files this rework claimed are released
// and the leader reads why, in the words of the review checks where the row says it.
std::expected<TeamJob, ToolRefusal> send_back(AppState& state, std::string_view workspace_id,
                                              const std::string& id, const std::string& feedback,
                                              std::span<const std::string> claimed) {
    // The database lock and the registry lock are taken one after the other in this method, never
    // together: each block closes before the next lock is needed.
    std::optional<StoreError> failure;
    {
        auto db = state.db.lock();
        auto updated = storage::send_job_back(db->connection, id, feedback);
        if (updated) return std::move(*updated);
        failure = std::move(updated.error());
    }
    // The claims go first, before the reason is looked up, so the files are free again whatever
    // the second read gives.
    release_rework_claims(*state.job_registry.lock(), workspace_id, id, claimed);
    // The row is read again because the store's error alone may not tell the leader what state the
    // job is in now. If that read fails or the row permits a rework after all, the store's own
    // text is used.
    std::optional<TeamJob> now;
    {
        auto db = state.db.lock();
        if (auto read = storage::get_team_job(db->connection, id); read && *read) now = std::move(**read);
    }
    if (now)
        if (auto phrase = agent::review_refusal(*now, ReviewDecision::Rework))
            return std::unexpected(ToolRefusal{fmt::format("job {} {}", id, *phrase), "refused"});
    // A Message error counts as a refusal by the store, any other kind as a failed rework.
    if (failure->kind == StoreError::Kind::Message)
        return std::unexpected(ToolRefusal{failure->text(), "refused"});
    return std::unexpected(rework_failed(failure->text()));
}

// Puts the job back on the board, waiting for its worker's server, with the files it owns; why it could
// not be, if so. Its earlier result, not collected again, leaves the board first.
std::optional<std::string> put_back_on_board(AppState& state, const RunContext& run,
                                             std::string_view workspace_id, const TeamJob& job,
                                             std::string_view server, core::CancelToken stop,
                                             std::span<const std::string> owned) {
    // One lock covers both taking the old result off and registering the new entry, so no other
    // holder of the registry can see the board between the two steps.
    auto registry = state.job_registry.lock();
    // Names this one job, so that other finished results of the chat stay on the board for the
    // leader to collect.
    const std::vector<std::string> only{job.id};
    (void)agent::take_finished_results(*registry, run.session_id, only);
    agent::RunningJob entry =
        waiting_job_entry(job.id, run.session_id, std::string(workspace_id), {job.provider_id, job.model_id},
                          std::string(server), std::move(stop), job.job_type);
    auto registered = agent::register_job(*registry, std::move(entry), owned);
    if (std::holds_alternative<agent::AlreadyRegistered>(registered))
        return fmt::format("job {} is already on the board", job.id);
    if (auto* busy = std::get_if<agent::FilesBusy>(&registered)) return busy->text();
    return std::nullopt;
}

// The job's task running again, announced with the team's change; the task as it is now.
storage::Task mark_task_sent_back(const RunContext& run, AppState& state, storage::Task task) {
    {
        auto db = state.db.lock();
        storage::TaskStatusChange change;
        change.note = "sent back to the worker by the leader";
        // If the status change does not succeed, the task keeps the values read at the start of
        // the rework, and those are what is announced and returned.
        if (auto moved = storage::update_task_status_checked(db->connection, task.id,
                                                             storage::TaskStatus::Running, change))
            task = std::move(*moved);
    }
    // The events go out after the database lock is released. A run without an app still changes
    // the task but announces nothing.
    if (run.app != nullptr) {
        emit_app_event(*run.app, event::TaskUpdated{RecordJson{storage::serialize_task(task)}});
        emit_app_event(*run.app, event::TeamChanged{});
    }
    return task;
}

}  // namespace

// The checks that need no change come first: reading the source, reading the inputs again, judging
// the worker and probing its server. Then the state changes in a fixed order: file claims, job
// row, board entry, task, new run. A refusal in the first half therefore leaves claims, row and
// board as they were.
core::Task<ReworkResult> review_job(RunContext& run, AppState& state, TeamJob job, std::string feedback) {
    const std::string id = job.id;
    // A direct job's changes are already in the project, so there is no pending result left to try
    // again.
    if (job.direct)
        co_return std::unexpected(
            ToolRefusal{fmt::format("job {} is already in the project; fix it yourself", id), "refused"});
    // A job without a stored result is reworked with an empty previous text.
    const std::string previous = job.result.value_or("");

    auto source = read_rework_source(state, job);
    if (!source) co_return std::unexpected(std::move(source.error()));
    if (!run.workspace_id) co_return std::unexpected(rework_failed("this chat has no workspace"));
    const std::string workspace_id = *run.workspace_id;

    auto reread = co_await reread_request(run, state, source->arguments, previous);
    if (!reread) co_return std::unexpected(std::move(reread.error()));

    const storage::ModelRef worker{job.provider_id, job.model_id};
    auto standing = check_rework_worker(state, worker, job.job_type);
    if (!standing) co_return std::unexpected(std::move(standing.error()));
    auto context_length = co_await worker_context_length(run, state, worker);
    if (!context_length) co_return std::unexpected(std::move(context_length.error()));

    const WorkerLabel label = worker_label(state, worker);
    // The owned paths come from the request as just read and are normalized, because the claims
    // are looked up by exact path text.
    const std::vector<std::string> owned =
        agent::normalize_owned_paths(agent::job_writable_paths(reread->request));

    // The runner must not own the job while it goes back: a job still waiting or running is refused.
    auto claimed = claim_rework_files(*state.job_registry.lock(), run.session_id, workspace_id, id, owned);
    if (!claimed) co_return std::unexpected(std::move(claimed.error()));
    // There is no co_await between the claim above and start_team_job, so this coroutine cannot be
    // suspended with the files claimed and the run not yet started.
    auto sent = send_back(state, workspace_id, id, feedback, *claimed);
    if (!sent) co_return std::unexpected(std::move(sent.error()));

    // The board entry and the new run are both given this token, a child of the reply's own.
    core::CancelToken stop = run.cancel.child();
    const std::optional<std::string> registration_failure =
        put_back_on_board(state, run, workspace_id, job, label.server, stop, owned);
    storage::Task task = mark_task_sent_back(run, state, std::move(source->task));

    JobRun next;
    next.job_id = id;
    next.session_id = run.session_id;
    next.workspace_id = workspace_id;
    next.worker = rework_candidate(standing->team, worker, job.job_type, std::move(standing->trust),
                                   *context_length, standing->tool_test_passed);
    next.label = label.label;
    // Must stay above the next line, which moves the request away.
    next.messages = agent::build_worker_messages(reread->request, previous, feedback);
    next.request = std::move(reread->request);
    next.task = std::move(task);
    next.stop = stop;
    // The count comes from the updated row, not from the `job` parameter, which still has the
    // values from before the rework.
    next.tries = sent->tries;
    next.access = reread->access;
    next.app = run.app;
    // The run keeps a plain pointer, so the state has to outlive it.
    next.state = &state;
    start_team_job(std::move(next));

    if (registration_failure) co_return std::unexpected(rework_failed(*registration_failure));
    co_return sent->tries;
}

}  // namespace tavlen::app
