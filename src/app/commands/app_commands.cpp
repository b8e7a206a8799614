#include "app/commands/app_commands.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/commands/workspace_commands.hpp"
#include "app/events.hpp"
#include "storage/query.hpp"
#include "storage/workspaces.hpp"

namespace tavlen::app {
namespace {

constexpr unsigned kRecentWorkspaces = 20;

// Unicode White_Space (the property, not just ASCII blanks).
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at s[i] and its length; a byte that starts no well-formed sequence is itself
// (never white space).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const auto cont = [&](std::size_t k) {
        return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    const auto bits = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b < 0x80) return {b, 1};
    if ((b & 0xE0) == 0xC0 && cont(1)) return {((b & 0x1F) << 6) | bits(1), 2};
    if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) return {((b & 0x0F) << 12) | (bits(1) << 6) | bits(2), 3};
    if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3))
        return {((b & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3), 4};
    return {0xFFFD, 1};
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        const auto [c, n] = decode_at(s, start);
        if (!is_white_space(c)) break;
        start += n;
    }
    std::size_t end = start;  // end of the last character that is not white space
    for (std::size_t i = start; i < s.size();) {
        const auto [c, n] = decode_at(s, i);
        i += n;
        if (!is_white_space(c)) end = i;
    }
    return s.substr(start, end - start);
}

}  // namespace

std::optional<std::filesystem::path> home_folder() {
    if (const char* home = std::getenv("HOME")) return std::filesystem::path(home);
    if (const char* profile = std::getenv("USERPROFILE")) return std::filesystem::path(profile);
    return std::nullopt;
}

std::optional<std::filesystem::path> resolve_typed_folder(std::string_view typed,
                                                          const std::optional<std::filesystem::path>& home) {
    const std::string_view text = trim_white_space(typed);
    if (text.empty()) return std::nullopt;
    if (home && text.front() == '~') {
        if (text.size() == 1) return *home;
        if (text[1] == '/' || text[1] == '\\') {
            std::string_view rest = text.substr(1);
            while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
            return *home / std::string(rest);
        }
    }
    return std::filesystem::path(std::string(text));
}

CommandResult app_info(App& app, const Args&) {
    AppState& state = *app.state();
    const std::uint32_t schema_version = state.db.lock()->schema_version;
    Json reply = Json::object();
    reply["version"] = TAVLEN_VERSION;
    // The reply writer turns bytes of the path that are not UTF-8 into U+FFFD.
    reply["data_dir"] = state.data_dir.string();
    reply["schema_version"] = schema_version;
    return reply;
}

CommandResult list_workspaces(App& app, const Args&) {
    static const std::string sql =
        fmt::format("SELECT {} FROM workspaces ORDER BY last_opened_at DESC LIMIT ?1", storage::kWorkspaceColumns);
    auto rows = [&] {
        auto db = app.state()->db.lock();
        return storage::query_all<storage::Workspace>(db->connection, sql, storage::workspace_from_row,
                                                      kRecentWorkspaces);
    }();
    if (!rows) return std::unexpected(command_error_from(rows.error()));
    Json list = Json::array();
    for (const auto& w : *rows) list.push_back(storage::serialize_workspace(w));
    return list;
}

CommandResult open_workspace_path(App& app, const Args& args) {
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
    if (!*updated) return std::unexpected(command_error(ErrorCode::NotFound, "workspace not found"));
    Json workspace = storage::serialize_workspace(**updated);
    emit_app_event(app, event::WorkspaceUpdated{RecordJson::of(workspace)});
    return workspace;
}

CommandResult remote_status(App& app, const Args&) {
    const RemoteStatus status = *app.remote()->current_status.lock();
    Json reply = Json::object();
    reply["enabled"] = status.enabled;
    reply["starting"] = status.starting;
    reply["url"] = status.url ? Json(*status.url) : Json(nullptr);
    reply["error"] = status.error ? Json(*status.error) : Json(nullptr);
    return reply;
}

CommandResult running_compat_check(App& app, const Args& args) {
    const auto running = find_running_compat_check(*app.state(), args.string("providerId"));
    if (!running) return Json(nullptr);
    Json reply = Json::object();
    reply["model_id"] = running->model_id;
    reply["check"] = running->check ? Json(std::string(serialize_compat_check_id(*running->check))) : Json(nullptr);
    return reply;
}

}  // namespace tavlen::app
