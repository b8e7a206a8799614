#pragma once

// The user's side of a chat reply: sending a message starts one, a message typed meanwhile joins it,
// stopping ends it, and deleting a chat ends the chat for good.

#include "app/base/command_error.hpp"
#include "app/commands/command_table.hpp"
#include "core/runtime.hpp"
#include "storage/chats.hpp"

namespace tavlen::app {

CommandResult send_message(App& app, const Args& args);
CommandResult queue_message(App& app, const Args& args);
CommandResult cancel_generation(App& app, const Args& args);
core::Task<CommandResult> delete_session(App& app, Args args);

}  // namespace tavlen::app
