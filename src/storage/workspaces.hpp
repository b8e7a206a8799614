#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "storage/enum_text.hpp"
#include "storage/sqlite.hpp"

// The workspaces table read as `Workspace`, and the list of workspaces open in the window (kept in the
// settings table). Every function takes the connection from a caller that holds the database lock;
// none locks or opens a transaction.

namespace tavlen::storage {

enum class WorkspaceTrust { Untrusted, Trusted };
template <>
struct EnumNames<WorkspaceTrust> {
    static constexpr std::array<std::string_view, 2> names = {"untrusted", "trusted"};
};

// Fields in the order of the JSON form.
struct Workspace {
    std::string id;
    std::string name;
    std::string root_path;
    WorkspaceTrust trust_level = WorkspaceTrust::Untrusted;
    bool is_git_repo = false;
    bool git_enabled = true;
    std::string created_at;
    std::string last_opened_at;
    bool operator==(const Workspace&) const = default;
};

// The select list of every query that builds Workspace records (note git_enabled comes last here).
inline constexpr std::string_view kWorkspaceColumns =
    "id, name, root_path, trust_level, is_git_repo, created_at, last_opened_at, git_enabled";

inline constexpr std::string_view kOpenWorkspacesKey = "app.open_workspace_ids";
// The single open workspace of older builds, read only while the list key is absent.
inline constexpr std::string_view kLegacyActiveWorkspaceKey = "app.active_workspace_id";

// A row selected with kWorkspaceColumns. An unknown trust level is StoreError::invalid
// ("unknown trust level {}").
StoreResult<Workspace> workspace_from_row(const Row& row);

// {"id","name","root_path","trust_level","is_git_repo","git_enabled","created_at","last_opened_at"}.
nlohmann::ordered_json serialize_workspace(const Workspace& w);
void to_json(nlohmann::ordered_json& j, const Workspace& w);

StoreResult<std::optional<Workspace>> get_workspace(Connection& c, std::string_view id);
// The `limit` most recently opened workspaces, latest first.
StoreResult<std::vector<Workspace>> list_recent_workspaces(Connection& c, std::uint32_t limit);
// Sets the Git switch and reads the workspace back: none when the id is unknown.
StoreResult<std::optional<Workspace>> update_workspace_git(Connection& c, std::string_view id, bool enabled);
// The linked repository ("owner/name"): none for an unknown id and for a workspace without one.
StoreResult<std::optional<std::string>> get_workspace_github_repo(Connection& c, std::string_view id);
// Links a repository, or unlinks with none.
StoreResult<void> update_workspace_github_repo(Connection& c, std::string_view id,
                                               std::optional<std::string_view> repo);

// The open-workspace ids in opening order. A stored value that is not a JSON array of strings reads as
// empty and stays. With only the older single-id key stored, it becomes the list: the list is saved
// (which deletes the older key) and a failure of that save fails the read.
StoreResult<std::vector<std::string>> load_open_workspaces(Connection& c);
// Stores the ids as a compact JSON array and deletes the older key (two statements, not one transaction).
StoreResult<void> save_open_workspaces(Connection& c, std::span<const std::string> ids);
// Takes every entry equal to id out of the list; writes and gives true only when there was one.
StoreResult<bool> remove_open_workspace(Connection& c, std::string_view id);

}  // namespace tavlen::storage
