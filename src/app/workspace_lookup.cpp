/*
 * Two steps that commands share: finding a workspace's folder and turning a workspace failure into
 * a command error. The lookup copies the stored root out of the database row, then checks it
 * against the file system in stages, and each failed stage leaves through the same error
 * conversion.
 */
#include "app/workspace_lookup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "app/app_state.hpp"
#include "storage/workspaces.hpp"
#include "workspace/workspace_error.hpp"

namespace tavlen::app {

namespace fs = std::filesystem;
using workspace::WorkspaceError;

CommandError command_error_from(const WorkspaceError& error) {
    const auto code_text = error.code();
    // The position in this table is the enum value: a text found at index 3 becomes the ErrorCode
    // whose value is 3. The table and the enum must therefore keep the same order. A text that is
    // not in the table becomes Internal.
    const auto it = std::find(kErrorCodeTexts.begin(), kErrorCodeTexts.end(), code_text);
    const auto code = it == kErrorCodeTexts.end() ? ErrorCode::Internal
                                                  : static_cast<ErrorCode>(it - kErrorCodeTexts.begin());
    return command_error(code, error.message());
}

std::expected<fs::path, CommandError> load_workspace(AppState& state, std::string_view workspace_id) {
    std::string stored_root;
    {
        auto db = state.db.lock();
        auto row = storage::get_workspace(db->connection, workspace_id);
        if (!row) return std::unexpected(command_error_from(row.error()));
        // The outer result reports a failed query, the inner one a query that found no row.
        if (!*row) return std::unexpected(command_error(ErrorCode::NotFound, "workspace not found"));
        stored_root = std::move((*row)->root_path);
    }

    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(stored_root), ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory)
            return std::unexpected(command_error_from(WorkspaceError::does_not_exist(stored_root)));
        return std::unexpected(command_error_from(WorkspaceError::cannot_resolve(stored_root, ec.value())));
    }
    // canonical() also succeeds for a regular file, so the type needs its own check.
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(command_error_from(WorkspaceError::not_a_folder(canonical)));
    // The folder may have been replaced by a link between the two resolutions.
    fs::path again = fs::canonical(canonical, ec);
    if (ec) return std::unexpected(command_error_from(WorkspaceError::cannot_resolve(canonical, ec.value())));
    if (again != canonical)
        return std::unexpected(command_error_from(WorkspaceError::invalid_path("workspace root must be canonical")));
    return canonical;
}

}  // namespace tavlen::app
