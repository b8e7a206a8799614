#pragma once

// Starting a chat's reply to a message the user sent: the run slot claimed, both messages stored and
// announced, and the reply handed to the runtime. The send command and a GitHub issue's start begin
// their chats here; the title rule is shared with tasks, which are named the same way.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "app/base/command_error.hpp"
#include "storage/chats.hpp"

namespace tavlen::app {

class App;

// The title a chat called "New chat" gets from its first message: the first line with words, trimmed, at
// most 60 characters and "…" when it was longer; the trimmed message when no line has words.
std::string title_from_message(std::string_view content);

// invalid_input "type a message first": a message of white space only is refused.
CommandError blank_message();

// Emits chat_message_started with the message.
void announce_message_started(App& app, const storage::ChatMessage& message);

// Starts a reply to `content` in the chat: claims the chat's run slot, stores the user's message and the
// empty assistant message the reply fills (and the chat's first title) in one transaction, announces
// both, and hands the reply to the runtime without waiting for it. A text equal to the chat's newest user
// message, which only failed replies followed, is that message sent again: it is not stored twice, and the
// pair holds the earlier message. Any thread (send_message calls it on
// the main thread, github_start_issue from its task on the runtime).
std::expected<std::pair<storage::ChatMessage, storage::ChatMessage>, CommandError> start_chat_turn(
    App& app, const std::string& session_id, const std::string& content);

}  // namespace tavlen::app
