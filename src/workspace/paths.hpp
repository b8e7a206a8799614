#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/workspace_error.hpp"

// Workspace-relative path text: names separated by "/" only; "" names the root; empty and "." segments
// carry no meaning. Every function here is stateless and safe on any thread. `root` is always the
// workspace's canonical absolute folder; `text` is the caller's path text, repeated untouched in every
// message. The file system is only read (metadata, links), except by resolve_write_target with
// create_folders, which makes folders.
namespace tavlen::workspace {

// A checked, normalised relative path: its names in order, none empty, ".", ".." or with a NUL.
struct RelativePath {
    std::vector<std::string> names;

    bool empty() const { return names.empty(); }
    // The names joined with "/": the form results and listings report ("" for the root).
    std::string text() const;
    // root joined with the names.
    std::filesystem::path under(const std::filesystem::path& root) const;
};

// Checks and normalises the text. Refuses ".." (Outside), names ending in a dot or a space, a NUL
// character, and absolute paths (with a relative suggestion where one can be formed).
std::expected<RelativePath, WorkspaceError> check_relative_path(const std::filesystem::path& root,
                                                                std::string_view text);

// The refusal of a path text that holds a NUL character, which a system call would cut short there.
WorkspaceError nul_in_path(std::string_view text);

// Refuses a backslash in any name. Only writes apply it: reads take "\" as an ordinary character.
std::expected<void, WorkspaceError> check_no_backslash(std::string_view text, const RelativePath& relative);

// The canonical absolute path of an existing file or folder; links are followed, but the result must
// lie under the root (Outside otherwise). A missing path is DoesNotExist.
std::expected<std::filesystem::path, WorkspaceError> resolve_workspace_path(const std::filesystem::path& root,
                                                                            std::string_view text);

// The "/"-joined form of an absolute path relative to the root ("" for the root itself), compared
// component by component; none when the path is not under the root. Invalid UTF-8 becomes U+FFFD.
std::optional<std::string> relative_to_root(const std::filesystem::path& root, const std::filesystem::path& absolute);

// Refuses the path when any existing component of it is a symbolic link (writes of team workers in
// direct mode). The first missing name ends the walk successfully.
std::expected<void, WorkspaceError> refuse_symlinked_path(const std::filesystem::path& root, std::string_view text);

// Applies the secret-file rule to target's path relative to the root (Outside when not under it).
std::expected<void, WorkspaceError> check_not_protected(const std::filesystem::path& root, std::string_view text,
                                                        const std::filesystem::path& target);

// The absolute path to write for a file whose folder must already exist: the canonical parent joined
// with the file name. Refuses the root, secret files (as written and after the folder's links are
// resolved), backslashes, a missing folder, a folder outside the root and a target that is a link.
std::expected<std::filesystem::path, WorkspaceError> resolve_existing_parent(const std::filesystem::path& root,
                                                                             std::string_view text);

// Prepares the folders of a write target. Without create_folders nothing is created and the result is
// empty; with it the missing folders are made one at a time (mode 0777 under the umask) and returned in
// creation order. On failure the folders this call made are removed again.
std::expected<std::vector<std::filesystem::path>, WorkspaceError> resolve_write_target(
    const std::filesystem::path& root, std::string_view text, bool create_folders);

// The path with every link resolved (realpath); the errno value on failure.
std::expected<std::filesystem::path, int> canonical_path(const std::filesystem::path& p);

// Whether an errno value means that the path, or a folder on its way, does not exist.
bool is_missing_error(int error);

}  // namespace tavlen::workspace
