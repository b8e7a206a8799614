#pragma once

// The file bookkeeping of a direct team job around its worker's tool calls: which files the job may
// change, and the state of each as the worker last saw it whole, so that a later edit can tell whether
// the file changed in between. Synchronous; runs on the job's blocking thread.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_context.hpp"

namespace tavlen::agent {

// The paths a job may change, each in the one form tool paths are compared in, order and repeats kept.
std::vector<std::string> normalize_owned_paths(std::span<const std::string> writable_paths);

// After a successful call of the worker (its tool name, arguments text and the ToolOutput's `result`):
// a write_file, an edit_file or a whole-file workspace_read of one of the job's own files records the
// file's current content hash (none when it no longer exists). Anything else, and a file whose hash
// cannot be taken, leaves the record as it is. The hash is taken before the lock, which is held for
// the one update.
void note_file_seen(WorkerScope& files, const std::filesystem::path& root, std::string_view tool,
                    std::string_view arguments, std::string_view result);

}  // namespace tavlen::agent
