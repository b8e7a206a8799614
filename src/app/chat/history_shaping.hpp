#pragma once

// A chat's stored messages and tool calls turned into the message list of one model request, within the
// byte budgets its context window allows, and how full that context will be. Reads the database, never
// writes, emits nothing. Sizes are bytes of UTF-8 text; a window is in tokens.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/command_error.hpp"
#include "app/base/events.hpp"
#include "app/chat/kept_messages.hpp"
#include "app/chat/prompt_frame.hpp"
#include "providers/chat_request.hpp"
#include "storage/chats.hpp"
#include "storage/tool_actions.hpp"

namespace tavlen::app {

struct AppState;

// ---- Compaction carry-in ------------------------------------------------------------------------------

struct CarryIn {
    bool in_use = false;
    std::size_t first_kept = 0;  // index of the compaction's first kept message; 0 when not in use
    std::optional<storage::Compaction> compaction;  // when in use
    std::vector<storage::ToolReplay> carried;       // oldest first; the results still in force
};

// Whether the latest completed compaction applies to a request ending before index `current`, and which
// older skill loads and unsettled team results must be repeated, newest preferred within their budget.
CarryIn select_carry_in(const std::optional<storage::Compaction>& compaction,
                        std::span<const storage::ChatMessage> messages,
                        std::span<const storage::ToolReplay> replays, std::size_t current,
                        std::optional<std::uint32_t> window);

// The summary's bytes plus the argument and result bytes of every carried result.
std::uint64_t carry_in_bytes(const CarryIn& carry);

// The frame's system text, with the summary and the repeated results when the compaction is in use.
std::string compose_system_text(std::string_view frame_system, const CarryIn& carry);

// A compacted history must not open with a model's message: the model would answer a question it never
// sees.
bool summary_note_needed(const CarryIn& carry, std::span<const providers::RequestMessage> messages);

// The member `key` of a JSON object text when it is a string; none for anything else.
std::optional<std::string> json_string_field(std::string_view text, std::string_view key);

// ---- Context use ----------------------------------------------------------------------------------------

struct ContextEstimate {
    bool measured = false;
    std::uint32_t measured_prompt_tokens = 0;
    std::uint64_t bytes_since_measure = 0;
    std::uint32_t used = 0;
    bool estimated = true;
};

// Tokens of `bytes` bytes at the learned rate (bytes per token), else at 3 bytes per token.
std::uint32_t estimate_tokens(std::uint64_t bytes, std::optional<float> rate);

// The request's tokens: the server's last prompt count plus an estimate of what came since, when that
// count is plausible; else an estimate of the whole request.
ContextEstimate estimate_context_use(std::span<const storage::ChatMessage> messages, const ReplayMap& replays,
                                     std::size_t current, const storage::Compaction* compaction,
                                     std::uint64_t request_bytes, std::optional<float> rate);

struct CompactionRoom {
    std::uint32_t budget_window = 0;
    bool can_compact = false;
};

CompactionRoom check_compaction_room(std::span<const storage::ChatMessage> messages,
                                     std::span<const storage::ToolReplay> replays,
                                     std::string_view current_message_id, const storage::Compaction* compaction,
                                     std::uint64_t request_bytes, std::uint64_t fixed_bytes,
                                     std::optional<std::uint32_t> window);

// A compaction the user asked for waits for this chat's running reply.
bool is_compacting(AppState& state, const std::string& session_id);

// ---- History shaping ------------------------------------------------------------------------------------

struct ShapedHistory {
    providers::ChatRequest request;
    ContextState context;
    // (bytes before, bytes of head and tail kept) of the newest user message when its middle was left out.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> user_cut;
    bool measured = false;
    std::uint32_t measured_prompt_tokens = 0;
    std::uint64_t bytes_since_measure = 0;
    std::uint64_t request_bytes = 0;
    std::uint64_t fixed_bytes = 0;  // the final system text plus the tool definitions
    std::uint32_t budget_window = 0;
    bool left_out = false;  // something of the sent range was cut or left out for lack of room
};

// Everything shaping needs besides the rows, as read from the database and the caches.
struct ShapeInputs {
    std::string session_id;
    std::string model_id;
    std::optional<storage::Compaction> compaction;  // the latest completed one
    std::optional<float> token_rate;
    storage::ThinkingLevel thinking = storage::ThinkingLevel::Default;
    bool pending = false;  // is_compacting
};

// The text when it fits `limit` bytes; else its longest prefix within `limit` on a character boundary,
// followed by `note` (not counted against the limit).
std::string cut_with_note(std::string_view text, std::uint64_t limit, std::string_view note);

// The pure part of shaping, for callers that already hold what the database would give.
ShapedHistory shape_history_rows(const ShapeInputs& inputs, std::span<const storage::ChatMessage> messages,
                                 std::span<const storage::ToolReplay> replays, std::string_view current_message_id,
                                 const PromptFrame& frame, std::optional<std::uint32_t> window);

// Reads the latest compaction, the chat's token rate, its thinking level and the pending mark, then
// shapes. Fails only when the compaction cannot be read.
std::expected<ShapedHistory, CommandError> shape_history(const storage::ChatSession& chat, AppState& state,
                                                         std::span<const storage::ChatMessage> messages,
                                                         std::span<const storage::ToolReplay> replays,
                                                         std::string_view current_message_id,
                                                         const PromptFrame& frame,
                                                         std::optional<std::uint32_t> window);

}  // namespace tavlen::app
