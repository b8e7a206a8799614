#pragma once

// The user's side of a chat reply: sending a message starts one, a message typed meanwhile joins it,
// stopping ends it, and deleting a chat ends the chat for good.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "app/base/command_error.hpp"
#include "app/commands/command_table.hpp"
#include "core/runtime.hpp"
#include "storage/chats.hpp"

namespace tavlen::app {

class App;

// The title a chat called "New chat" gets from its first message: the first line with words, trimmed, at
// most 60 characters and "…" when it was longer; the trimmed message when no line has words.
std::string title_from_message(std::string_view content);

// Starts a reply to `content` in the chat: claims the chat's run slot, stores the user's message and the
// empty assistant message the reply fills (and the chat's first title) in one transaction, announces
// both, and hands the reply to the runtime without waiting for it. Any thread (send_message calls it on
// the main thread, github_start_issue from its task on the runtime).
std::expected<std::pair<storage::ChatMessage, storage::ChatMessage>, CommandError> start_chat_turn(
    App& app, const std::string& session_id, const std::string& content);

CommandResult send_message(App& app, const Args& args);
CommandResult queue_message(App& app, const Args& args);
CommandResult cancel_generation(App& app, const Args& args);
core::Task<CommandResult> delete_session(App& app, Args args);

}  // namespace tavlen::app
