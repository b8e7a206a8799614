/*
 * Keeps the text streamed into each unfinished message and lays it over rows loaded from storage.
 * Pieces are appended to an entry found or made by message id, and each append yields the event
 * that tells the page where the piece belongs.
 */
#include "app/base/stream_state_map.hpp"

#include <limits>

#include "core/json_text.hpp"

namespace tavlen::app {
namespace {

// Adds in 64 bits and stops at the top instead of wrapping: 4294967290 plus 10 units gives
// 4294967295, not 4.
std::uint32_t add_units(std::uint32_t units, std::string_view piece) {
    const std::uint64_t sum = std::uint64_t{units} + core::utf16_length(piece);
    constexpr std::uint64_t top = std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(sum > top ? top : sum);
}

}  // namespace

event::ChatDelta StreamState::append_content(std::string_view message_id, std::string_view piece) {
    // Built before the append, so it carries the old counts: at 5 units, a piece of 3 goes out
    // with offset 5 and leaves the count at 8.
    event::ChatDelta delta{session_id, std::string(message_id), std::string(piece),
                           {},         content_units,           reasoning_units};
    content.append(piece);
    content_units = add_units(content_units, piece);
    return delta;
}

event::ChatDelta StreamState::append_reasoning(std::string_view message_id, std::string_view piece) {
    event::ChatDelta delta{session_id,         std::string(message_id), {},
                           std::string(piece), content_units,           reasoning_units};
    reasoning.append(piece);
    reasoning_units = add_units(reasoning_units, piece);
    return delta;
}

StreamState& stream_state_entry(StreamStateMap& map, std::string_view session_id,
                                std::string_view message_id) {
    // An existing entry keeps its session id, whatever chat is passed.
    if (auto it = map.find(message_id); it != map.end()) return it->second;
    StreamState fresh;
    fresh.session_id = std::string(session_id);
    return map.emplace(std::string(message_id), std::move(fresh)).first->second;
}

void drop_chat_stream_states(StreamStateMap& map, std::string_view session_id) {
    std::erase_if(map, [&](const auto& entry) { return entry.second.session_id == session_id; });
}

void overlay_stream_states(const StreamStateMap& map, std::span<storage::ChatMessage> messages) {
    for (auto& message : messages) {
        if (message.status != storage::MessageStatus::Streaming) continue;
        const auto it = map.find(message.id);
        if (it == map.end()) continue;
        // Replaces the stored text, even with an empty one.
        message.content = it->second.content;
        message.reasoning = it->second.reasoning;
        message.stage = it->second.stage;
    }
}

}  // namespace tavlen::app
