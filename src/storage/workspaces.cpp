/*
 * Reads and updates rows of the workspaces table and keeps the list of open workspaces as one JSON
 * text in the settings table. Queries for whole records share one column list and one row reader,
 * so the two must change together. Changes to the open list pass through load and save, and
 * loading can itself write when it converts the older single-id setting.
 */
#include "storage/workspaces.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "storage/query.hpp"
#include "storage/record_json.hpp"
#include "storage/settings.hpp"
#include "storage/stored_json.hpp"

namespace tavlen::storage {

// The indexes follow kWorkspaceColumns, not the field order: git_enabled is column 7 although it
// is set before created_at, column 5. The trust level is checked first, so its error wins over one
// from another column.
StoreResult<Workspace> workspace_from_row(const Row& row) {
    auto trust_text = row.text(3);
    if (!trust_text) return std::unexpected(trust_text.error());
    const auto trust = from_text<WorkspaceTrust>(*trust_text);
    if (!trust) return std::unexpected(StoreError::invalid(fmt::format("unknown trust level {}", *trust_text)));
    ColumnReader r(row);
    Workspace w{
        .id = r.text(0),
        .name = r.text(1),
        .root_path = r.text(2),
        .trust_level = *trust,
        .is_git_repo = r.flag(4),
        .git_enabled = r.flag(7),
        .created_at = r.text(5),
        .last_opened_at = r.text(6),
    };
    // The reads above return plain values, so a failed one shows only here; w must not be returned
    // before this check.
    if (auto e = r.error()) return std::unexpected(*e);
    return w;
}

Json serialize_workspace(const Workspace& w) {
    return Json{
        {"id", w.id},
        {"name", w.name},
        {"root_path", w.root_path},
        {"trust_level", w.trust_level},
        {"is_git_repo", w.is_git_repo},
        {"git_enabled", w.git_enabled},
        {"created_at", w.created_at},
        {"last_opened_at", w.last_opened_at},
    };
}

void to_json(Json& j, const Workspace& w) { j = serialize_workspace(w); }

StoreResult<std::optional<Workspace>> get_workspace(Connection& c, std::string_view id) {
    return query_optional<Workspace>(c, fmt::format("SELECT {} FROM workspaces WHERE id = ?1", kWorkspaceColumns),
                                  workspace_from_row, id);
}

StoreResult<std::vector<Workspace>> list_recent_workspaces(Connection& c, std::uint32_t limit) {
    static const std::string sql =
        fmt::format("SELECT {} FROM workspaces ORDER BY last_opened_at DESC LIMIT ?1", kWorkspaceColumns);
    return query_all<Workspace>(c, sql, workspace_from_row, limit);
}

// An unknown id makes the UPDATE match no row, which is still a success; the read that follows
// then finds nothing.
StoreResult<std::optional<Workspace>> update_workspace_git(Connection& c, std::string_view id, bool enabled) {
    if (auto r = c.execute("UPDATE workspaces SET git_enabled = ?2 WHERE id = ?1", id, enabled); !r)
        return std::unexpected(r.error());
    return get_workspace(c, id);
}

// The outer optional tells whether the row exists, the inner one whether its column is NULL. Both
// cases are flattened to none.
StoreResult<std::optional<std::string>> get_workspace_github_repo(Connection& c, std::string_view id) {
    auto r = query_optional<std::optional<std::string>>(
        c, "SELECT github_repo FROM workspaces WHERE id = ?1", [](const Row& row) { return row.opt_text(0); }, id);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<std::string>();
    return std::move(**r);
}

StoreResult<void> update_workspace_github_repo(Connection& c, std::string_view id,
                                               std::optional<std::string_view> repo) {
    if (auto r = c.execute("UPDATE workspaces SET github_repo = ?2 WHERE id = ?1", id, repo); !r)
        return std::unexpected(r.error());
    return {};
}

StoreResult<std::vector<std::string>> load_open_workspaces(Connection& c) {
    auto list = get_setting(c, kOpenWorkspacesKey);
    if (!list) return std::unexpected(list.error());
    // A stored list wins by being present, even if it is empty or unreadable, so the older key
    // cannot bring back a closed workspace.
    if (*list) {
        auto ids = read_string_list(**list);
        return ids ? std::move(*ids) : std::vector<std::string>();
    }
    auto legacy = get_setting(c, kLegacyActiveWorkspaceKey);
    if (!legacy) return std::unexpected(legacy.error());
    if (!*legacy) return std::vector<std::string>();
    std::vector<std::string> ids{std::move(**legacy)};
    if (auto s = save_open_workspaces(c, ids); !s) return std::unexpected(s.error());
    return ids;
}

StoreResult<void> save_open_workspaces(Connection& c, std::span<const std::string> ids) {
    auto text = write_string_list(std::vector<std::string>(ids.begin(), ids.end()));
    if (!text) return std::unexpected(text.error());
    // The list is stored before the older key is deleted. If the delete fails, the id is not lost,
    // and loading prefers the list anyway.
    if (auto r = put_setting(c, kOpenWorkspacesKey, *text); !r) return r;
    if (auto r = c.execute("DELETE FROM settings WHERE key = ?1", kLegacyActiveWorkspaceKey); !r)
        return std::unexpected(r.error());
    return {};
}

StoreResult<bool> remove_open_workspace(Connection& c, std::string_view id) {
    auto ids = load_open_workspaces(c);
    if (!ids) return std::unexpected(ids.error());
    // Removing "a" from [a, b, a] moves b to the front and leaves `kept` at index 1; the erase
    // then cuts the rest, giving [b]. Without a match nothing is saved here.
    const auto kept = std::remove(ids->begin(), ids->end(), id);
    if (kept == ids->end()) return false;
    ids->erase(kept, ids->end());
    if (auto s = save_open_workspaces(c, *ids); !s) return std::unexpected(s.error());
    return true;
}

}  // namespace tavlen::storage
