/*
 * Answers commands about the app itself, its workspaces, the remote status and running
 * compatibility checks. Each handler reads its arguments, fetches state or calls storage, and
 * builds a Json reply or a CommandError. Database locks are held for the storage call alone, so
 * building replies and sending events happen after the release. Typed folder paths pass through
 * resolve_typed_folder before a workspace is opened.
 */
#include "app/commands/app_commands.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/commands/workspace_commands.hpp"
#include "app/base/events.hpp"
#include "core/unicode_text.hpp"
#include "storage/workspaces.hpp"

namespace tavlen::app {
namespace {

constexpr unsigned kRecentWorkspaces = 20;

}  // namespace

std::optional<std::filesystem::path> home_folder() {
    if (const char* home = std::getenv("HOME")) return std::filesystem::path(home);
    if (const char* profile = std::getenv("USERPROFILE")) return std::filesystem::path(profile);
    return std::nullopt;
}

// With home /home/a, " ~/code " gives /home/a/code and "~" gives /home/a. "~bob/x" stays as typed,
// since only a separator may follow the tilde, and without a home "~/code" stays literal too.
std::optional<std::filesystem::path> resolve_typed_folder(std::string_view typed,
                                                          const std::optional<std::filesystem::path>& home) {
    const std::string_view text = core::trim_white_space(typed);
    if (text.empty()) return std::nullopt;
    if (home && text.front() == '~') {
        if (text.size() == 1) return *home;
        if (text[1] == '/' || text[1] == '\\') {
            // Leading separators must go, because joining a path with an absolute one drops the
            // left side: "~//etc" would become /etc, and here becomes /home/a/etc.
            std::string_view rest = text.substr(1);
            while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
            return *home / std::string(rest);
        }
    }
    return std::filesystem::path(std::string(text));
}

CommandResult app_info(App& app, const Args&) {
    AppState& state = *app.state();
    // The lock is a temporary that ends with this statement, so the rest of the reply is built
    // without it.
    const std::uint32_t schema_version = state.db.lock()->schema_version;
    Json reply = Json::object();
    reply["version"] = TAVLEN_VERSION;
    // The reply writer turns bytes of the path that are not UTF-8 into U+FFFD.
    reply["data_dir"] = state.data_dir.string();
    reply["schema_version"] = schema_version;
    // Settings → Agent says so when the model's commands have only the rule checks around them.
    reply["kernel_confines_commands"] = state.command_sandbox.landlock_abi > 0;
    // Below Landlock ABI 9 a confined command may make no unix socket at all; Settings → Agent says so.
    reply["kernel_confines_socket_files"] = core::landlock_confines_unix_sockets(state.command_sandbox.landlock_abi);
    return reply;
}

CommandResult list_workspaces(App& app, const Args&) {
    // The rows are taken out under the lock and serialised after it is released.
    auto rows = [&] {
        auto db = app.state()->db.lock();
        return storage::list_recent_workspaces(db->connection, kRecentWorkspaces);
    }();
    if (!rows) return std::unexpected(command_error_from(rows.error()));
    Json list = Json::array();
    for (const auto& w : *rows) list.push_back(storage::serialize_workspace(w));
    return list;
}

CommandResult open_workspace_path(App& app, const Args& args) {
    // An empty result means only that nothing was left after trimming; whether the folder can be
    // opened is decided by open_workspace_by_path.
    const auto folder = resolve_typed_folder(args.string("path"), home_folder());
    if (!folder) return std::unexpected(command_error(ErrorCode::InvalidInput, "enter a folder path"));
    auto workspace = open_workspace_by_path(app, *folder);
    if (!workspace) return std::unexpected(workspace.error());
    return storage::serialize_workspace(*workspace);
}

CommandResult set_workspace_git(App& app, const Args& args) {
    auto updated = [&] {
        auto db = app.state()->db.lock();
        return storage::update_workspace_git(db->connection, args.string("id"), args.boolean("enabled"));
    }();
    if (!updated) return std::unexpected(command_error_from(updated.error()));
    // The outer layer was a failed update, this one an id without a row. Both return before the
    // event, so listeners hear only of a stored change.
    if (!*updated) return std::unexpected(command_error(ErrorCode::NotFound, "workspace not found"));
    Json workspace = storage::serialize_workspace(**updated);
    // Event and reply are made from the same Json, so the caller and the listeners see the same
    // record.
    emit_app_event(app, event::WorkspaceUpdated{RecordJson::of(workspace)});
    return workspace;
}

CommandResult remote_status(App& app, const Args&) {
    // Copies the whole status under a lock that ends with the statement, so the four fields below
    // belong to one moment.
    const RemoteStatus status = *app.remote()->current_status.lock();
    Json reply = Json::object();
    reply["enabled"] = status.enabled;
    reply["starting"] = status.starting;
    // Both arms must be Json for the conditional to compile; an absent value keeps its key and is
    // sent as null.
    reply["url"] = status.url ? Json(*status.url) : Json(nullptr);
    reply["error"] = status.error ? Json(*status.error) : Json(nullptr);
    return reply;
}

CommandResult running_compat_check(App& app, const Args& args) {
    const auto running = find_running_compat_check(*app.state(), args.string("providerId"));
    // A null reply means no check is running for the provider. An object whose "check" is null
    // means a run was found that names no single check.
    if (!running) return Json(nullptr);
    Json reply = Json::object();
    reply["model_id"] = running->model_id;
    reply["check"] = running->check ? Json(std::string(serialize_compat_check_id(*running->check))) : Json(nullptr);
    return reply;
}

}  // namespace tavlen::app
