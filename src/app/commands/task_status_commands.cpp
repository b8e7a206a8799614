/*
 * Carries out the user's commands on a task's status, and answers whether a workspace has a run
 * and what a task's history is. A command looks the task up and decides from that copy; status
 * changes then go through change_if, which checks the status again under the database lock. While
 * a run owns the task, the command signals it through its cancel token or pause flag and leaves
 * the status to the run. When a change finds the status moved on, pause and cancel look for a run
 * once more, since the queue may have started the task in between. Locks are taken one at a time
 * in short scopes.
 */
#include "app/commands/task_status_commands.hpp"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/events.hpp"
#include "agent/job_registry.hpp"
#include "app/queue/tasks.hpp"
#include "app/team/team_settlement.hpp"
#include "storage/chats.hpp"
#include "storage/team_jobs.hpp"

namespace tavlen::app {
namespace {

using storage::Task;
using storage::TaskStatus;
using storage::TaskStatusChange;
using storage::TextChange;

using Statuses = std::initializer_list<TaskStatus>;

bool one_of(TaskStatus status, Statuses statuses) {
    return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

CommandError refused(std::string message) {
    return command_error(ErrorCode::InvalidInput, std::move(message));
}
// The answer when change_if wrote nothing and no run was found to explain it.
CommandError changed_meanwhile() {
    return refused("the task changed meanwhile; look at it again and retry");
}
CommandError delegated_job() {
    return refused("a delegated job can't be queued again; ask the leader to delegate it again");
}

TaskStatusChange with_note(std::string note) {
    TaskStatusChange change;
    change.note = std::move(note);
    return change;
}

// In these two statuses the run writes the task's next status, so pausing only signals it and
// deleting is refused.
bool owned_by_its_run(TaskStatus status) {
    return status == TaskStatus::Running || status == TaskStatus::WaitingForApproval;
}

// Moves the task to `to` when, read again under the database lock, it is still in one of `from`; none
// when it is gone or in another status by then.
std::expected<std::optional<Task>, CommandError> change_if(AppState& state, std::string_view id,
                                                           Statuses from, TaskStatus to,
                                                           const TaskStatusChange& change) {
    // The lock is held from the read through the write, so nothing else using this database handle
    // can change the status between the check and the update.
    auto db = state.db.lock();
    auto now = storage::get_task(db->connection, id);
    if (!now) return std::unexpected(command_error_from(now.error()));
    // An empty result inside a success tells the caller that the status moved on, which it handles
    // differently from a storage error.
    if (!*now || !one_of((*now)->status, from)) return std::optional<Task>{};
    auto changed = storage::update_task_status(db->connection, id, to, change, (*now)->status);
    if (!changed) return std::unexpected(command_error_from(changed.error()));
    return std::move(*changed);
}

// For replies that look the task up again after signalling a run that appeared meanwhile.
CommandResult reply_task(std::expected<Task, CommandError> task) {
    if (!task) return std::unexpected(std::move(task.error()));
    return Json(*task);
}

// A team job's task whose job has passed its waits but has no run yet has nothing in the run registry to
// cancel: its job's own token stops it, and the team's runner settles the job and its task. Whether such
// a job of this task was found and stopped. Takes the team registry's lock and the database lock, never
// both at once.
bool stop_job_before_its_run(AppState& state, const Task& task) {
    // The caller must have checked that the task has a parent session.
    const std::string& chat = *task.parent_session_id;
    // Ids are copied because the job pointers are only good while the registry is locked, and the
    // lock is dropped before the database is asked.
    std::vector<std::string> waiting;
    {
        auto registry = state.job_registry.lock();
        for (const agent::RunningJob* job : agent::open_jobs_of_session(std::as_const(*registry), chat))
            if (std::holds_alternative<agent::JobWaiting>(job->state)) waiting.push_back(job->job_id);
    }
    for (const auto& id : waiting) {
        // The lambda limits the database lock to this one read, so it is free again before the
        // registry is locked below.
        auto job = [&] {
            auto db = state.db.lock();
            return storage::get_team_job(db->connection, id);
        }();
        if (!job || !*job || (*job)->task_id != task.id) continue;
        auto registry = state.job_registry.lock();
        // The job is searched for again by id, since it may have closed while the registry was
        // unlocked. In that case the loop moves on to the next candidate.
        for (const agent::RunningJob* open : agent::open_jobs_of_session(std::as_const(*registry), chat)) {
            if (open->job_id != id) continue;
            open->stop.cancel();
            return true;
        }
    }
    return false;
}

}  // namespace

// Hands out copies of the two handles, so the caller can signal the run after the registry lock is
// released. Runs without a task id are skipped.
std::optional<RunHandles> find_task_run(AppState& state, std::string_view task_id) {
    auto runs = state.running_runs.lock();
    for (const auto& [key, run] : *runs)
        if (run.task_id && *run.task_id == task_id) return RunHandles{run.cancel, run.pause};
    return std::nullopt;
}

// Settles the team jobs of a paused task that is being cancelled or deleted, unless the user has
// continued its chat since the pause. It tests the status of the copy it is given, so callers pass
// the task as read before their own change.
void settle_paused_task_jobs(App& app, AppState& state, const Task& task) {
    if (!task.session_id || task.job_type || task.status != TaskStatus::Paused) return;
    if (is_session_running(state, *task.session_id)) return;
    const bool written_since = [&] {
        auto db = state.db.lock();
        // The fallback when the history cannot be read or has no entry for a pause.
        std::string paused_at = task.updated_at;
        if (auto events = storage::load_task_events(db->connection, task.id)) {
            // Searching from the end finds the latest pause: after pause, resume, pause, only
            // messages later than the second one count.
            const auto last = std::find_if(events->rbegin(), events->rend(), [](const storage::TaskEvent& e) {
                return e.to_status == TaskStatus::Paused;
            });
            if (last != events->rend()) paused_at = last->at;
        }
        auto messages = storage::load_messages(db->connection, *task.session_id);
        if (!messages) return false;
        // Times are compared as text, and a message stamped exactly at the pause does not count as
        // later.
        return std::any_of(messages->begin(), messages->end(), [&](const storage::ChatMessage& m) {
            return m.role == storage::MessageRole::User && m.created_at > paused_at;
        });
    }();
    if (written_since) return;
    if (settle_team_jobs(state, *task.session_id, false)) emit_app_event(app, event::TeamChanged{});
}

CommandResult workspace_busy(App& app, const Args& args) {
    const std::string& workspace_id = args.string("workspaceId");
    // Looks at a snapshot of the runs, so queued tasks do not make a workspace busy, and an
    // unknown id gives false.
    for (const auto& run : running_runs_snapshot(*app.state()))
        if (run.workspace_id == workspace_id) return Json(true);
    return Json(false);
}

CommandResult pause_task(App& app, const Args& args) {
    AppState& state = *app.state();
    auto task = lookup_task(state, args.string("id"));
    if (!task) return std::unexpected(task.error());
    if (owned_by_its_run(task->status)) {
        // The run ends at its next step boundary and writes "paused between steps" itself.
        if (auto run = find_task_run(state, task->id)) run->pause->store(true);
        // The reply still shows the old status, because the run has yet to reach its boundary.
        return Json(*task);
    }
    if (task->status != TaskStatus::Queued)
        return std::unexpected(refused("only queued or running tasks can be paused"));
    auto changed =
        change_if(state, task->id, {TaskStatus::Queued}, TaskStatus::Paused, with_note("paused by the user"));
    if (!changed) return std::unexpected(changed.error());
    if (*changed) {
        // A run the queue already claimed ends at its cancellation check, leaving the paused task alone.
        if (auto run = find_task_run(state, task->id)) run->cancel.cancel();
        return Json(announce_task(app, std::move(**changed)));
    }
    // The task left the queued status after the lookup. If a run has it now, the pause is passed
    // to that run and the reply shows the row as it currently stands.
    if (auto run = find_task_run(state, task->id)) {
        run->pause->store(true);
        return reply_task(lookup_task(state, task->id));
    }
    return std::unexpected(changed_meanwhile());
}

CommandResult resume_task(App& app, const Args& args) {
    AppState& state = *app.state();
    auto task = lookup_task(state, args.string("id"));
    if (!task) return std::unexpected(task.error());
    // Tested before the status, so a paused job gets the message about delegating rather than
    // being queued.
    if (task->job_type) return std::unexpected(delegated_job());
    if (!one_of(task->status, {TaskStatus::Draft, TaskStatus::Paused}))
        return std::unexpected(refused("only paused tasks and drafts can be queued"));
    auto changed = change_if(state, task->id, {TaskStatus::Draft, TaskStatus::Paused}, TaskStatus::Queued,
                             with_note("queued by the user"));
    if (!changed) return std::unexpected(changed.error());
    if (!*changed) return std::unexpected(changed_meanwhile());
    return Json(announce_task(app, std::move(**changed)));
}

CommandResult cancel_task(App& app, const Args& args) {
    AppState& state = *app.state();
    auto task = lookup_task(state, args.string("id"));
    if (!task) return std::unexpected(task.error());
    const TaskStatusChange by_user = with_note("cancelled by the user");
    // The run is looked for before the status is judged, because a task can have one while its row
    // says queued or paused.
    if (auto run = find_task_run(state, task->id)) {
        run->cancel.cancel();
        // A running reply ends as cancelled and writes it; a paused task's run is only a claim that never
        // began, so the command writes the cancellation itself.
        if (task->status != TaskStatus::Paused) return Json(*task);
        auto changed = change_if(state, task->id, {TaskStatus::Paused}, TaskStatus::Cancelled, by_user);
        if (!changed) return std::unexpected(changed.error());
        // The task left the paused status on its own, so the cancel signal already given is
        // enough.
        if (!*changed) return Json(*task);
        // The copy from the lookup still says paused, which this call requires; the changed row
        // would be passed over.
        settle_paused_task_jobs(app, state, *task);
        return Json(announce_task(app, std::move(**changed)));
    }
    if (task->parent_session_id && stop_job_before_its_run(state, *task)) return Json(*task);
    if (storage::is_final(task->status)) return std::unexpected(refused("the task has already finished"));
    auto changed = change_if(state, task->id, {TaskStatus::Draft, TaskStatus::Queued, TaskStatus::Paused},
                             TaskStatus::Cancelled, by_user);
    if (!changed) return std::unexpected(changed.error());
    if (*changed) {
        // Does nothing for a draft or queued task, as only a paused copy gets past its first
        // check.
        settle_paused_task_jobs(app, state, *task);
        return Json(announce_task(app, std::move(**changed)));
    }
    // The queue may have started the task between the first search for a run and the change, so
    // the new run is cancelled instead.
    if (auto run = find_task_run(state, task->id)) {
        run->cancel.cancel();
        return reply_task(lookup_task(state, task->id));
    }
    return std::unexpected(changed_meanwhile());
}

CommandResult retry_task(App& app, const Args& args) {
    AppState& state = *app.state();
    auto task = lookup_task(state, args.string("id"));
    if (!task) return std::unexpected(task.error());
    if (task->job_type) return std::unexpected(delegated_job());
    // The array behind an initializer_list lives as long as the variable it initialises, so one
    // list can serve both the check and the change.
    const Statuses ended = {TaskStatus::Failed, TaskStatus::Cancelled, TaskStatus::Interrupted};
    if (!one_of(task->status, ended))
        return std::unexpected(refused("only failed, cancelled or interrupted tasks can be retried"));
    // The attempt count stays, so a retried task keeps counting towards the automatic retry limit.
    TaskStatusChange retry = with_note("retry requested by the user");
    // Set to none explicitly, so a time left by an earlier automatic retry does not hold the task
    // back.
    retry.next_attempt_at = TextChange::to(std::nullopt);
    auto changed = change_if(state, task->id, ended, TaskStatus::Queued, retry);
    if (!changed) return std::unexpected(changed.error());
    if (!*changed) return std::unexpected(changed_meanwhile());
    return Json(announce_task(app, std::move(**changed)));
}

CommandResult delete_task(App& app, const Args& args) {
    AppState& state = *app.state();
    auto task = lookup_task(state, args.string("id"));
    if (!task) return std::unexpected(task.error());
    // The second test covers a run that has claimed the task while its row still says queued or
    // paused.
    if (owned_by_its_run(task->status) || find_task_run(state, task->id))
        return std::unexpected(command_error(ErrorCode::Busy, "cancel the task before deleting it"));
    // Done before the deletion, because it reads the history and chat of the task.
    settle_paused_task_jobs(app, state, *task);
    // The deletion returns the tasks it paused because they waited on this one. The callback words
    // the note from the deleted task's title.
    auto paused = [&] {
        auto db = state.db.lock();
        return storage::delete_task(db->connection, task->id, [](std::string_view title) {
            return fmt::format(
                "“{}”, which it waited on, was deleted before it completed; resume to run it anyway", title);
        });
    }();
    if (!paused) return std::unexpected(command_error_from(paused.error()));
    // The paused dependants are announced before the deletion itself.
    for (const auto& dependant : *paused)
        emit_app_event(app, event::TaskUpdated{RecordJson{storage::serialize_task(dependant)}});
    emit_app_event(app, event::TaskDeleted{task->id});
    state.queue_wakeup.notify();
    return Json(nullptr);
}

CommandResult task_events(App& app, const Args& args) {
    // The lock covers only the read; the reply is built after it is released.
    auto events = [&] {
        auto db = app.state()->db.lock();
        return storage::load_task_events(db->connection, args.string("id"));
    }();
    if (!events) return std::unexpected(command_error_from(events.error()));
    return Json(*events);
}

}  // namespace tavlen::app
