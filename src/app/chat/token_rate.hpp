#pragma once

// A chat's token rate: the bytes of a request per prompt token its server counted, kept between 1 and 3.
// Budgets are bytes and windows are tokens; the rate turns one into the other better than the default of
// 3 bytes per token once a server has told.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/chat/history_shaping.hpp"
#include "app/chat/prompt_frame.hpp"
#include "storage/chats.hpp"
#include "storage/tool_actions.hpp"

namespace tavlen::app {

struct AppState;

// Remembers the chat's rate (none clears it) and stores it when it differs from what was known. A failed
// store is ignored: memory keeps the new value. Never holds the cache lock and the database lock together.
void set_token_rate(AppState& state, const std::string& session_id, std::optional<float> rate);

// Once per chat while the program runs, and only while the chat has no rate: the rate its previous
// answer's reported prompt count gives, shaped as this turn's request is. Silent when nothing is learned.
void learn_token_rate(const storage::ChatSession& chat, AppState& state, std::span<const storage::ChatMessage> messages,
                      std::span<const storage::ToolReplay> replays, std::string_view message_id,
                      const PromptFrame& frame, std::optional<std::uint32_t> window);

// After an answer that reported `prompt_tokens` for the request `sent`: a ratio within 1..3 becomes the
// rate; a count far below what 3 bytes per token would give clears a stored rate that overstates it.
void learn_rate_after_answer(AppState& state, const std::string& session_id, const ShapedHistory& sent,
                             std::optional<std::uint32_t> prompt_tokens);

}  // namespace tavlen::app
