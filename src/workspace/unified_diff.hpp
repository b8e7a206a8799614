#pragma once

#include <optional>
#include <string_view>

#include "storage/tool_actions.hpp"
#include "workspace/diff_deadline.hpp"

namespace tavlen::workspace {

// The preview of one file of a change set: the record that tool-action previews store, so a
// preview goes into the database as it is.
using FileDiff = storage::FileDiff;

// The unified diff of one file: "--- a/{path}" (or "--- /dev/null" when `old_text` is none, a new
// file) and "+++ b/{path}", then hunks with three lines of context, edits at most six unchanged lines
// apart sharing a hunk. Lines end at "\n", "\r\n" or a lone "\r" and are compared with their endings.
// A coarser but still correct diff is written once `deadline` has passed. Never fails; `read_only`
// is false. Thread-safe: it touches nothing but its arguments.
FileDiff unified_diff(std::string_view path, std::optional<std::string_view> old_text, std::string_view new_text,
                      const DiffDeadline& deadline);

}  // namespace tavlen::workspace
