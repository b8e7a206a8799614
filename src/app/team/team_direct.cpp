/*
 * Runs team jobs whose worker changes the workspace's files itself, from the decision to allow it
 * to the final report. `start_direct_job` checks the job, the worker, the chat and the workspace
 * in turn, marks the run as changing files, and prepares a shared `DirectRun` with a start
 * snapshot. The worker's tool calls then pass through `run_direct_job`; a write holds the run's
 * `stopped` guard, keeps an action row and sends its events after the guard is released.
 * `close_direct_job` settles the files against the snapshot, stores the final list and builds the
 * texts for the user and the leader.
 */
#include "app/team/team_direct.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/execute.hpp"
#include "agent/job_registry.hpp"
#include "agent/prepare_call.hpp"
#include "agent/tool_paths.hpp"
#include "agent/tool_registry.hpp"
#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/events.hpp"
#include "app/base/run_registry.hpp"
#include "app/base/write_failure.hpp"
#include "app/chat/workspace_lookup.hpp"
#include "app/team/job_run.hpp"
#include "storage/team_jobs.hpp"
#include "storage/workspaces.hpp"

namespace tavlen::app {
namespace {

using agent::FailureCode;
using agent::JobFailure;
using agent::Tool;
using storage::AccessMode;
using storage::ActionStatus;
using storage::ApprovalMode;

// Names the modes that allow rather than those that refuse, so a mode added later is refused until
// it is listed here.
bool direct_approval_allows(ApprovalMode mode) {
    return mode == ApprovalMode::AcceptEdits || mode == ApprovalMode::Auto || mode == ApprovalMode::Bypass;
}

// Asked of the access the run was started with as well as of the chat's access at the moment of a
// write.
bool direct_access_allows(AccessMode mode) {
    return mode == AccessMode::Edit || mode == AccessMode::Agent;
}

// A name that matches no tool arrives as an empty optional, which equals none of these, so it is
// refused like a tool that is not listed.
bool direct_worker_may_use(std::optional<Tool> tool) {
    return tool == Tool::WorkspaceList || tool == Tool::WorkspaceRead || tool == Tool::WorkspaceSearch ||
           tool == Tool::EditFile || tool == Tool::WriteFile;
}

// A reason not to run directly is no error: it is kept on the job's row for the Team page, and a failure
// to store it changes nothing else.
void store_direct_note(AppState& state, std::string_view job_id, std::string_view note) {
    auto db = state.db.lock();
    check_write(storage::set_job_direct_note(db->connection, job_id, note),
                "store why team job {} did not run directly", job_id);
}

// The start that says "not directly, and here is why": no run, but a note for both the row and the
// caller. It differs from an empty `DirectStart`, which gives no reason. The note is stored before
// it is moved into the result.
DirectStart direct_noted(AppState& state, std::string_view job_id, std::string note) {
    store_direct_note(state, job_id, note);
    return DirectStart{nullptr, std::nullopt, std::move(note)};
}

// Without an app there is nobody to tell; the rows are stored either way.
void direct_emit(const DirectRun& run, AppEvent event) {
    if (run.app != nullptr) emit_app_event(*run.app, std::move(event));
}

// The worker's context for one call: the run's, with the claims that other jobs hold in the workspace
// now, each as it stands for the leader's chat.
std::shared_ptr<const agent::ToolContext> direct_call_context(const DirectRun& run) {
    // Works on a copy, because the run's context is shared by all its calls and stays as it was
    // prepared.
    auto context = std::make_shared<agent::ToolContext>(*run.context);
    context->claims.clear();
    run.state->job_registry.with([&](const agent::JobRegistry& registry) {
        const auto claims = registry.claims.find(run.workspace_id);
        if (claims == registry.claims.end()) return;
        // The job's own claims are left out, as they must not stand in the way of its own writes.
        // A workspace without claims has returned above with an empty map.
        for (const auto& [path, holder] : claims->second)
            if (holder != run.job_id)
                context->claims[path] = {holder, agent::job_hold_state(registry, holder, run.session_id)};
    });
    return context;
}

// For errors the worker's model should read and react to. Such a text is passed on as an ordinary
// answer, so the job goes on, unlike with a `JobFailure`.
std::string direct_error_text(const agent::ToolError& error) {
    return fmt::format("Error ({}): {}", error.class_name(), error.display());
}

// The re-check of the chat's Mode at a write: the failure when it no longer allows direct changes.
std::optional<JobFailure> direct_mode_failure(const DirectRun& run) {
    // Stays empty when the read fails or the chat is gone, and both then count as not allowed.
    std::optional<storage::ChatSession> session;
    {
        auto db = run.state->db.lock();
        if (auto read = storage::get_session(db->connection, run.session_id)) session = std::move(*read);
    }
    // The access from the start and the one of now must both allow it: lowering the chat's access
    // takes effect at the next write, and raising it gives a running job nothing more.
    if (session && direct_approval_allows(session->approval) && direct_access_allows(run.access) &&
        direct_access_allows(session->access))
        return std::nullopt;
    return JobFailure{"the chat's Mode no longer allows direct changes", FailureCode::Cancelled, false};
}

// Lists each path in the job's changed_files before the write is tried, one transaction per path.
std::optional<JobFailure> direct_list_paths(storage::Connection& c, std::string_view job_id,
                                            const std::vector<std::string>& paths) {
    // The first path that can't be stored ends the call before any file is touched. Paths listed
    // before it stay on the row, which may therefore name more files than were changed until the
    // job is closed.
    for (const std::string& path : paths)
        if (auto listed = storage::list_job_changed_file(c, job_id, path); !listed)
            return JobFailure{listed.error().text(), FailureCode::Failed, false};
    return std::nullopt;
}

// What a call leaves for the events that follow it. An expected `message` may still hold a tool's
// error text; the unexpected side is for a stop, a changed Mode or a storage failure. `action` and
// `written` stay empty for calls that only read.
struct DirectCallEnd {
    std::expected<std::string, JobFailure> message;
    std::optional<storage::ToolAction> action;
    std::vector<std::string> written;  // normalised paths of a write that succeeded
};

// Works in three steps: list the paths and insert the action row, run the tool, then put the
// outcome on the row. The caller holds the run's `stopped` guard throughout, which also keeps
// `writes` from being counted up by two calls at once.
DirectCallEnd direct_write(DirectRun& run, const agent::ToolContext& context,
                           const agent::PreparedCall& prepared, std::string_view name,
                           std::string_view arguments) {
    AppState& state = *run.state;
    std::vector<std::string> paths;
    if (const auto* change = std::get_if<agent::FileChangeAction>(&prepared.action))
        for (const auto& file : change->changes) paths.push_back(agent::normalize_path_text(file.path));

    std::string action_id;
    {
        // The listing and the insert share one hold of the database, which ends before the tool
        // runs, so file work doesn't keep others from it.
        auto db = state.db.lock();
        auto& c = db->connection;
        if (auto failure = direct_list_paths(c, run.job_id, paths))
            return {std::unexpected(std::move(*failure)), {}, {}};
        // Makes the row's call id distinct within the job: the first write of job "j1" gets
        // "j1:1", the next "j1:2". A number is used up even when the insert fails.
        ++run.writes;
        // Stored as Interrupted before the file is touched. If the app ends during the write, the
        // row already tells the truth; otherwise the update below replaces the status.
        storage::NewToolAction row{run.session_id,
                                   run.message_id,
                                   fmt::format("{}:{}", run.job_id, run.writes),
                                   std::string(name),
                                   prepared.title,
                                   std::string(arguments),
                                   run.provider_id,
                                   run.model_id,
                                   prepared.category,
                                   ActionStatus::Interrupted,
                                   prepared.preview,
                                   run.provenance};
        auto inserted = storage::insert_tool_action(c, row);
        if (!inserted)
            return {std::unexpected(JobFailure{inserted.error().text(), FailureCode::Failed, false}), {}, {}};
        action_id = inserted->id;
    }

    // A stop is looked at before the write, not during it: once begun, the call runs to its end,
    // and a stop can't leave it half done.
    const std::atomic<bool> never_stopped{false};
    auto executed = agent::execute_tool_call(context, prepared, never_stopped);
    // Only a call that succeeded counts as having shown the worker the file.
    if (executed) agent::note_file_seen(*run.files, context.root, name, arguments, executed->result);

    DirectCallEnd end;
    if (executed) end.written = paths;
    // The lambda lets go of the database as soon as the row is updated. A tool error is stored as
    // Failed with its text, and the call itself still ends normally.
    storage::StoreResult<storage::ToolAction> stored = [&] {
        auto db = state.db.lock();
        if (executed)
            return storage::update_action_result(db->connection, action_id, ActionStatus::Done,
                                                 executed->result, std::nullopt);
        return storage::update_action_result(db->connection, action_id, ActionStatus::Failed, std::nullopt,
                                             executed.error().display());
    }();
    // The file may have been written although its row could not be updated. `written` is already
    // set then, so the file events still go out beside the failure.
    if (!stored) {
        end.message = std::unexpected(JobFailure{stored.error().text(), FailureCode::Failed, false});
        return end;
    }
    end.action = std::move(*stored);
    end.message = executed ? std::move(executed->model_result) : direct_error_text(executed.error());
    return end;
}

// Reads run without the guard and may overlap; writes take it first. It is the guard that
// `close_direct_job` hands to `finish_direct_job`, so writes and the end of the job are kept in
// order.
DirectCallEnd direct_call_locked(DirectRun& run, std::string_view name, std::string_view arguments) {
    const std::optional<Tool> tool = agent::tool_from_name(name);
    const bool writes = tool == Tool::EditFile || tool == Tool::WriteFile;
    // Declared outside the branch so that the lock lasts until the function returns, over the
    // tool's run and the update of its row.
    std::optional<core::Guarded<bool>::Lock> held;
    if (writes) {
        held.emplace(run.stopped.lock());
        // Asked only once the lock is held, because the job may have been stopped while this call
        // waited for it. The guarded flag and the stop token are separate signals, and either one
        // ends the call.
        if (**held || run.stop.is_cancelled())
            return {std::unexpected(JobFailure{"stopped", FailureCode::Cancelled, false}), {}, {}};
        if (auto failure = direct_mode_failure(run)) return {std::unexpected(std::move(*failure)), {}, {}};
    }
    // Built after the lock is taken, so a write that had to wait sees the claims of now and not
    // those from before its wait.
    const auto context = direct_call_context(run);
    if (!direct_worker_may_use(tool))
        return {
            fmt::format(
                "Error (not_allowed): workers can only use workspace_list, workspace_read, workspace_search, edit_file and write_file, not {}",
                name),
            {},
            {}};
    // The modes are fixed, whatever the chat has: under Bypass or with Agent access the worker's
    // call is still prepared with Edit and AcceptEdits.
    auto prepared =
        agent::prepare_tool_call(*context, name, arguments, AccessMode::Edit, ApprovalMode::AcceptEdits);
    if (!prepared) return {direct_error_text(prepared.error()), {}, {}};
    if (writes) return direct_write(run, *context, *prepared, name, arguments);

    // A call that only reads leaves no action row and sends no events; only the note of what the
    // worker has seen remains.
    const std::atomic<bool> never_stopped{false};
    auto executed = agent::execute_tool_call(*context, *prepared, never_stopped);
    if (!executed) return {direct_error_text(executed.error()), {}, {}};
    agent::note_file_seen(*run.files, context->root, name, arguments, executed->result);
    return {std::move(executed->model_result), {}, {}};
}

}  // namespace

// Copies what the start needs, so the plan stands on its own while `start_direct_job` is
// suspended, whatever becomes of the `JobRun`.
DirectJobPlan direct_plan(const JobRun& run, std::string run_key) {
    DirectJobPlan plan;
    plan.job_id = run.job_id;
    plan.session_id = run.session_id;
    plan.workspace_id = run.workspace_id;
    plan.run_key = std::move(run_key);
    plan.tries = run.tries;
    plan.request = run.request;
    plan.worker = {run.worker.provider_id, run.worker.model_id};
    // A code task's worker gets the workspace tools exactly when its model passed the tool test.
    plan.tool_test_passed = run.worker.uses_tools;
    plan.access = run.access;
    plan.stop = run.stop;
    return plan;
}

// Without changed files the diff and the list are left out, not stored empty: a job that only
// answered "done" gives an object with just the notes. The notes are present even when they are
// empty.
std::string direct_result_json(const agent::DirectChanges& changes, std::string_view notes) {
    Json result = Json::object();
    if (!changes.files.empty()) {
        result["diff"] = changes.diff;
        result["files"] = changes.files;
    }
    result["notes"] = std::string(notes);
    return dump_text(result);
}

// Counts the final list, so a file brought back to its start text is not in the number.
std::string direct_summary(std::size_t files) {
    if (files == 0) return "changed nothing";
    if (files == 1) return "changed 1 file directly";
    return fmt::format("changed {} files directly", files);
}

namespace {

// Whether the worker may edit directly at all, its team's profiles, and why this job may not: the
// worker's tool test or the chat's Mode.
struct DirectPermission {
    // Kept apart from `reason`, because a worker not set up for direct edits needs no explanation,
    // while one that is set up and still may not gets a note.
    bool direct_edits = false;
    std::vector<storage::ModelProfile> profiles;
    std::optional<std::string> reason;
};

// Whatever can't be read counts against the job: without the team's config `direct_edits` stays
// false, and without the chat the approval stays Manual, which gives a reason.
DirectPermission direct_permission(AppState& state, const DirectJobPlan& plan) {
    DirectPermission permission;
    ApprovalMode approval = ApprovalMode::Manual;
    {
        auto db = state.db.lock();
        if (auto config = storage::load_team_config(db->connection))
            permission.profiles = std::move(config->profiles);
        // Provider and model must both match, since the same model may be offered by two
        // providers; the first match decides.
        for (const auto& profile : permission.profiles)
            if (profile.provider_id == plan.worker.provider_id && profile.model_id == plan.worker.model_id) {
                permission.direct_edits = profile.direct_edits;
                break;
            }
        if (auto session = storage::get_session(db->connection, plan.session_id); session && *session)
            approval = (*session)->approval;
    }
    // Only the first reason that applies is kept. A chat in Plan gets the text about access even
    // when its access is Edit, while Manual with Edit gets the one about approval.
    if (!plan.tool_test_passed)
        permission.reason = "the worker has not passed the tool test";
    else if (approval == ApprovalMode::Plan || !direct_access_allows(plan.access))
        permission.reason = "this chat's access mode does not allow changing files";
    else if (!direct_approval_allows(approval))
        permission.reason = "file changes in this chat need the user's approval, or are off";
    return permission;
}

// Why the workspace cannot take the job directly: Git is off, its folder cannot be found, or Git could
// not restore the job's files; none when it can.
core::Task<std::optional<std::string>> workspace_refusal(AppState& state, const DirectJobPlan& plan) {
    // Stays false when the workspace can't be read or is gone, which then reads as Git being off.
    bool git_on = false;
    {
        auto db = state.db.lock();
        if (auto workspace = storage::get_workspace(db->connection, plan.workspace_id);
            workspace && *workspace)
            git_on = (*workspace)->git_enabled;
    }
    if (!git_on) co_return "Git is off for this workspace";
    auto root = load_workspace(state, plan.workspace_id);
    if (!root) co_return root.error().message;

    // Takes copies, so the work on the other thread depends neither on the state nor on the plan.
    auto restore_check = [root = *root, owned = plan.request.owned_files] {
        return agent::git_can_restore(root, owned);
    };
    const std::expected<bool, git::GitError> restorable =
        co_await core::run_blocking_left("checking that git can restore a direct job's files", std::move(restore_check));
    // A check that fails counts as a no: the job may only go on when Git has answered that it can
    // restore the files.
    if (!restorable || !*restorable)
        co_return "some of its files have uncommitted changes, so Git couldn't restore them";
    co_return std::nullopt;
}

// The direct run, prepared once the workspace is marked: the leader's call it reports to, the start
// snapshot of its files and its worker's tool context. Why not, as the job's note.
core::Task<std::expected<std::shared_ptr<DirectRun>, std::string>> prepare_direct_run(
    AppState& state, App* app, const DirectJobPlan& plan,
    const std::vector<storage::ModelProfile>& profiles) {
    // The job's id is also the id of the leader's stored call. The message of that call is needed
    // because each write's action row is attached to it.
    std::optional<std::string> message_id;
    {
        auto db = state.db.lock();
        if (auto action = storage::get_tool_action(db->connection, plan.job_id);
            action && *action && !(*action)->message_id.empty())
            message_id = (*action)->message_id;
    }
    if (!message_id) co_return std::unexpected("its team_delegate call is gone");

    // Loaded again rather than passed on, as time has gone by since the earlier look while Git was
    // being asked.
    auto root = load_workspace(state, plan.workspace_id);
    if (!root) co_return std::unexpected(root.error().message);
    // Covers the files the job owns and the inputs it was given. It has to run after the workspace
    // is marked, so that the start texts are not taken while another marked run is changing them.
    auto snapshot_work = [root = *root, owned = plan.request.owned_files, inputs = plan.request.inputs] {
        return agent::snapshot_direct_files(root, owned, inputs);
    };
    std::expected<agent::DirectSnapshot, std::string> snapshot =
        co_await core::run_blocking_left("taking a direct job's snapshot", std::move(snapshot_work));
    if (!snapshot)
        co_return std::unexpected(fmt::format("its files can't be changed directly: {}", snapshot.error()));

    // The part of the context that holds for the whole run. Claims are left out here, since they
    // change and are filled in for each call.
    auto context = std::make_shared<agent::ToolContext>();
    context->root = *root;
    context->skills_dir = state.data_dir / "skills";
    // A worker's calls are never shown to the user before they run: nothing outside the project.
    context->confine_commands = true;
    context->sandbox = state.command_sandbox;
    context->outside_reads = false;
    // Holds by now: a workspace with Git off has been turned away before this point.
    context->git_enabled = true;
    // Copied before the snapshot's parts are moved into the run further down; the other way round
    // it would find them gone.
    context->worker_scope = snapshot->files;

    // Keeps plain pointers to the state and the app, so the state, and the app where there is one,
    // must outlive the run.
    auto run = std::make_shared<DirectRun>();
    run->state = &state;
    run->app = app;
    run->job_id = plan.job_id;
    run->session_id = plan.session_id;
    run->workspace_id = plan.workspace_id;
    run->message_id = std::move(*message_id);
    run->provider_id = plan.worker.provider_id;
    run->model_id = plan.worker.model_id;
    run->worker_name = agent::worker_display_name(profiles, plan.worker);
    // Goes onto the action row of each write, so a change can be traced to the job, its type and
    // its worker.
    run->provenance = {plan.job_id, plan.request.job_type, plan.worker.provider_id, plan.worker.model_id};
    run->start = std::move(snapshot->start);
    run->files = std::move(snapshot->files);
    run->context = std::move(context);
    run->stop = plan.stop;
    run->access = plan.access;
    co_return run;
}

// The job's row and its board entry flagged direct; the storage text when the row could not be.
std::optional<std::string> flag_job_direct(AppState& state, const std::string& job_id) {
    {
        auto db = state.db.lock();
        if (auto marked = storage::mark_job_direct(db->connection, job_id); !marked)
            return marked.error().text();
    }
    state.job_registry.with([&](agent::JobRegistry& registry) {
        for (auto& job : registry.jobs)
            if (job.job_id == job_id) job.direct = true;
    });
    return std::nullopt;
}

}  // namespace

// The checks that only read settings come before the ones that ask Git, and the mark on the
// workspace comes before the snapshot. There are three ways out: an empty start, a start with just
// a note, and one with a run and its first messages.
core::Task<DirectStart> start_direct_job(AppState& state, App* app, DirectJobPlan plan) {
    // A second try, or a job of another type, gets the empty start: nothing is noted, as running
    // directly was not open to it.
    if (plan.tries != 1 || plan.request.job_type != storage::JobType::CodeTask) co_return DirectStart{};

    DirectPermission permission = direct_permission(state, plan);
    // Asked before the reason, or workers that aren't set up for direct edits would collect notes
    // on every code task.
    if (!permission.direct_edits) co_return DirectStart{};
    if (permission.reason) co_return direct_noted(state, plan.job_id, std::move(*permission.reason));
    std::optional<std::string> refused = co_await workspace_refusal(state, plan);
    if (refused) co_return direct_noted(state, plan.job_id, std::move(*refused));

    // The claim on the workspace itself: it is refused while another run holds it, and on success
    // it stays set beyond this function's return.
    if (!mark_run_changing_files(state, plan.run_key, plan.session_id))
        co_return direct_noted(state, plan.job_id, "another run is changing this workspace");
    // From here on the mark is set: every way out that does not run directly takes it off again.
    auto unmarked = [&](std::string note) {
        clear_run_changing_files(state, plan.run_key);
        return direct_noted(state, plan.job_id, std::move(note));
    };
    auto run = co_await prepare_direct_run(state, app, plan, permission.profiles);
    if (!run) co_return unmarked(std::move(run.error()));
    // Flagged last, when nothing after it can refuse, so a start that fails on the snapshot
    // doesn't leave a job flagged as direct.
    if (auto failed = flag_job_direct(state, plan.job_id))
        co_return unmarked(fmt::format("it could not be marked as changing files directly: {}", *failed));
    agent::WorkerMessages messages{agent::direct_system_text(), agent::worker_user_message(plan.request)};
    co_return DirectStart{std::move(*run), std::move(messages), std::nullopt};
}

// One tool call from start to end, on the calling thread. The result is the text for the worker's
// model or the failure that ended the call. A write whose tool failed sends just the action's
// event; a successful one also reports the files and Git.
std::expected<std::string, JobFailure> run_direct_call(DirectRun& run, std::string_view name,
                                                       std::string_view arguments) {
    DirectCallEnd end = direct_call_locked(run, name, arguments);
    // The run's lock is let go: the events follow, in this order.
    if (end.action)
        direct_emit(run, event::ToolActionUpdated{RecordJson{storage::serialize_tool_action(*end.action)}});
    if (!end.written.empty()) {
        direct_emit(run, event::FilesChanged{run.workspace_id, end.written});
        direct_emit(run, event::GitChanged{run.workspace_id});
    }
    return std::move(end.message);
}

// Takes its arguments by value, and the work shares ownership of the run, so both last until the
// call has ended on the other thread.
core::Task<std::expected<std::string, JobFailure>> run_direct_job(std::shared_ptr<DirectRun> run,
                                                                  std::string name, std::string arguments) {
    auto call = [run, name = std::move(name), arguments = std::move(arguments)] {
        return run_direct_call(*run, name, arguments);
    };
    // A direct call reaches the state (its action rows): the quit waits for it.
    co_return co_await core::run_blocking_within(kDatabaseWorkBound, "a direct job's tool call", std::move(call));
}

// Settles the files first, since the stored list, the summary and the report are all built from
// the changes that this step finds.
core::Task<DirectClose> close_direct_job(std::shared_ptr<DirectRun> run, agent::DirectOutcome outcome,
                                         float elapsed_secs) {
    auto finish_work = [run, outcome = std::move(outcome)] {
        return agent::finish_direct_job(run->stopped, run->context->root, run->start, outcome,
                                        run->worker_name);
    };
    agent::DirectFinish finish = co_await core::run_blocking_left("finishing a direct job's files", std::move(finish_work));
    {
        auto db = run->state->db.lock();
        // The final list replaces the one kept while the worker wrote: a file brought back to its start
        // text is no change. A failure to store it leaves that list, which still names every file touched.
        check_write(storage::set_job_changed_files(db->connection, run->job_id, finish.changes.files),
                    "store the changed files of team job {}", run->job_id);
    }
    DirectClose out;
    // The stored result keeps the worker's notes even after a failure, while the leader's report
    // below leaves them out then and gives the failure's text instead.
    out.result = direct_result_json(finish.changes, finish.notes.value_or(""));
    out.summary = direct_summary(finish.changes.files.size());
    // Copied here because the failure itself is moved into the result at the end.
    const std::optional<std::string> failure_text =
        finish.failure ? std::optional<std::string>(finish.failure->message) : std::nullopt;
    out.leader_text =
        agent::direct_job_report(run->job_id, run->worker_name, elapsed_secs,
                                 finish.failure ? std::nullopt : finish.notes, finish.changes, failure_text);
    out.failure = std::move(finish.failure);
    co_return out;
}

}  // namespace tavlen::app
