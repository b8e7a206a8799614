/*
 * Handles changes to the task board: creating, listing, ranking, moving, reordering and pinning
 * tasks. Where a command here locks the database itself, it does so in an inner scope that ends
 * before anything is announced. Tasks are read again after a change, or returned by the storage
 * call, so replies and events carry stored values and not the request's.
 */
#include "app/commands/task_commands.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/events.hpp"
#include "app/queue/tasks.hpp"

namespace tavlen::app {
namespace {

using storage::Task;
using storage::TaskPlace;

CommandError vanished(std::string_view id) {
    return command_error(ErrorCode::Storage, fmt::format("task {} vanished", id));
}

CommandResult task_reply(const std::expected<Task, CommandError>& task) {
    if (!task) return std::unexpected(task.error());
    return Json(*task);
}

void emit_task(App& app, const Task& task) {
    emit_app_event(app, event::TaskUpdated{RecordJson{storage::serialize_task(task)}});
}

// The lock ends with this function, so the caller holds a snapshot that another command may
// already have outdated.
storage::StoreResult<std::vector<Task>> read_board(AppState& state) {
    auto db = state.db.lock();
    return storage::load_task_board(db->connection);
}

}  // namespace

CommandResult create_task(App& app, const Args& args) {
    return task_reply(add_task(app, args.record<TaskInput>("input")));
}

CommandResult list_tasks(App& app, const Args&) {
    auto board = read_board(*app.state());
    if (!board) return std::unexpected(command_error_from(board.error()));
    return Json(*board);
}

CommandResult set_task_priority(App& app, const Args& args) {
    const std::string& id = args.string("id");
    // The limit is applied to the wide number before the cast. Cast first, 300 would wrap to 44;
    // this way it becomes 100.
    const auto priority = static_cast<std::uint8_t>(std::min<std::uint64_t>(args.number("priority"), 100));
    // The lambda bounds the lock: the guard is released when it returns, before the task is
    // announced below.
    auto changed = [&]() -> std::expected<Task, CommandError> {
        auto db = app.state()->db.lock();
        if (auto set = storage::set_task_priority(db->connection, id, priority); !set)
            return std::unexpected(command_error_from(set.error()));
        // Read back under the same lock, so no other holder of it can change the row between the
        // write and the reply.
        auto task = storage::get_task(db->connection, id);
        if (!task) return std::unexpected(command_error_from(task.error()));
        if (!*task) return std::unexpected(vanished(id));
        return std::move(**task);
    }();
    if (!changed) return std::unexpected(changed.error());
    return Json(announce_task(app, std::move(*changed)));
}

CommandResult move_task(App& app, const Args& args) {
    const std::string& id = args.string("id");
    // The lookup, the search for a neighbour and the exchange share one lock, so the positions
    // read first still hold when they are swapped.
    auto moved = [&]() -> std::expected<Task, CommandError> {
        auto db = app.state()->db.lock();
        auto& c = db->connection;
        auto task = storage::get_task(c, id);
        if (!task) return std::unexpected(command_error_from(task.error()));
        if (!*task) return std::unexpected(vanished(id));
        auto neighbour =
            storage::task_neighbour(c, (*task)->workspace_id, (*task)->position, args.boolean("up"));
        if (!neighbour) return std::unexpected(command_error_from(neighbour.error()));
        // At either end of its workspace nothing moves; the task is announced all the same.
        if (*neighbour) {
            // Only two rows change: tasks at 3 and 5 trade those numbers, and the rest of the
            // board stays put.
            auto exchanged =
                storage::exchange_task_positions(c, TaskPlace{id, (*task)->position}, **neighbour);
            if (!exchanged) return std::unexpected(command_error_from(exchanged.error()));
        }
        // The copy read earlier still has the old position, so the task is fetched again for the
        // reply.
        auto after = storage::require_task(c, id);
        if (!after) return std::unexpected(command_error_from(after.error()));
        return std::move(*after);
    }();
    if (!moved) return std::unexpected(moved.error());
    return Json(announce_task(app, std::move(*moved)));
}

// Deals the positions the listed tasks already hold out again in the requested order. If a, b and
// c are sent in that order and hold 7, 2 and 5, the sorted positions give a 2, b 5 and c 7. Tasks
// left out of the list keep their places, and no new position is made up.
CommandResult reorder_tasks(App& app, const Args& args) {
    AppState& state = *app.state();
    const std::string& workspace_id = args.string("workspaceId");
    auto stored = [&]() -> storage::StoreResult<void> {
        auto db = state.db.lock();
        auto& c = db->connection;
        std::vector<TaskPlace> kept;
        std::unordered_set<std::string> seen;
        // Unknown ids and ids from another workspace are skipped without an error, so a list that
        // is partly stale still applies to the rest.
        for (const auto& id : args.strings("ids")) {
            auto task = storage::get_task(c, id);
            if (!task) return std::unexpected(task.error());
            // An id listed twice keeps its first place: giving it a second would leave two tasks at one
            // position and drop another.
            if (!*task || (*task)->workspace_id != workspace_id || !seen.insert(id).second) continue;
            kept.push_back(TaskPlace{id, (*task)->position});
        }
        std::vector<std::int64_t> positions;
        for (const auto& place : kept) positions.push_back(place.position);
        std::sort(positions.begin(), positions.end());
        for (std::size_t n = 0; n < kept.size(); ++n) kept[n].position = positions[n];
        return storage::set_task_positions(c, kept);
    }();
    if (!stored) return std::unexpected(command_error_from(stored.error()));
    // The new order stands even when the board cannot be read back; then nothing is announced.
    auto board = read_board(state);
    if (!board) return std::unexpected(command_error_from(board.error()));
    // Every task of the workspace is sent, also those whose position did not change.
    for (const auto& task : *board)
        if (task.workspace_id == workspace_id) emit_task(app, task);
    // Notified after the positions are stored, so whoever wakes can read the new order.
    state.queue_wakeup.notify();
    return Json(*board);
}

CommandResult pin_task(App& app, const Args& args) {
    AppState& state = *app.state();
    const bool pinned = args.boolean("pinned");
    auto task = lookup_task(state, args.string("id"));
    if (!task) return std::unexpected(task.error());
    // This comes before the status check and applies to unpinning too.
    if (task->job_type)
        return std::unexpected(
            command_error(ErrorCode::InvalidInput,
                          "a delegated job can't be queued again; ask the leader to delegate it again"));
    // Only pinning needs a queued task; a pin can be taken off in any status.
    if (pinned && task->status != storage::TaskStatus::Queued)
        return std::unexpected(command_error(ErrorCode::InvalidInput, "only a queued task can be pinned"));

    // The other pinned tasks of the workspace are noted before the change, because afterwards
    // their flags may no longer show which ones held a pin.
    auto board = read_board(state);
    if (!board) return std::unexpected(command_error_from(board.error()));
    std::vector<std::string> unpinned;
    for (const auto& other : *board)
        if (other.pinned && other.workspace_id == task->workspace_id && other.id != task->id)
            unpinned.push_back(other.id);

    auto changed = [&] {
        auto db = state.db.lock();
        return storage::set_task_pinned(db->connection, task->id, pinned);
    }();
    if (!changed) return std::unexpected(command_error_from(changed.error()));
    // Each noted task is read again under its own short lock, since the snapshot holds its old
    // state. One that is gone or can't be read is skipped, and the stored pin stands.
    for (const auto& id : unpinned) {
        auto other = [&] {
            auto db = state.db.lock();
            return storage::get_task(db->connection, id);
        }();
        if (other && *other) emit_task(app, **other);
    }
    return Json(announce_task(app, std::move(*changed)));
}

}  // namespace tavlen::app
