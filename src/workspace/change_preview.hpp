#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "workspace/change_set.hpp"
#include "workspace/diff_deadline.hpp"
#include "workspace/unified_diff.hpp"
#include "workspace/workspace_error.hpp"

namespace tavlen::workspace {

// What applying `changes` to the workspace at `root` (canonical) would do: one FileDiff per change, in
// order. Writes nothing and creates no folder, whatever `create_folders` says; it only decides whether
// a missing folder is refused. The path rules, the secret-file rule and the reader's limits refuse as
// apply_change_set does, and a file that is not UTF-8 is refused with "{}: not a text file"; the first
// refusal ends the preview. Expected hashes and byte order marks to be written play no part, and a
// read-only file is flagged, not refused. All files share one deadline kDiffTimeLimit after the
// first reading of `now`, so a preview of many large files ends in about that time with coarser
// diffs for the last ones. Synchronous file-system work: run it on a blocking thread.
std::expected<std::vector<FileDiff>, WorkspaceError> preview_change_set(const std::filesystem::path& root,
                                                                      std::span<const FileChange> changes,
                                                                      bool create_folders,
                                                                      DiffDeadline::Now now = &DiffDeadline::Clock::now);

}  // namespace tavlen::workspace
