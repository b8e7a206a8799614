#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "workspace/workspace_error.hpp"

namespace tavlen::workspace {

// One child of a listed folder (a row of the list_dir reply).
struct FolderEntry {
    std::string name;           // the child's own name, invalid UTF-8 as U+FFFD
    std::string path;           // relative to the workspace root, "/"-separated
    bool is_dir = false;        // a folder; a link is never one here, since links are not followed
    std::uint64_t size = 0;     // from the child's own metadata; 0 for folders and unreadable children
    bool is_protected = false;  // not a folder, and the secret-file rule gives a reason for its path
};

// Keys name, path, is_dir, size, protected.
void to_json(Json& out, const FolderEntry& entry);

// The direct children of the workspace folder named by `text`, as the workspace walker shows them
// (ignore rules honoured, hidden entries shown, .git and .DS_Store never), in display order. Refuses a
// missing folder (DoesNotExist), a file (InvalidPath "{}: not a folder") and folders inside places the
// secret-file rule protects, such as .git or .ssh (Protected). Runs on the caller's blocking thread.
std::expected<std::vector<FolderEntry>, WorkspaceError> list_workspace_folder(const std::filesystem::path& root,
                                                                              std::string_view text);

// Display order, stable: folders first, then by the full Unicode lower-case form of the name compared as
// UTF-8 bytes; names equal after lower-casing keep their order.
void sort_entries(std::vector<FolderEntry>& entries);

}  // namespace tavlen::workspace
