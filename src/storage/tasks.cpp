/*
 * Stores tasks and their status history, and converts both between records, JSON and table rows.
 * Single status changes go through update_task_status, which writes the task row and its event in
 * one transaction; creation and the bulk interruption write their own events the same way. A
 * transaction left without commit rolls back, so each early error return undoes the writes made
 * since it began, and one opened inside another joins it. The board is built from the unfinished
 * tasks, the tasks they wait on and recent finished ones.
 */
#include "storage/tasks.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "storage/query.hpp"
#include "storage/record_json.hpp"
#include "storage/stored_json.hpp"
#include "storage/transaction.hpp"

namespace tavlen::storage {

// ---- JSON ----

void to_json(Json& j, const Task& t) {
    // These keys match the field list in read_task one for one; a field added here has to be added
    // there too, or it is lost when the JSON is read back.
    j = Json::object();
    j["id"] = t.id;
    j["workspace_id"] = t.workspace_id;
    j["session_id"] = nullable(t.session_id);
    j["title"] = t.title;
    j["prompt"] = t.prompt;
    j["provider_id"] = nullable(t.provider_id);
    j["model_id"] = t.model_id;
    j["access"] = t.access;
    j["approval"] = t.approval;
    j["priority"] = t.priority;
    j["position"] = t.position;
    j["pinned"] = t.pinned;
    j["depends_on"] = t.depends_on;
    j["status"] = t.status;
    j["attempt"] = t.attempt;
    j["error"] = nullable(t.error);
    j["next_attempt_at"] = nullable(t.next_attempt_at);
    j["created_at"] = t.created_at;
    j["updated_at"] = t.updated_at;
    j["started_at"] = nullable(t.started_at);
    j["finished_at"] = nullable(t.finished_at);
    j["parent_session_id"] = nullable(t.parent_session_id);
    j["job_type"] = nullable(t.job_type);
    j["branch"] = nullable(t.branch);
}

namespace {

cj::ReadResult<Task> read_task(const cj::Value& v) {
    Task t;
    return read_into(v, t, {cj::field("id", t.id),
                            cj::field("workspace_id", t.workspace_id),
                            cj::field("session_id", t.session_id),
                            cj::field("title", t.title),
                            cj::field("prompt", t.prompt),
                            cj::field("provider_id", t.provider_id),
                            cj::field("model_id", t.model_id),
                            cj::field("access", t.access),
                            cj::field("approval", t.approval),
                            cj::field("priority", t.priority),
                            cj::field("position", t.position),
                            cj::field("pinned", t.pinned),
                            cj::field("depends_on", t.depends_on),
                            cj::field("status", t.status),
                            cj::field("attempt", t.attempt),
                            cj::field("error", t.error),
                            cj::field("next_attempt_at", t.next_attempt_at),
                            cj::field("created_at", t.created_at),
                            cj::field("updated_at", t.updated_at),
                            cj::field("started_at", t.started_at),
                            cj::field("finished_at", t.finished_at),
                            cj::field("parent_session_id", t.parent_session_id),
                            cj::field("job_type", t.job_type),
                            cj::field("branch", t.branch)});
}

}  // namespace

StoreResult<Task> task_from_json(const Json& j) {
    return record_from_json<Task>(j, read_task);
}

void to_json(Json& j, const TaskEvent& e) {
    j = Json::object();
    j["task_id"] = e.task_id;
    j["from_status"] = nullable(e.from_status);
    j["to_status"] = e.to_status;
    j["note"] = nullable(e.note);
    j["at"] = e.at;
}

namespace {

cj::ReadResult<TaskEvent> read_task_event(const cj::Value& v) {
    TaskEvent e;
    return read_into(v, e, {cj::field("task_id", e.task_id),
                            cj::field("from_status", e.from_status),
                            cj::field("to_status", e.to_status),
                            cj::field("note", e.note),
                            cj::field("at", e.at)});
}

}  // namespace

StoreResult<TaskEvent> task_event_from_json(const Json& j) {
    return record_from_json<TaskEvent>(j, read_task_event);
}

std::string serialize_task(const Task& t) {
    return dump_text(Json(t));
}

// ---- rows ----

StoreResult<Task> task_from_row(const Row& row) {
    // The column numbers follow the order of kTaskColumns, so the two must change together. Later
    // columns sit at the end: pinned, approval and branch are 21 to 23, away from the fields they
    // belong with. The reader keeps a failed read for the single error check below, so no value is
    // interpreted before that check.
    ColumnReader r(row);
    Task t;
    t.id = r.text(0);
    t.workspace_id = r.text(1);
    t.session_id = r.opt_text(2);
    t.title = r.text(3);
    t.prompt = r.text(4);
    t.provider_id = r.opt_text(5);
    t.model_id = r.text(6);
    const auto access = r.text(7);
    const auto priority = r.i64(8);
    t.position = r.i64(9);
    const auto depends_on = r.text(10);
    const auto status = r.text(11);
    t.attempt = r.u32(12);
    t.error = r.opt_text(13);
    t.next_attempt_at = r.opt_text(14);
    t.created_at = r.text(15);
    t.updated_at = r.text(16);
    t.started_at = r.opt_text(17);
    t.finished_at = r.opt_text(18);
    t.parent_session_id = r.opt_text(19);
    const auto job_type = r.opt_text(20);
    t.pinned = r.flag(21);
    const auto approval = r.text(22);
    t.branch = r.opt_text(23);
    if (auto e = r.error()) return std::unexpected(*e);

    // A word that cannot be read fails the whole row instead of falling back to a default, so a
    // task never gets an access mode, status or approval mode that was not stored.
    auto a = stored_word<AccessMode>(access, "access");
    if (!a) return std::unexpected(a.error());
    auto s = stored_word<TaskStatus>(status, "task status");
    if (!s) return std::unexpected(s.error());
    auto ap = stored_word<ApprovalMode>(approval, "approval");
    if (!ap) return std::unexpected(ap.error());
    auto deps = read_string_list(depends_on);
    // The Invalid kind matters: load_unfinished_tasks goes on past a dependency that fails with
    // it, but gives up on other kinds.
    if (!deps)
        return std::unexpected(
            StoreError::invalid(fmt::format("invalid depends_on {}: {}", depends_on, deps.error())));
    if (job_type) {
        auto type = stored_word<JobType>(*job_type, "job type");
        if (!type) return std::unexpected(type.error());
        t.job_type = *type;
    }
    t.access = *a;
    t.status = *s;
    t.approval = *ap;
    t.depends_on = std::move(*deps);
    // Clamped while still 64-bit, because the cast alone would wrap: a stored 300 becomes 100
    // here, where a bare cast would make it 44. A negative value becomes 0.
    t.priority = static_cast<std::uint8_t>(std::clamp<std::int64_t>(priority, 0, 100));
    return t;
}

StoreResult<TaskEvent> task_event_from_row(const Row& row) {
    ColumnReader r(row);
    TaskEvent e;
    e.task_id = r.text(0);
    const auto from = r.opt_text(1);
    const auto to = r.text(2);
    e.note = r.opt_text(3);
    e.at = r.text(4);
    if (auto err = r.error()) return std::unexpected(*err);
    // History is read more leniently than tasks. An unknown earlier status is left empty, just
    // like the NULL of a creation event, and an unknown new status reads as Failed, so one odd
    // word does not make the whole history unreadable.
    if (from) e.from_status = from_text<TaskStatus>(*from);
    e.to_status = from_text<TaskStatus>(to).value_or(TaskStatus::Failed);
    return e;
}

// ---- operations ----

StoreResult<std::optional<Task>> get_task(Connection& c, std::string_view id) {
    // A missing id is an empty optional and a row that exists but cannot be read is an error;
    // load_unfinished_tasks depends on the difference.
    return query_optional<Task>(c, fmt::format("SELECT {} FROM tasks WHERE id = ?1", kTaskColumns),
                                task_from_row, id);
}

StoreResult<Task> require_task(Connection& c, std::string_view id) {
    return require(get_task(c, id), fmt::format("task {} vanished", id));
}

StoreResult<Task> insert_task(Connection& c, const NewTask& task) {
    const auto id = core::new_id();
    const auto now = core::now_text();
    // Encoded before anything is written, so a list that cannot become JSON fails without touching
    // the database.
    auto depends_on = write_string_list(task.depends_on);
    if (!depends_on) return std::unexpected(depends_on.error());
    // Read before the transaction opens; safe because the caller's lock keeps every other writer out.
    auto position = query_optional<std::int64_t>(c, "SELECT COALESCE(MAX(position), 0) + 1 FROM tasks",
                                                 [](const Row& row) { return row.i64(0); });
    if (!position) return std::unexpected(position.error());
    // Delegation wins over the draft flag. A delegated task is already under way when it is
    // stored, so it also gets attempt 1 and a start time below, while the others begin with
    // attempt 0 and no start time.
    const auto status = task.delegated ? TaskStatus::Running
                        : task.draft   ? TaskStatus::Draft
                                       : TaskStatus::Queued;
    const std::optional<std::string_view> parent =
        task.delegated ? std::optional<std::string_view>(task.delegated->parent_session_id) : std::nullopt;
    const std::optional<std::string_view> job_type =
        task.delegated ? std::optional<std::string_view>(to_text(task.delegated->job_type)) : std::nullopt;

    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    // Nineteen columns are filled from seventeen parameters: ?14 is the one timestamp for
    // created_at, updated_at and, when ?13 is 1, started_at. The position is one above the highest
    // in the whole table, not just in this workspace: after 7 comes 8, and an empty table gives 1.
    // Priorities above 100 are stored as 100.
    auto ins = c.execute(
        "INSERT INTO tasks (id, workspace_id, title, prompt, provider_id, model_id, access, approval, priority, "
        "position, depends_on, status, attempt, created_at, updated_at, started_at, parent_session_id, job_type, "
        "branch) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?14, "
        "CASE WHEN ?13 = 1 THEN ?14 END, ?15, ?16, ?17)",
        id, task.workspace_id, task.title, task.prompt, task.provider_id, task.model_id, to_text(task.access),
        to_text(task.approval), static_cast<std::int64_t>(std::min<std::uint8_t>(task.priority, 100)),
        position->value_or(1), *depends_on, to_text(status), task.delegated ? 1 : 0, now, parent, job_type,
        task.branch);
    if (!ins) return std::unexpected(ins.error());
    // The NULL from_status marks the event as the task's creation.
    auto event = c.execute(
        "INSERT INTO task_events (task_id, from_status, to_status, note, at) VALUES (?1, NULL, ?2, ?3, ?4)",
        id, to_text(status), task.delegated ? "delegated by the leader" : "created", now);
    if (!event) return std::unexpected(event.error());
    if (auto cm = tx->commit(); !cm) return std::unexpected(cm.error());
    // Read back instead of being assembled here, so the caller also gets the columns the INSERT
    // leaves to the table, such as pinned.
    return require_task(c, id);
}

StoreResult<std::optional<Task>> update_task_status(Connection& c, std::string_view id, TaskStatus status,
                                                    const TaskStatusChange& change,
                                                    std::optional<TaskStatus> expected) {
    const auto now = core::now_text();
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    // Read inside the transaction so that the from_status written to the event is the status the
    // UPDATE replaces. If there is no such task, the empty return drops the transaction with
    // nothing written.
    auto before = get_task(c, id);
    if (!before) return std::unexpected(before.error());
    if (!*before) return std::optional<Task>{};
    const std::optional<std::string_view> expected_text =
        expected ? std::optional<std::string_view>(to_text(*expected)) : std::nullopt;
    // error and next_attempt_at change only when their set flag is on, and a set flag with no
    // value clears the column. A new attempt adds one and restarts the clock: attempt 2 becomes 3
    // and started_at becomes now. finished_at is written for a final status and cleared for any
    // other, so a retried task loses its old end time. A NULL ?10 switches the status guard off.
    auto changed = c.execute(
        "UPDATE tasks SET status = ?2, updated_at = ?3, "
        "error = CASE WHEN ?4 THEN ?5 ELSE error END, next_attempt_at = CASE WHEN ?6 THEN ?7 ELSE next_attempt_at END, attempt = attempt + ?8, started_at = CASE WHEN ?8 = 1 THEN ?3 ELSE started_at END, finished_at = CASE WHEN ?9 THEN ?3 ELSE NULL END "
        "WHERE id = ?1 AND (?10 IS NULL OR status = ?10)",
        id, to_text(status), now, change.error.set, change.error.value, change.next_attempt_at.set,
        change.next_attempt_at.value, change.new_attempt ? 1 : 0, is_final(status), expected_text);
    if (!changed) return std::unexpected(changed.error());
    // The row was found above, so no change means that its status is not the expected one. The
    // caller gets an empty optional and no event is written.
    if (*changed == 0) return std::optional<Task>{};
    auto event = c.execute(
        "INSERT INTO task_events (task_id, from_status, to_status, note, at) VALUES (?1, ?2, ?3, ?4, ?5)", id,
        to_text((*before)->status), to_text(status), change.note, now);
    if (!event) return std::unexpected(event.error());
    if (auto cm = tx->commit(); !cm) return std::unexpected(cm.error());
    return get_task(c, id);
}

// Passes no expected status, so a task in any status is changed. An empty result, which the plain
// function treats as normal, becomes an error here.
StoreResult<Task> update_task_status_checked(Connection& c, std::string_view id, TaskStatus status,
                                             const TaskStatusChange& change) {
    return require(update_task_status(c, id, status, change, std::nullopt),
                   fmt::format("task {} vanished or changed status", id));
}

StoreResult<std::optional<Task>> mark_task_running(Connection& c, std::string_view id,
                                                   const std::optional<std::string>& note) {
    // Clears the error and the retry time left by an earlier attempt and counts a new one.
    const TaskStatusChange start{TextChange::to(std::nullopt), TextChange::to(std::nullopt), note, true};
    // Only a queued task can start: of two calls for the same task, the second finds it Running
    // and gets an empty result, so the attempt is counted once.
    auto started = update_task_status(c, id, TaskStatus::Running, start, TaskStatus::Queued);
    if (!started || !*started || !(*started)->pinned) return started;
    // A task gives up its pin when it starts; this is no status change, so no event and no updated_at.
    if (auto r = c.execute("UPDATE tasks SET pinned = 0 WHERE id = ?1", id); !r)
        return std::unexpected(r.error());
    return get_task(c, id);
}

StoreResult<Task> set_task_pinned(Connection& c, std::string_view id, bool pinned) {
    // Read first for its workspace, since a pin is exclusive within one workspace only.
    auto task = require_task(c, id);
    if (!task) return std::unexpected(task.error());
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    if (pinned) {
        // Unpinning the others and pinning this task share a transaction, so a failure between
        // them cannot leave the workspace without its old pin. The others keep their updated_at,
        // and unpinning a task skips this step.
        auto others = c.execute("UPDATE tasks SET pinned = 0 WHERE workspace_id = ?1 AND id != ?2",
                                task->workspace_id, id);
        if (!others) return std::unexpected(others.error());
    }
    auto set = c.execute("UPDATE tasks SET pinned = ?2, updated_at = ?3 WHERE id = ?1", id, pinned,
                         core::now_text());
    if (!set) return std::unexpected(set.error());
    if (auto cm = tx->commit(); !cm) return std::unexpected(cm.error());
    return require_task(c, id);
}

// The number of changed rows is not examined, so an id without a row is a success that changes
// nothing.
StoreResult<void> set_task_priority(Connection& c, std::string_view id, std::uint8_t priority) {
    auto r = c.execute("UPDATE tasks SET priority = ?2, updated_at = ?3 WHERE id = ?1", id,
                       static_cast<std::int64_t>(priority), core::now_text());
    if (!r) return std::unexpected(r.error());
    return {};
}

StoreResult<std::optional<TaskPlace>> task_neighbour(Connection& c, std::string_view workspace_id,
                                                     std::int64_t position, bool up) {
    // The sort direction makes LIMIT 1 pick the nearest task. With positions 2, 5 and 9, going up
    // from 5 gives 2 and going down gives 9; going up from 2 gives nothing. The strict comparison
    // keeps the task itself out, and tasks of any status count as neighbours.
    const std::string_view sql = up ? "SELECT id, position FROM tasks WHERE workspace_id = ?1 AND position < "
                                      "?2 ORDER BY position DESC LIMIT 1"
                                    : "SELECT id, position FROM tasks WHERE workspace_id = ?1 AND position > "
                                      "?2 ORDER BY position ASC LIMIT 1";
    return query_optional<TaskPlace>(
        c, sql,
        [](const Row& row) -> StoreResult<TaskPlace> {
            ColumnReader r(row);
            TaskPlace place{r.text(0), r.i64(1)};
            if (auto e = r.error()) return std::unexpected(*e);
            return place;
        },
        workspace_id, position);
}

// Each task gets the position passed in for the other: 2 and 5 become 5 and 2. The positions are
// not read again here, so the caller must pass current ones. If the second update fails, the first
// is rolled back and the two do not end up sharing a position.
StoreResult<void> exchange_task_positions(Connection& c, const TaskPlace& task, const TaskPlace& neighbour) {
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    for (const auto& [id, position] :
         {std::pair{task.id, neighbour.position}, std::pair{neighbour.id, task.position}})
        if (auto r = c.execute("UPDATE tasks SET position = ?2 WHERE id = ?1", id, position); !r)
            return std::unexpected(r.error());
    return tx->commit();
}

// All places are stored or none are, with one timestamp for the whole move. Positions are taken as
// given, without a check for duplicates.
StoreResult<void> set_task_positions(Connection& c, const std::vector<TaskPlace>& places) {
    const auto now = core::now_text();
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    for (const auto& place : places)
        if (auto r = c.execute("UPDATE tasks SET position = ?2, updated_at = ?3 WHERE id = ?1", place.id,
                               place.position, now);
            !r)
            return std::unexpected(r.error());
    return tx->commit();
}

StoreResult<std::vector<Task>> delete_task(
    Connection& c, std::string_view id,
    const std::function<std::string(std::string_view title)>& dependant_note) {
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    auto task = get_task(c, id);
    if (!task) return std::unexpected(task.error());
    std::vector<Task> paused;
    // Deleting a task that is already gone succeeds with an empty list.
    if (!*task) return paused;
    // A completed task no longer holds anyone up, so its dependants stay queued. For any other
    // status the wait could not end once the row is gone, so they are paused.
    if ((*task)->status != TaskStatus::Completed) {
        // The queued tasks that wait on this one, in the order of the board.
        auto waiting = query_all<std::optional<std::string>>(
            c, "SELECT id, depends_on FROM tasks WHERE status = 'queued' ORDER BY position, rowid",
            [&](const Row& row) -> StoreResult<std::optional<std::string>> {
                ColumnReader r(row);
                auto dependant = r.text(0);
                const auto depends_on = r.text(1);
                if (auto e = r.error()) return std::unexpected(*e);
                auto ids = read_string_list(depends_on);
                // A dependant whose list cannot be parsed is passed over like one that does not
                // name this task: it stays queued and does not block the deletion.
                if (!ids || std::find(ids->begin(), ids->end(), id) == ids->end()) return std::nullopt;
                return dependant;
            });
        if (!waiting) return std::unexpected(waiting.error());
        TaskStatusChange change;
        change.note = dependant_note((*task)->title);
        for (const auto& dependant : *waiting) {
            if (!dependant) continue;
            // This opens a transaction inside the current one, so the pauses and their events are
            // undone if a later pause or the deletion fails. The expected status makes a task that
            // is no longer queued come back empty, and it is then left out of the result.
            auto changed = update_task_status(c, *dependant, TaskStatus::Paused, change, TaskStatus::Queued);
            if (!changed) return std::unexpected(changed.error());
            if (*changed) paused.push_back(std::move(**changed));
        }
    }
    if (auto r = c.execute("DELETE FROM tasks WHERE id = ?1", id); !r) return std::unexpected(r.error());
    if (auto cm = tx->commit(); !cm) return std::unexpected(cm.error());
    return paused;
}

StoreResult<void> set_task_session(Connection& c, std::string_view id, std::string_view session_id) {
    auto r = c.execute("UPDATE tasks SET session_id = ?2, updated_at = ?3 WHERE id = ?1", id, session_id,
                       core::now_text());
    if (!r) return std::unexpected(r.error());
    return {};
}

StoreResult<void> update_task_model(Connection& c, std::string_view id, std::string_view provider_id,
                                    std::string_view model_id) {
    auto r = c.execute("UPDATE tasks SET provider_id = ?2, model_id = ?3, updated_at = ?4 WHERE id = ?1", id,
                       provider_id, model_id, core::now_text());
    if (!r) return std::unexpected(r.error());
    return {};
}

StoreResult<UnfinishedTasks> load_unfinished_tasks(Connection& c) {
    // A row that cannot be read is skipped, so one damaged task does not stop the others from
    // loading.
    auto unfinished = query_skipping<Task>(
        c, "task",
        fmt::format(
            "SELECT {} FROM tasks WHERE status NOT IN ('completed', 'failed', 'cancelled', 'interrupted') "
            "ORDER BY pinned DESC, position ASC",
            kTaskColumns),
        task_from_row);
    if (!unfinished) return std::unexpected(unfinished.error());
    UnfinishedTasks out{std::move(*unfinished), {}};
    std::unordered_set<std::string> seen;
    for (const auto& t : out.tasks) seen.insert(t.id);
    // Walk by index: appended dependencies are not walked themselves (they are finished or unreadable).
    const std::size_t walked = out.tasks.size();
    for (std::size_t i = 0; i < walked; ++i) {
        // Copied on purpose: push_back below may move the vector's storage, and a reference into
        // out.tasks[i] would then dangle in the middle of the loop.
        const auto depends_on = out.tasks[i].depends_on;
        for (const auto& dep : depends_on) {
            // Marks the id before looking it up, so a dependency shared by several tasks is
            // fetched, and reported if unreadable, once. If A and B both wait on finished C, C is
            // appended a single time; if B waits on the unfinished A, nothing is appended.
            if (!seen.insert(dep).second) continue;
            auto found = get_task(c, dep);
            if (found) {
                // A dependency that no longer exists goes into neither list.
                if (*found) out.tasks.push_back(std::move(**found));
            } else if (found.error().kind == StoreError::Kind::Invalid) {
                std::fputs(fmt::format("unreadable task row {}, which another task waits on: {}\n", dep,
                                       found.error().detail)
                               .c_str(),
                           stderr);
                out.unreadable_ids.push_back(dep);
            } else {
                // Other errors concern the database and not this one row, so the whole load fails.
                return std::unexpected(found.error());
            }
        }
    }
    return out;
}

StoreResult<std::vector<Task>> load_task_board(Connection& c) {
    auto unfinished = load_unfinished_tasks(c);
    if (!unfinished) return std::unexpected(unfinished.error());
    std::vector<Task> board = std::move(unfinished->tasks);
    // The unfinished list may already hold finished tasks that others wait on. The queries below
    // can return them again, and this set keeps them from appearing twice.
    std::unordered_set<std::string> seen;
    for (const auto& t : board) seen.insert(t.id);

    auto workspaces = query_all<std::string>(
        c, "SELECT id FROM workspaces w WHERE EXISTS (SELECT 1 FROM tasks WHERE workspace_id = w.id)",
        [](const Row& row) { return row.text(0); });
    if (!workspaces) return std::unexpected(workspaces.error());
    // Finished delegated jobs are left out by the job_type condition, though unfinished ones are
    // on the board. The limit applies to each workspace separately, so a busy workspace cannot
    // push out the finished tasks of another. An older task still appears if an unfinished one
    // waits on it.
    const auto finished_sql = fmt::format(
        "SELECT {} FROM tasks WHERE workspace_id = ?1 AND job_type IS NULL "
        "AND status IN ('completed', 'failed', 'cancelled', 'interrupted') "
        "ORDER BY finished_at DESC, position DESC LIMIT ?2",
        kTaskColumns);
    for (const auto& workspace : *workspaces) {
        auto finished = query_skipping<Task>(c, "task", finished_sql, task_from_row, workspace, 100);
        if (!finished) return std::unexpected(finished.error());
        for (auto& t : *finished)
            if (seen.insert(t.id).second) board.push_back(std::move(t));
    }
    // The board was joined from several queries, so it needs one order overall: a pinned task at
    // position 9 comes before an unpinned one at position 1. Equal positions can occur, and the
    // stable sort leaves those tasks in the order in which they were added.
    std::stable_sort(board.begin(), board.end(), [](const Task& a, const Task& b) {
        if (a.pinned != b.pinned) return a.pinned;
        return a.position < b.position;
    });
    return board;
}

// Sorted by id and not by time, so events with the same timestamp keep a definite order.
StoreResult<std::vector<TaskEvent>> load_task_events(Connection& c, std::string_view task_id) {
    return query_all<TaskEvent>(
        c, "SELECT task_id, from_status, to_status, note, at FROM task_events WHERE task_id = ?1 ORDER BY id",
        task_event_from_row, task_id);
}

StoreResult<std::int64_t> interrupt_running_tasks(Connection& c) {
    const auto now = core::now_text();
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    // The events go first so that their from_status is the status the previous run left.
    auto events = c.execute(
        "INSERT INTO task_events (task_id, from_status, to_status, note, at) "
        "SELECT id, status, 'interrupted', 'Tavlen stopped while this task ran', ?1 FROM tasks "
        "WHERE status IN ('running', 'waiting_for_approval') ORDER BY rowid",
        now);
    if (!events) return std::unexpected(events.error());
    // The condition is the same as in the INSERT above, and both run in one transaction, so each
    // interrupted task gets exactly one event. The result counts this statement's rows alone: two
    // running tasks and one waiting for approval give 3, not 6.
    auto changed = c.execute(
        "UPDATE tasks SET status = 'interrupted', updated_at = ?1, finished_at = ?1, error = CASE WHEN "
        "job_type IS NULL THEN 'Tavlen stopped while this task was running. Check the workspace, then retry.' ELSE 'Tavlen stopped while this job was running. Ask the leader to delegate it again.' END "
        "WHERE status IN ('running', 'waiting_for_approval')",
        now);
    if (!changed) return std::unexpected(changed.error());
    if (auto cm = tx->commit(); !cm) return std::unexpected(cm.error());
    return static_cast<std::int64_t>(*changed);
}

}  // namespace tavlen::storage
