#pragma once

// The chat commands that show a chat's history (all of it, a page of it, its tool actions) with the text
// still streaming laid over it, and the user's answer to a tool action that waits for approval.

#include "app/commands/command_table.hpp"

namespace tavlen::app {

core::Task<CommandResult> list_messages(App& app, Args args);
core::Task<CommandResult> list_message_page(App& app, Args args);
core::Task<CommandResult> list_actions(App& app, Args args);
// What the model read back from one action (null until the action has an answer).
core::Task<CommandResult> action_output(App& app, Args args);
CommandResult decide_action(App& app, const Args& args);
// A command the kernel kept inside the project, offered to run once outside it: its card waits for the
// user's answer again (null once it waits).
core::Task<CommandResult> run_outside_once(App& app, Args args);

}  // namespace tavlen::app
