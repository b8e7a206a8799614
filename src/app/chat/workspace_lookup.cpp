/*
 * Leads from a workspace id to its row and, for load_workspace, on to the folder on disk. Both
 * lookups read a result of two layers: an outer failure when the read went wrong, and an inner
 * empty value when no row has the id. Failures leave load_workspace as CommandErrors, while
 * workspace_git_enabled folds them into false.
 */
#include "app/chat/workspace_lookup.hpp"

#include "app/base/app_state.hpp"
#include "storage/workspaces.hpp"
#include "workspace/workspace_error.hpp"
#include "workspace/workspace_records.hpp"

namespace tavlen::app {

std::expected<std::filesystem::path, CommandError> load_workspace(AppState& state, std::string_view id) {
    // The lambda bounds the lock: db is released when it returns, before the path is resolved.
    auto row = [&] {
        auto db = state.db.lock();
        return storage::get_workspace(db->connection, id);
    }();
    if (!row) return std::unexpected(command_error_from(row.error()));
    if (!*row) return std::unexpected(command_error(ErrorCode::NotFound, "workspace not found"));
    auto root = workspace::resolve_workspace_root((*row)->root_path);
    if (!root) return std::unexpected(command_error_from(root.error()));
    return std::move(*root);
}

bool workspace_git_enabled(AppState& state, const std::optional<std::string>& workspace_id) {
    if (!workspace_id) return false;
    auto db = state.db.lock();
    auto row = storage::get_workspace(db->connection, *workspace_id);
    return row && *row && (*row)->git_enabled;
}

CommandError command_error_from(const workspace::WorkspaceError& error) {
    // The workspace library names its codes; they are texts of ErrorCode.
    const std::string_view code = error.code();
    // The index found is cast to ErrorCode, so kErrorCodeTexts must keep the order of the
    // enumerators.
    for (std::size_t i = 0; i < kErrorCodeTexts.size(); ++i)
        if (kErrorCodeTexts[i] == code) return command_error(static_cast<ErrorCode>(i), error.message());
    return command_error(ErrorCode::Internal, error.message());
}

}  // namespace tavlen::app
