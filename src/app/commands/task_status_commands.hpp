#pragma once

// Steering a task after it was created: pause, resume, cancel, retry, delete, its history, and whether a
// workspace is busy. A command never writes the status of a task its run owns (running or waiting for
// approval): it sets the run's pause flag or cancels its token, and the run writes the outcome. Every
// other change is made only when the task, read again under the database lock, still allows it.

#include <optional>
#include <string_view>

#include "app/commands/command_table.hpp"
#include "app/base/run_registry.hpp"
#include "storage/tasks.hpp"

namespace tavlen::app {

// The handles of the registered run whose task is `task_id` (a task run, or a team job's run, which
// carries its task row's id), or none. Takes the run registry's lock only while it looks.
std::optional<RunHandles> find_task_run(AppState& state, std::string_view task_id);

// When the user gives up on a paused task whose chat is idle, the chat's team jobs are settled (and
// team_changed emitted when that changed anything), unless the user has written in the chat since the
// task paused. Does nothing for a team job's task, a task without a chat, or one not paused as given.
// Failures to read leave the jobs as they are. Call with no lock held.
void settle_paused_task_jobs(App& app, AppState& state, const storage::Task& task);

CommandResult workspace_busy(App& app, const Args& args);
CommandResult pause_task(App& app, const Args& args);
CommandResult resume_task(App& app, const Args& args);
CommandResult cancel_task(App& app, const Args& args);
CommandResult retry_task(App& app, const Args& args);
CommandResult delete_task(App& app, const Args& args);
CommandResult task_events(App& app, const Args& args);

}  // namespace tavlen::app
