#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.hpp"
#include "workspace/beneath.hpp"
#include "workspace/workspace_error.hpp"

// Workspace-relative path text: names separated by "/" only; "" names the root; empty and "." segments
// carry no meaning. Every function here is stateless and safe on any thread. `root` is always the
// workspace's canonical absolute folder; `text` is the caller's path text, repeated untouched in every
// message. The file system is only read (metadata, links), except by resolve_write_target and
// make_write_folders, which make folders. Paths are resolved by one walk from the root's descriptor
// (beneath.hpp); what a caller goes on to read or write it reaches through the descriptors of that
// walk, never by the path again.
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

// The place the text names, reached by one walk from the root's descriptor: links are followed while
// they stay under the root (with follow_last false a final link is the place itself). The errors of
// resolve_workspace_path. Read and open it through its descriptors only (reopen).
std::expected<Place, WorkspaceError> resolve_place(const std::filesystem::path& root, std::string_view text,
                                                   bool follow_last = true);

// The root joined with names below it.
std::filesystem::path path_under(const std::filesystem::path& root, const std::vector<std::string>& names);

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

// A file about to be written: the folder that holds it, held open, and its name there. Create, replace
// and rename it through `folder` only.
struct WriteTarget {
    core::UniqueFd folder;           // O_PATH
    std::string name;
    std::vector<std::string> names;  // the file's names below the root, its folder's links resolved
};

// resolve_existing_parent's checks, keeping the folder the walk reached. A folder that turns out to be
// a file is CannotResolve with ENOTDIR.
std::expected<WriteTarget, WorkspaceError> open_write_target(const std::filesystem::path& root, std::string_view text);

// Folders one call made, each with a descriptor of the folder it was made in, so that they can be
// removed again however long their paths have grown.
struct MadeFolders {
    std::vector<std::shared_ptr<const core::UniqueFd>> parents;
    std::vector<std::string> names;
    std::vector<std::filesystem::path> paths;  // in creation order

    // Removes the folders, newest first, each only while it is empty.
    void remove() const;
    void append(MadeFolders&& other);
};

// resolve_write_target with create_folders, keeping what is needed to remove the folders again.
std::expected<MadeFolders, WorkspaceError> make_write_folders(const std::filesystem::path& root, std::string_view text);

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
