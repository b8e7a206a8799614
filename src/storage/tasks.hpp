#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

#include "storage/chats.hpp"
#include "storage/enum_text.hpp"
#include "storage/job_type.hpp"
#include "storage/sqlite.hpp"

namespace tavlen::storage {

enum class TaskStatus {
    Draft,
    Queued,
    Running,
    WaitingForApproval,
    Paused,
    Completed,  // the last four are final: finished_at is set exactly for them
    Failed,
    Cancelled,
    Interrupted,
};

template <>
struct EnumNames<TaskStatus> {
    static constexpr std::array<std::string_view, 9> names{
        "draft",     "queued", "running",   "waiting_for_approval", "paused",
        "completed", "failed", "cancelled", "interrupted"};
};

constexpr bool is_final(TaskStatus s) {
    return s >= TaskStatus::Completed;
}

// One queued piece of work, or the queue row of a delegated team job (job_type set).
struct Task {
    std::string id;
    std::string workspace_id;
    std::optional<std::string> session_id;
    std::string title;
    std::string prompt;
    std::optional<std::string> provider_id;
    std::string model_id;
    AccessMode access = AccessMode::Ask;
    ApprovalMode approval = ApprovalMode::Manual;
    std::uint8_t priority = 50;
    std::int64_t position = 0;
    bool pinned = false;
    std::vector<std::string> depends_on;
    TaskStatus status = TaskStatus::Queued;
    std::uint32_t attempt = 0;
    std::optional<std::string> error;
    std::optional<std::string> next_attempt_at;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> started_at;
    std::optional<std::string> finished_at;
    std::optional<std::string> parent_session_id;
    std::optional<JobType> job_type;
    std::optional<std::string> branch;

    bool operator==(const Task&) const = default;
};

// One status change of a task; from_status is none for the event that created it.
struct TaskEvent {
    std::string task_id;
    std::optional<TaskStatus> from_status;
    TaskStatus to_status = TaskStatus::Failed;
    std::optional<std::string> note;
    std::string at;

    bool operator==(const TaskEvent&) const = default;
};

// A nullable text column that a change either keeps or sets (to a text, or to null).
struct TextChange {
    bool set = false;
    std::optional<std::string> value;

    static TextChange keep() { return {}; }
    static TextChange to(std::optional<std::string> v) { return {true, std::move(v)}; }
};

// What a status change does besides the status.
struct TaskStatusChange {
    TextChange error;
    TextChange next_attempt_at;
    std::optional<std::string> note;  // the note of the event written with the change
    bool new_attempt = false;         // attempt + 1 and started_at = now
};

struct NewTask {
    std::string workspace_id;
    std::string title;
    std::string prompt;
    std::string provider_id;
    std::string model_id;
    AccessMode access = AccessMode::Ask;
    ApprovalMode approval = ApprovalMode::Manual;
    std::uint8_t priority = 50;  // stored as at most 100
    std::vector<std::string> depends_on;
    bool draft = false;
    std::optional<std::string> branch;
    // A team job's task: stored running with its first start counted, under the leader's chat.
    struct Delegation {
        std::string parent_session_id;
        JobType job_type = JobType::SummarizeFile;
    };
    std::optional<Delegation> delegated;
};

// Where a task stands in its workspace's order.
struct TaskPlace {
    std::string id;
    std::int64_t position = 0;

    bool operator==(const TaskPlace&) const = default;
};

struct UnfinishedTasks {
    std::vector<Task> tasks;
    std::vector<std::string> unreadable_ids;  // dependencies whose rows could not be read
};

// The *_from_json readers take a record's JSON form back with the strict reader: a missing field or a
// value of the wrong kind is the JSON kind of StoreError, never an exception.
void to_json(Json& j, const Task& t);
StoreResult<Task> task_from_json(const Json& j);
void to_json(Json& j, const TaskEvent& e);
StoreResult<TaskEvent> task_event_from_json(const Json& j);

// The JSON text of a task as the events and command replies carry it.
std::string serialize_task(const Task& t);

inline constexpr std::string_view kTaskColumns =
    "id, workspace_id, session_id, title, prompt, provider_id, model_id, access, priority, position, depends_on, status, attempt, error, next_attempt_at, created_at, updated_at, started_at, finished_at, parent_session_id, job_type, pinned, approval, branch";

// Fails with "unknown access {}", "unknown task status {}", "unknown approval {}",
// "invalid depends_on {}: {}" or "unknown job type {}" (invalid-value kind); priority is clamped to 0..100.
StoreResult<Task> task_from_row(const Row& row);
// Never fails on a stored word: an unknown from_status reads as none, an unknown to_status as failed.
StoreResult<TaskEvent> task_event_from_row(const Row& row);

// Every operation takes the connection from a caller that holds the database lock.

// Appends the task after the greatest position of any workspace, with its first event ('created', or
// 'delegated by the leader' for a team job's task).
StoreResult<Task> insert_task(Connection& c, const NewTask& task);
StoreResult<std::optional<Task>> get_task(Connection& c, std::string_view id);
// Fails with "task {} vanished" when there is no such task.
StoreResult<Task> require_task(Connection& c, std::string_view id);
// Changes the status and writes its event in one transaction. With `expected`, only a task in that
// status changes. None when nothing changed (no task, or another status).
StoreResult<std::optional<Task>> update_task_status(Connection& c, std::string_view id, TaskStatus status,
                                                    const TaskStatusChange& change,
                                                    std::optional<TaskStatus> expected);
// Any current status; fails with "task {} vanished or changed status" when nothing changed.
StoreResult<Task> update_task_status_checked(Connection& c, std::string_view id, TaskStatus status,
                                             const TaskStatusChange& change);
// Starts an attempt of a queued task (clears error and next attempt, unpins); none when not queued.
StoreResult<std::optional<Task>> mark_task_running(Connection& c, std::string_view id,
                                                   const std::optional<std::string>& note);
// Pinning clears the pin of every other task of the workspace; writes no event.
StoreResult<Task> set_task_pinned(Connection& c, std::string_view id, bool pinned);
// Stores the priority as given (the caller cuts it to 0..100) and touches updated_at; writes no event.
// Changes nothing when there is no such task.
StoreResult<void> set_task_priority(Connection& c, std::string_view id, std::uint8_t priority);
// The task of the workspace nearest before (`up`) or after `position`, in any status, team jobs included.
StoreResult<std::optional<TaskPlace>> task_neighbour(Connection& c, std::string_view workspace_id,
                                                     std::int64_t position, bool up);
// Gives the task the neighbour's position and the neighbour the task's, in one transaction; neither
// updated_at changes.
StoreResult<void> exchange_task_positions(Connection& c, const TaskPlace& task, const TaskPlace& neighbour);
// Gives each task its place's position and touches its updated_at, all in one transaction.
StoreResult<void> set_task_positions(Connection& c, const std::vector<TaskPlace>& places);
// Deletes the task with its events (its chat stays), all in one transaction. When the task is not
// completed, every queued task whose depends_on holds it is paused first, with the note
// dependant_note(title); rows whose list cannot be read are passed over. Gives the paused tasks in
// position order; nothing is written when the task is gone.
StoreResult<std::vector<Task>> delete_task(
    Connection& c, std::string_view id,
    const std::function<std::string(std::string_view title)>& dependant_note);
// The chat a task runs in, made when the task first starts.
StoreResult<void> set_task_session(Connection& c, std::string_view id, std::string_view session_id);
StoreResult<void> update_task_model(Connection& c, std::string_view id, std::string_view provider_id,
                                    std::string_view model_id);
// Unfinished tasks, pinned first, then by position, followed by the tasks they depend on that are not
// among them. Unreadable unfinished rows are skipped with a line on standard error.
StoreResult<UnfinishedTasks> load_unfinished_tasks(Connection& c);
// The unfinished tasks plus up to 100 finished non-job tasks per workspace, pinned first, then by position.
StoreResult<std::vector<Task>> load_task_board(Connection& c);
StoreResult<std::vector<TaskEvent>> load_task_events(Connection& c, std::string_view task_id);
// Start-up: running and waiting_for_approval tasks become interrupted, each with an event. Returns how
// many tasks changed.
StoreResult<std::int64_t> interrupt_running_tasks(Connection& c);

}  // namespace tavlen::storage
