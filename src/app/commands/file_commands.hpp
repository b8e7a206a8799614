#pragma once

// The file command family: reading, listing and searching a workspace's files, and previewing and
// applying change sets. Each looks the workspace up, does its file work on the blocking pool and
// replies JSON or a CommandError.

#include "app/commands/command_table.hpp"
#include "core/json_reader.hpp"
#include "workspace/change_set.hpp"

namespace tavlen::app {

core::Task<CommandResult> read_file(App& app, Args args);
core::Task<CommandResult> list_dir(App& app, Args args);
core::Task<CommandResult> search_files(App& app, Args args);
core::Task<CommandResult> preview_patch(App& app, Args args);
core::Task<CommandResult> apply_patch(App& app, Args args);

// One change of a change set as the interface sends it: an object {"path", "new_content",
// "expected_hash"?, "byte_order_mark"?} (other keys ignored, a repeated key refused, new_content never
// null), or an array [path, expected_hash, new_content, byte_order_mark?]. Errors name
// "struct FileChange".
core::json::ReadResult<workspace::FileChange> read_file_change(const core::json::Value& v);

}  // namespace tavlen::app
