#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/queue/task_run.hpp"
#include "core/runtime.hpp"
#include "storage/tasks.hpp"

namespace tavlen::app {

class App;
struct RunContext;

// Whether a queued task may start now, and what holds it back when not.
struct TaskReadiness {
    enum class Kind {
        Ready,
        Waiting,  // ids: its unfinished dependencies, in depends_on order
        Blocked,  // ids: the one dependency that failed, was cancelled or was interrupted
        Later,    // its next attempt is not due yet
        NoModel,  // it names no model server and no team leader is set
    };
    Kind kind = Kind::Ready;
    std::vector<std::string> ids;

    bool operator==(const TaskReadiness&) const = default;
};

// One pass's tasks by id.
using TasksById = std::unordered_map<std::string_view, const storage::Task*>;

// Dependencies first (a missing one counts as done), then the next attempt against `now` (time text; one
// equal to it is due). `leader_provider` is the team leader's server when a leader is set. Changes nothing.
TaskReadiness task_readiness(const storage::Task& task, const TasksById& tasks, std::string_view now,
                             const std::optional<std::string>& leader_provider);

// Hands a task whose run slot is claimed to its run; the program spawns run_task.
using TaskLauncher = std::function<void(App& app, storage::Task task, std::unique_ptr<RunContext> reply)>;

// What a pass works with besides the state; tests set their own.
struct QueueSeams {
    WallClock clock;      // default: the system clock
    TaskLauncher launch;  // default: run_task on the runtime
};

// One pass of the worker: reads the unfinished tasks, the settings and the team leader, fails the queued
// tasks that have no model server left, and starts the ready ones that the running limits allow (at most
// one per workspace, none where anything runs), each in a chat of its own. Load failures write one line
// on standard error per distinct failure. Takes the database and registry locks one at a time.
void queue_pass(App& app, const QueueSeams& seams = {});

// The task queue's endless loop, started once by the set-up step on the runtime's background work
// after AppState is registered: a pass, then a wait for AppState's queue_wakeup or 5 seconds. Ends when
// the runtime shuts down.
core::Task<void> queue_worker(App& app);

}  // namespace tavlen::app
