#pragma once

// What has streamed into each assistant message that is not stored yet, so that a list of messages
// loaded in the middle of a step shows the text and progress its row does not hold yet. Kept in
// AppState's live_replies under that map's own lock; nothing here locks, emits or waits.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/base/events.hpp"
#include "storage/chats.hpp"

namespace tavlen::app {

// One streaming assistant message. The unit counts are the UTF-16 lengths of the texts, carried along
// with each piece so that no piece costs more than its own length.
struct StreamState {
    std::string session_id;
    std::string content;
    std::string reasoning;
    std::optional<storage::ChatStage> stage;  // the last stage announced
    std::uint32_t content_units = 0;          // stops at 4294967295
    std::uint32_t reasoning_units = 0;

    // Appends a piece of answer text and gives its chat_delta, with the offsets as they were before it.
    event::ChatDelta append_content(std::string_view message_id, std::string_view piece);
    // The same for a piece of reasoning text.
    event::ChatDelta append_reasoning(std::string_view message_id, std::string_view piece);
};

// Assistant message id to its stream state.
using StreamStateMap = std::map<std::string, StreamState, std::less<>>;

// The message's entry, made for the chat (empty texts, no stage, counts 0) when absent. The caller
// holds the map's lock.
StreamState& stream_state_entry(StreamStateMap& map, std::string_view session_id,
                                std::string_view message_id);

// Forgets every entry of the chat.
void drop_chat_stream_states(StreamStateMap& map, std::string_view session_id);

// Lays the streamed text over stored rows: each message still streaming that has an entry shows the
// entry's content, reasoning and stage. Others stay as stored.
void overlay_stream_states(const StreamStateMap& map, std::span<storage::ChatMessage> messages);

}  // namespace tavlen::app
