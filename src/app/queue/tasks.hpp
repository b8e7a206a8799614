#pragma once

// Creating tasks and telling the rest of the program about them: what the task commands, the queue and
// the GitHub commands share.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/command_error.hpp"
#include "core/json_reader.hpp"
#include "storage/tasks.hpp"

namespace tavlen::app {

class App;
struct AppState;

// What a new task asks for. `priority` is taken as 0 to 255 and stored as at most 100.
struct TaskInput {
    std::string workspace_id;
    std::string title;  // blank: made from the prompt
    std::string prompt;
    std::string provider_id;
    std::string model_id;
    storage::AccessMode access = storage::AccessMode::Ask;
    storage::ApprovalMode approval = storage::ApprovalMode::Manual;
    std::uint8_t priority = 50;
    std::vector<std::string> depends_on;
    bool draft = false;
    std::optional<std::string> branch;  // none when absent or null
};

// Reads a TaskInput from an object with its snake_case keys (others ignored, none twice) or from an array
// of exactly its 11 values in field order, named "struct TaskInput" in the errors.
core::json::ReadResult<TaskInput> read_task_input(const core::json::Value& v);

// Stores a new draft or queued task after the last position of any workspace, with its "created" event,
// then announces it. Refusals, in this order: blank prompt, access none (invalid_input), an unknown
// workspace, an unknown provider (not_found; a team leader's provider and model replace the request's
// first), a dependency that does not exist (invalid_input), and storage failures. A refusal stores and
// emits nothing. Any thread; holds the database lock once, for the reads and the insert.
std::expected<storage::Task, CommandError> add_task(App& app, TaskInput input);

// Emits task_updated with the task, then wakes the queue worker; returns the task. Call with no lock held.
storage::Task announce_task(App& app, storage::Task task);

// The task with this id: not_found "task not found" when there is none, storage when it cannot be read.
// Takes the database lock for the read only.
std::expected<storage::Task, CommandError> lookup_task(AppState& state, std::string_view id);

}  // namespace tavlen::app
