#pragma once

// The settings commands: get_settings replies the stored record, update_settings changes it by a
// partial object.

#include "app/commands/command_table.hpp"

namespace tavlen::app {

CommandResult get_settings(App& app, const Args& args);
CommandResult update_settings(App& app, const Args& args);

// Merges patch into target: objects key by key at every depth; anything else in the patch (an array,
// a scalar, null) replaces the target's value whole. Keys are added, never removed.
void merge_json(Json& target, const Json& patch);

}  // namespace tavlen::app
