#pragma once

// The chat commands of context use and compaction: the context meter's reading, compacting a chat now
// (or after its running reply), and the list of a chat's compactions.

#include "app/commands/command_table.hpp"

namespace tavlen::app {

core::Task<CommandResult> context_state(App& app, Args args);
core::Task<CommandResult> compact_session(App& app, Args args);
CommandResult list_compactions(App& app, const Args& args);

}  // namespace tavlen::app
