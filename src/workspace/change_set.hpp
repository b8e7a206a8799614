#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/beneath.hpp"
#include "workspace/workspace_error.hpp"

// Change sets: ordered lists of whole-file writes applied to one workspace as a unit. Every change
// carries the content hash its file had when the change was made, so a file that changed on disk
// meanwhile is never overwritten. All functions are synchronous and do file-system work; run them on
// a blocking thread. `root` is the workspace's canonical root folder.
namespace tavlen::workspace {

// One file of a change set.
struct FileChange {
    // The file relative to the workspace root, "/" between names.
    std::string path;
    // The content hash the file has now; none means the file must not exist yet.
    std::optional<std::string> expected_hash;
    // The complete new content, written exactly (line endings untouched).
    std::string new_content;
    // true: the written file begins with the UTF-8 byte order mark; false: it does not; none: the file
    // keeps the state it has on disk.
    std::optional<bool> byte_order_mark;
};

inline constexpr std::size_t kMaxChangeSetFiles = 100;

// Refuses an empty list, more than 100 changes, a path named twice (by its identity key) and a path
// that is both a file and a folder of the set. Resolves paths on disk but changes nothing.
std::expected<void, WorkspaceError> check_change_set(const std::filesystem::path& root,
                                                     std::span<const FileChange> changes);

// The checks that applying and previewing share for one change's path: the path and secret-file rules
// for writing it (with create_folders its folders may be missing; nothing is created), then the
// existing file it would replace, found by a walk from the root, inside it and not a secret file; none
// when the file does not exist yet.
std::expected<std::optional<Place>, WorkspaceError> resolve_change_target(const std::filesystem::path& root,
                                                                          std::string_view text, bool create_folders);

// Test seams: called at fixed points of apply_change_set so a test can act as another process.
struct ChangeSetSeams {
    // After every temporary file is prepared, before the first file is replaced.
    std::function<void()> after_prepare;
    // Right before the temporary file of change `index` is moved into place, after its re-checks.
    std::function<void(std::size_t index)> before_move;
};

// Applies the changes: every check first (nothing is written or created on a refusal), then every new
// content into a flushed temporary file beside its target, then each target re-checked and replaced
// (or, for a new file, created without replacing anything that appeared meanwhile). With
// create_folders the missing folders are made; without, each file's folder must exist. Returns the
// content hash of each change's new content, in order. A failure after some files were written is
// PartlyApplied and names them.
std::expected<std::vector<std::string>, WorkspaceError> apply_change_set(const std::filesystem::path& root,
                                                                         std::span<const FileChange> changes,
                                                                         bool create_folders,
                                                                         const ChangeSetSeams& seams = {});

// The identity key of a path text: the canonical path of its nearest existing folder (below the root)
// followed by the missing names, or the normalised text when nothing below the root exists. Two texts
// naming one file through different spellings or folder links get one key.
std::string change_path_key(const std::filesystem::path& root, std::string_view path);

// The path text with empty and "." segments removed ("./src//a.rs" becomes "src/a.rs"; ".." stays).
std::string normalize_change_path(std::string_view path);

// Yields the next kept segment of path from *position on (advancing it), or none at the end.
std::optional<std::string_view> next_path_segment(std::string_view path, std::size_t& position);

}  // namespace tavlen::workspace
