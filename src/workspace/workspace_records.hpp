#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.hpp"
#include "storage/workspaces.hpp"
#include "workspace/workspace_error.hpp"

// Turning a folder path into a workspace row, and the statements on the workspaces table that the
// workspace commands own. The folder checks touch only the file system and take no lock; every function
// that takes a Connection expects the caller to hold the database lock for the whole call.
namespace tavlen::workspace {

// A folder checked for opening as a workspace.
struct WorkspaceFolder {
    std::filesystem::path canonical;
    // The canonical path as UTF-8 text (invalid bytes as U+FFFD): the root_path of a new row.
    std::string root_text;
    // The canonical path's last name, or the whole path for "/".
    std::string provisional_name;
    // Whether an entry ".git" (folder, file or link to something existing) sits directly inside.
    bool is_git_repo = false;
};

// Resolves path (links, "." and ".." followed; relative to the working folder) and checks that it is a
// folder. A missing path is DoesNotExist and another resolution failure CannotResolve, both with the path
// as passed; a canonical path that is no folder is NotAFolder with the canonical path.
std::expected<WorkspaceFolder, WorkspaceError> inspect_workspace_folder(std::string_view path);

// Stores the opening of a checked folder: matches it to a stored root (the same text first, else the same
// device and inode), inserts or refreshes that row (a known row keeps its id, created_at, trust and Git
// switch), reads it back and appends its id to the open list unless it is there already. Not one
// transaction: a refreshed row stays when a later step fails.
storage::StoreResult<storage::Workspace> store_opened_workspace(storage::Connection& c,
                                                                const WorkspaceFolder& folder);

// The records of the ids that have a row, in the order of the ids (a repeated id repeats its record).
// The first storage failure ends the call.
storage::StoreResult<std::vector<storage::Workspace>> load_workspaces(storage::Connection& c,
                                                                      std::span<const std::string> ids);

// The most recently opened workspaces, newest first, at most limit; one unreadable row fails the call.
storage::StoreResult<std::vector<storage::Workspace>> load_recent_workspaces(storage::Connection& c,
                                                                             std::uint32_t limit);

// Deletes the row (its chats and tasks go with it by the schema's cascades); whether a row was deleted.
storage::StoreResult<bool> delete_workspace(storage::Connection& c, std::string_view id);

// The canonical folder of a stored root_path, checked the way every file and git command needs it: a
// missing folder is DoesNotExist with the stored text, another resolution failure CannotResolve, a
// canonical path that is no folder NotAFolder, and a second resolution that fails or differs (the folder
// changed in between) CannotResolve or InvalidPath "workspace root must be canonical". Reads only.
std::expected<std::filesystem::path, WorkspaceError> resolve_workspace_root(std::string_view stored_root);

}  // namespace tavlen::workspace
