#pragma once

// The task board and its order: creating tasks, reading the board, and the commands that change a task's
// place, pin or shown priority. Each change announces the tasks it changed, then wakes the queue worker.

#include "app/commands/command_table.hpp"

namespace tavlen::app {

CommandResult create_task(App& app, const Args& args);
CommandResult list_tasks(App& app, const Args& args);
CommandResult set_task_priority(App& app, const Args& args);
CommandResult move_task(App& app, const Args& args);
CommandResult reorder_tasks(App& app, const Args& args);
CommandResult pin_task(App& app, const Args& args);

}  // namespace tavlen::app
