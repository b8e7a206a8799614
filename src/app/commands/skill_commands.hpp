#pragma once

// The skill-pack commands: list the installed packs, install one from an https git URL, install the
// built-in essentials pack, ask whether it is still the built-in copy, check cloned packs for updates,
// update one, and remove a pack. Each works in the skills folder of the data folder on the blocking pool,
// replies with what it found (mostly the catalog), emits no event and touches no database.

#include "app/base/command_error.hpp"
#include "app/commands/command_table.hpp"

namespace tavlen::skills {
struct SkillsError;
}

namespace tavlen::app {

// A skills failure in a command: its text, with the code its kind gives (invalid_input, not_found or
// internal).
CommandError command_error_from_skills(const skills::SkillsError& error);

core::Task<CommandResult> list_skills(App& app, Args args);
// One skill as a chat would load it, by id or name: {id, name, description, body}; "brainstorming"
// without an installed skill of that name is the built-in guide.
core::Task<CommandResult> read_skill(App& app, Args args);
core::Task<CommandResult> install_skill_pack(App& app, Args args);
core::Task<CommandResult> install_essentials(App& app, Args args);
core::Task<CommandResult> essentials_current(App& app, Args args);
core::Task<CommandResult> check_skill_updates(App& app, Args args);
core::Task<CommandResult> update_skill_pack(App& app, Args args);
core::Task<CommandResult> remove_skill_pack(App& app, Args args);

}  // namespace tavlen::app
