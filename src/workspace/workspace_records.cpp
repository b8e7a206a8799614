/*
 * Turns a folder path into a row of the workspaces table and back into a folder that file
 * operations can use. Opening runs in two steps: the path is first resolved and examined on the
 * file system alone, then the result is matched against the stored roots, written and added to the
 * open list. The root text links the two sides, since it is the key of the upsert and what is
 * later resolved again. Loading, listing and deleting work on the rows without looking at the
 * folders.
 */
#include "workspace/workspace_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/unique_fd.hpp"
#include "storage/query.hpp"
#include "workspace/paths.hpp"

namespace fs = std::filesystem;

namespace tavlen::workspace {

using storage::Connection;
using storage::StoreResult;
using storage::Workspace;

namespace {

// `stat` follows links, and a failed call counts as no folder, so a folder that disappears after
// its path was resolved is refused too.
bool is_folder(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The device and inode of a folder opened read-only; none when it cannot be opened or examined.
// O_DIRECTORY refuses anything else before it is opened, so a stored root replaced by a FIFO or a
// device is never opened.
std::optional<std::pair<dev_t, ino_t>> folder_identity(const char* path) {
    // The descriptor stays open until the function returns, so `fstat` examines the very object
    // that was opened even if the path is replaced in between.
    core::UniqueFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

// All roots are read because the comparison by device and inode has to open each folder, which SQL
// can't do.
StoreResult<std::vector<std::string>> stored_roots(Connection& c) {
    return storage::query_all<std::string>(c, "SELECT root_path FROM workspaces",
                                           [](const storage::Row& row) { return row.text(0); });
}

// The stored root naming the same folder: equal text first; only when none has it, the first stored
// root that is the same file-system object.
std::optional<std::string> matching_root(const std::vector<std::string>& roots, const WorkspaceFolder& folder) {
    if (auto same = std::find(roots.begin(), roots.end(), folder.root_text); same != roots.end()) return *same;
    const auto wanted = folder_identity(folder.canonical.c_str());
    // Without this return an unopenable folder would equal the first stored root that can't be
    // opened either, since two empty optionals compare equal.
    if (!wanted) return std::nullopt;
    for (const auto& root : roots) {
        if (folder_identity(root.c_str()) == wanted) return root;
    }
    return std::nullopt;
}

// A new row gets ?5 as both times. On a conflict the id and created_at passed in are dropped,
// because the update doesn't name them; a column that must survive reopening has to stay out of
// the SET list.
constexpr std::string_view kUpsertSql =
    "INSERT INTO workspaces (id, name, root_path, is_git_repo, created_at, last_opened_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?5)\n"
    "ON CONFLICT (root_path) DO UPDATE SET\n"
    "name = excluded.name,\n"
    "is_git_repo = excluded.is_git_repo,\n"
    "last_opened_at = excluded.last_opened_at";

}  // namespace

std::expected<WorkspaceFolder, WorkspaceError> inspect_workspace_folder(std::string_view path) {
    // The system call would open the text before the NUL: another folder than the one named.
    if (path.find('\0') != std::string_view::npos) return std::unexpected(nul_in_path(path));
    const fs::path given{std::string(path)};
    auto canonical = canonical_path(given);
    if (!canonical) {
        if (is_missing_error(canonical.error())) return std::unexpected(WorkspaceError::does_not_exist(std::string(path)));
        return std::unexpected(WorkspaceError::cannot_resolve(given, canonical.error()));
    }
    if (!is_folder(*canonical)) return std::unexpected(WorkspaceError::not_a_folder(*canonical));

    WorkspaceFolder folder;
    folder.root_text = path_display(*canonical);
    // The root folder "/" has an empty filename, so its whole text serves as the name; "/w/proj"
    // gives "proj".
    const auto last = canonical->filename();
    folder.provisional_name = last.empty() ? folder.root_text : path_display(last);
    struct stat st {};
    folder.is_git_repo = ::stat((*canonical / ".git").c_str(), &st) == 0;
    // The move comes last because the checks above still read the path.
    folder.canonical = std::move(*canonical);
    return folder;
}

StoreResult<Workspace> store_opened_workspace(Connection& c, const WorkspaceFolder& folder) {
    auto roots = stored_roots(c);
    if (!roots) return std::unexpected(roots.error());
    // From here on the matched text is used, not the folder's own. With the folder's text, a root
    // stored under another path would miss the conflict and get a second row.
    const std::string root = matching_root(*roots, folder).value_or(folder.root_text);
    const auto last = fs::path(root).filename();
    const std::string name = last.empty() ? folder.provisional_name : last.string();

    const std::string id = core::new_id();
    const std::string now = core::now_text();
    if (auto r = c.execute(kUpsertSql, id, name, root, folder.is_git_repo, now); !r)
        return std::unexpected(r.error());

    // The row is looked up by root, not by the new `id`, because a known row has kept its older
    // one.
    auto stored = storage::require(
        storage::query_optional<Workspace>(
            c, fmt::format("SELECT {} FROM workspaces WHERE root_path = ?1", storage::kWorkspaceColumns),
            storage::workspace_from_row, root),
        "the opened workspace was not stored");
    if (!stored) return std::unexpected(stored.error());

    auto open = storage::load_open_workspaces(c);
    if (!open) return std::unexpected(open.error());
    // An id already listed keeps its place, and the list is then not written at all.
    if (std::find(open->begin(), open->end(), stored->id) == open->end()) {
        open->push_back(stored->id);
        if (auto s = storage::save_open_workspaces(c, *open); !s) return std::unexpected(s.error());
    }
    return stored;
}

StoreResult<std::vector<Workspace>> load_workspaces(Connection& c, std::span<const std::string> ids) {
    std::vector<Workspace> out;
    out.reserve(ids.size());
    for (const auto& id : ids) {
        auto w = storage::get_workspace(c, id);
        if (!w) return std::unexpected(w.error());
        // The outer result tells of a storage failure, the inner optional of a missing row; only
        // the missing row is skipped.
        if (*w) out.push_back(std::move(**w));
    }
    return out;
}

// The times are compared as text, so newest first holds only while they are all stored in one
// fixed-width format with the largest unit first.
StoreResult<std::vector<Workspace>> load_recent_workspaces(Connection& c, std::uint32_t limit) {
    return storage::query_all<Workspace>(
        c, fmt::format("SELECT {} FROM workspaces ORDER BY last_opened_at DESC LIMIT ?1", storage::kWorkspaceColumns),
        storage::workspace_from_row, limit);
}

// An unknown id is not an error: no row changes and the answer is false.
StoreResult<bool> delete_workspace(Connection& c, std::string_view id) {
    auto r = c.execute("DELETE FROM workspaces WHERE id = ?1", id);
    if (!r) return std::unexpected(r.error());
    return *r > 0;
}

std::expected<fs::path, WorkspaceError> resolve_workspace_root(std::string_view stored_root) {
    const fs::path stored{std::string(stored_root)};
    auto canonical = canonical_path(stored);
    if (!canonical) {
        if (is_missing_error(canonical.error()))
            return std::unexpected(WorkspaceError::does_not_exist(std::string(stored_root)));
        return std::unexpected(WorkspaceError::cannot_resolve(stored, canonical.error()));
    }
    if (!is_folder(*canonical)) return std::unexpected(WorkspaceError::not_a_folder(*canonical));
    // Resolving a second time notices a path that changed meanwhile. A stored link "/w/link" first
    // gives "/w/proj", which must then resolve to itself; if "/w/proj" has become a link by now,
    // the two results differ.
    auto again = canonical_path(*canonical);
    if (!again) return std::unexpected(WorkspaceError::cannot_resolve(*canonical, again.error()));
    // Invariant: the root handed to every file operation is its own canonical form.
    if (*again != *canonical) return std::unexpected(WorkspaceError::invalid_path("workspace root must be canonical"));
    return *canonical;
}

}  // namespace tavlen::workspace
