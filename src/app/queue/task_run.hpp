#pragma once

// One run of a queued task, from the queue worker's claim of its run slot to the task's next status: the
// last look for a cancellation, the task's branch, the mark as running, the opening message, the reply and
// what the way it ended makes of the task. Also the small status writers the task commands share.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/chat/reply_loop.hpp"
#include "core/runtime.hpp"
#include "storage/tasks.hpp"

namespace tavlen::app {

class App;
struct RunContext;

// Where a run reads the time of day; tests fix it.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
std::chrono::system_clock::time_point system_now();

// The reply of a task: run_reply in the program. Like run_reply it releases the chat's run slot when the
// reply ends.
using ReplyRunner = std::function<core::Task<RunOutcome>(RunContext& run, std::string message_id)>;

// The time text `seconds` from now by `clock`.
std::string now_plus_seconds(std::uint32_t seconds, const WallClock& clock = system_now);

// Writes the change from whatever status the task has; announces the changed task and wakes the queue
// worker in every case. A task that is gone, and a storage failure, are dropped without a word. Takes the
// database lock; the caller holds none of AppState's locks.
void set_task_status(App& app, std::string_view task_id, storage::TaskStatus status,
                     const storage::TaskStatusChange& change);

// When the run's token is cancelled: releases the run's slot, turns a task that is still queued into
// cancelled ("cancelled by the user"), announces it and wakes the worker, and answers true. A task whose
// status the canceller already wrote keeps it. Otherwise false, with no effect.
bool cancel_task_run(App& app, const RunContext& run, const storage::Task& task);

// Fails a task that is still queued with the error "could not start: {reason}" and the note "could not
// start", announces it, and wakes the worker in every case.
void fail_task_start(App& app, std::string_view task_id, std::string_view reason);

// What a task's branch allows: go on, wait for a later pass, or no start at all (with why).
struct BranchCheckout {
    enum class Kind { Ready, NotNow, Refused };
    Kind kind = Kind::Ready;
    std::string reason;  // Refused only

    bool operator==(const BranchCheckout&) const = default;
};

// Puts the task's workspace on the task's branch when nothing stands in the way. Already on it: ready,
// without a look at the working tree. Another run may be changing files there: not now. Uncommitted
// changes: refused. Otherwise switches, announces git_changed and answers ready. Blocking (git and the
// database); takes the team's and the run registry's locks one after the other, never while git runs.
BranchCheckout checkout_task_branch(App& app, const storage::Task& task, std::string_view session_id);

// The user message a start of the task opens its reply with. `task` as the worker loaded it (attempt and
// error from before the start); `messages` the chat's message count.
std::string task_opening_text(const storage::Task& task, std::size_t messages, bool resumed_from_pause);

// The status a reply's end gives its task, with the change to write; `attempt` counts the task's starts.
struct TaskEnding {
    storage::TaskStatus status = storage::TaskStatus::Completed;
    storage::TaskStatusChange change;
};
TaskEnding task_ending(const RunOutcome& outcome, std::uint32_t attempt, const WallClock& clock = system_now);

// The run the queue worker hands a claimed task to: `task` as the worker loaded it, `reply` the chat's
// reply record (its token and pause flag those of the claimed slot). Releases the slot exactly once,
// itself on every road that ends before the reply starts. `runner` and `clock` default to the program's.
core::Task<void> run_task(App& app, storage::Task task, std::unique_ptr<RunContext> reply,
                          ReplyRunner runner = {}, WallClock clock = {});

}  // namespace tavlen::app
