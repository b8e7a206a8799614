#pragma once

// Preparing edit_file and write_file: who may change the file (a direct worker only its own files, nobody
// a file a running team job holds), the complete new content fitted to the file's line endings, and the
// patch preview. Nothing is written here; the change set applies the change after approval and refuses
// it if the file changed meanwhile (the expected hash). Synchronous file-system reads: run on the
// blocking thread of the call's preparation.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/prepare_error.hpp"
#include "agent/tool_args.hpp"
#include "agent/tool_context.hpp"
#include "storage/tool_actions.hpp"
#include "workspace/change_set.hpp"

namespace tavlen::agent {

// One prepared file change with what the approval step shows.
struct PreparedFileChange {
    workspace::FileChange change;                   // byte_order_mark none: the file keeps its own
    std::optional<storage::Provenance> provenance;  // when the call names a finished job
    storage::ActionPreview preview;                 // kind patch, the FileDiff of the one change
    std::string title;                              // "Edit f.txt", "Create n.txt", ...
};

std::expected<PreparedFileChange, PrepareError> prepare_edit(const ToolContext& context,
                                                             const EditArgs& args);
std::expected<PreparedFileChange, PrepareError> prepare_write(const ToolContext& context,
                                                              const WriteArgs& args);

// ---- The steps, usable alone -----------------------------------------------------------------------

// A direct worker may change only files it owns, and only as it last saw them whole. Returns the path
// to use from here on: the owned spelling for a worker, the path as given otherwise. The worker's
// seen-file lock is held for the lookup only.
std::expected<std::string, PrepareError> check_worker_file(const ToolContext& context, std::string_view path,
                                                           const std::optional<std::string>& from_job);

// The finished job from_job names, refusing a direct job (its change is already in the project).
std::expected<const FinishedJob*, PrepareError> find_finished_job(const ToolContext& context,
                                                                  std::string_view from_job);

// Refuses a file that a team job holds, unless from_job names that very job.
std::expected<void, PrepareError> check_file_claim(const ToolContext& context, std::string_view path,
                                                   const std::optional<std::string>& from_job);

// The change replacing the one occurrence of old_text (fitted to the file's line endings).
std::expected<workspace::FileChange, PrepareError> replace_text_in_file(const std::filesystem::path& root,
                                                                        std::string_view path,
                                                                        std::string_view old_text,
                                                                        std::string_view new_text);

// The change applying a finished job's replacements for this path, in the job's order.
std::expected<workspace::FileChange, PrepareError> apply_job_replacements(const std::filesystem::path& root,
                                                                          std::string_view path,
                                                                          const FinishedJob& job);

// The change writing the file a finished job wrote for this path.
std::expected<workspace::FileChange, PrepareError> take_job_file(const std::filesystem::path& root,
                                                                 std::string_view path,
                                                                 const FinishedJob& job);

// The FileDiffs of the one change, missing folders allowed.
std::expected<std::vector<storage::FileDiff>, PrepareError> preview_file_change(
    const std::filesystem::path& root, const workspace::FileChange& change);

}  // namespace tavlen::agent
