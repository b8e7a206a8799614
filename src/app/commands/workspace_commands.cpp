#include "app/commands/workspace_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/events.hpp"
#include "app/window/main_thread_ask.hpp"
#include "app/base/session_runs.hpp"
#include "app/team/team_settlement.hpp"
#include "app/base/shell.hpp"
#include "app/chat/workspace_lookup.hpp"
#include "storage/chats.hpp"
#include "workspace/paths.hpp"
#include "workspace/workspace_error.hpp"
#include "workspace/workspace_records.hpp"

namespace tavlen::app {
namespace {

Json workspace_list(const std::vector<storage::Workspace>& records) {
    Json list = Json::array();
    for (const auto& w : records) list.push_back(storage::serialize_workspace(w));
    return list;
}

}  // namespace

std::expected<storage::Workspace, CommandError> open_workspace_by_path(App& app, const std::filesystem::path& folder) {
    // The folder is checked before the lock is taken: a refused path stores nothing and sends nothing.
    auto checked = workspace::inspect_workspace_folder(folder.native());
    if (!checked) return std::unexpected(command_error_from(checked.error()));
    auto stored = [&] {
        auto db = app.state()->db.lock();
        return workspace::store_opened_workspace(db->connection, *checked);
    }();
    if (!stored) return std::unexpected(command_error_from(stored.error()));
    emit_app_event(app, event::WorkspaceOpened{RecordJson::of(storage::serialize_workspace(*stored))});
    app.state()->workspace_watches.follow(app, stored->id, stored->root_path);
    return std::move(*stored);
}

CommandResult open_workspaces(App& app, const Args&) {
    auto records = [&]() -> storage::StoreResult<std::vector<storage::Workspace>> {
        auto db = app.state()->db.lock();
        auto ids = storage::load_open_workspaces(db->connection);
        if (!ids) return std::unexpected(ids.error());
        return workspace::load_workspaces(db->connection, *ids);
    }();
    if (!records) return std::unexpected(command_error_from(records.error()));
    return workspace_list(*records);
}

CommandResult find_workspaces(App& app, const Args& args) {
    const auto ids = args.strings("ids");
    auto records = [&] {
        auto db = app.state()->db.lock();
        return workspace::load_workspaces(db->connection, ids);
    }();
    if (!records) return std::unexpected(command_error_from(records.error()));
    return workspace_list(*records);
}

CommandResult open_workspace(App& app, const Args& args) {
    auto row = [&] {
        auto db = app.state()->db.lock();
        return storage::get_workspace(db->connection, args.string("id"));
    }();
    if (!row) return std::unexpected(command_error_from(row.error()));
    if (!*row) return std::unexpected(command_error(ErrorCode::NotFound, "workspace is not in the recent list"));
    // Opening the stored root again checks the folder anew: it may have been deleted or replaced.
    auto opened = open_workspace_by_path(app, (*row)->root_path);
    if (!opened) return std::unexpected(opened.error());
    return storage::serialize_workspace(*opened);
}

CommandResult close_workspace(App& app, const Args& args) {
    const std::string& id = args.string("id");
    auto removed = [&] {
        auto db = app.state()->db.lock();
        return storage::remove_open_workspace(db->connection, id);
    }();
    if (!removed) return std::unexpected(command_error_from(removed.error()));
    if (*removed) emit_app_event(app, event::WorkspaceClosed{id});
    app.state()->workspace_watches.unfollow(id);
    return Json(nullptr);
}

namespace {

// Whether a workspace row was deleted. Events of the removal's steps go out as the steps happen (team work
// settled before a failed delete still tells the window), all after the database lock is released.
std::expected<bool, CommandError> remove_workspace_blocking(App& app, const std::string& id) {
    AppState& state = *app.state();
    auto sessions = [&] {
        auto db = state.db.lock();
        return storage::load_sessions(db->connection, id);
    }();
    if (!sessions) return std::unexpected(command_error_from(sessions.error()));
    // Runs are only told to stop; their chats are deleted below while they wind down, and a reply
    // that finds its chat gone ends quietly.
    bool team_changed = false;
    for (const auto& session : *sessions) {
        cancel_session_run(state, session.id);
        team_changed = settle_team_jobs(state, session.id, false) || team_changed;
    }
    if (team_changed) emit_app_event(app, event::TeamChanged{});

    auto deleted = [&]() -> std::expected<bool, CommandError> {
        auto db = state.db.lock();
        if (auto r = storage::remove_open_workspace(db->connection, id); !r)
            return std::unexpected(command_error_from(r.error()));
        auto row = workspace::delete_workspace(db->connection, id);
        if (!row) return std::unexpected(command_error_from(row.error()));
        return *row;
    }();
    // No workspace_closed: the removal says more, and the window drops the workspace on it.
    if (deleted && *deleted) emit_app_event(app, event::WorkspaceRemoved{id});
    state.workspace_watches.unfollow(id);
    return deleted;
}

}  // namespace

core::Task<CommandResult> remove_workspace(App& app, Args args) {
    std::string id = args.string("id");
    // Named first: g++ 12 destroys a temporary argument of a coroutine inside co_await twice.
    auto work = [&app, id] { return remove_workspace_blocking(app, id); };
    auto removal = co_await core::run_blocking_within(kDatabaseWorkBound, "removing a workspace", std::move(work));
    if (!removal) co_return std::unexpected(removal.error());
    co_return Json(nullptr);
}

core::Task<CommandResult> pick_workspace(App& app, Args) {
    auto ask = [](Shell& shell, auto answer) { shell.pick_folder("Open a project folder", std::move(answer)); };
    auto chosen = co_await ask_main_thread<std::optional<std::filesystem::path>>(app, std::move(ask));
    if (!chosen) co_return std::unexpected(command_error(ErrorCode::Internal, "channel closed"));
    if (!*chosen) co_return std::unexpected(command_error(ErrorCode::Cancelled, "no folder selected"));
    const std::filesystem::path folder = std::move(**chosen);
    auto open = [&app, folder] { return open_workspace_by_path(app, folder); };
    auto opened = co_await core::run_blocking_within(kDatabaseWorkBound, "opening a workspace", std::move(open));
    if (!opened) co_return std::unexpected(opened.error());
    co_return storage::serialize_workspace(*opened);
}

core::Task<CommandResult> reveal_path(App& app, Args args) {
    AppState* state = app.state();
    std::string id = args.string("workspaceId");
    std::string path = args.string("path");
    // The item to show: the workspace folder itself for "", else the path under the root's rules.
    auto target = [state, id, path]() -> std::expected<std::filesystem::path, CommandError> {
        auto root = load_workspace(*state, id);
        if (!root || path.empty()) return root;
        auto item = workspace::resolve_workspace_path(*root, path);
        if (!item) return std::unexpected(command_error_from(item.error()));
        return std::move(*item);
    };
    auto item = co_await core::run_blocking_within(kDatabaseWorkBound, "finding the item to reveal", std::move(target));
    if (!item) co_return std::unexpected(item.error());
    const bool whole_folder = path.empty();
    auto ask = [item = std::move(*item), whole_folder](Shell& shell, auto answer) {
        if (whole_folder)
            shell.open_folder(item, std::move(answer));
        else
            shell.reveal_item(item, std::move(answer));
    };
    auto opened = co_await ask_main_thread<OpenResult>(app, std::move(ask));
    co_return opener_reply(opened);
}

}  // namespace tavlen::app
