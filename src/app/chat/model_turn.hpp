#pragma once

// The model half of one step of a reply: the chat's history and system prompt become one request that
// fits the model's context window, its answer streams into the step's buffers, and the reply loop learns
// what came back.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/command_error.hpp"
#include "app/chat/prompt_frame.hpp"
#include "core/runtime.hpp"
#include "providers/chat_stream.hpp"
#include "providers/provider_error.hpp"
#include "storage/chats.hpp"
#include "storage/tool_actions.hpp"

namespace tavlen::app {

struct AppState;
struct RunContext;

// Kept by the reply loop across the steps of one reply; empty when the reply starts.
struct ReplyTurnState {
    // Bytes kept of the newest user message when this reply last recorded that it was cut.
    std::optional<std::uint64_t> noted_message_cut;
    // The counts the last streamed answer reported; stored with the step.
    std::optional<providers::UsageCounts> last_usage;
    // A summary attempt in this reply ended without a summary: later steps only cut.
    bool summary_failed = false;
    // A cut record was stored in this reply.
    bool cut_recorded = false;
};

// Why a turn failed: the error its step stores, and, when the request to the model server is what
// failed, the kind of that failure, so that the reply loop can tell a server it could not reach from one
// that answered with an error. Any other failure (a chat that cannot be read, a stop) has no kind.
struct TurnError : CommandError {
    TurnError(CommandError error, std::optional<providers::ProviderError::Kind> server_failure = std::nullopt)
        : CommandError(std::move(error)), server_failure(server_failure) {}

    std::optional<providers::ProviderError::Kind> server_failure;
};

// The failure of a request to the model server, its kind kept.
TurnError server_turn_error(const providers::ProviderError& error);

// What a successful turn hands back to the reply loop.
struct TurnResult {
    enum class Kind { ToolCalls, Done, CutOff, Stopped };
    Kind kind = Kind::Done;
    std::vector<providers::ToolCall> tool_calls;  // ToolCalls only, in the model's order

    bool operator==(const TurnResult&) const = default;
};

// The tools whose old calls keep their arguments and results when a compaction stands for their message:
// what they brought in is still in force.
inline constexpr std::array<std::string_view, 4> kReplayKeptWhole = {"skill_load", "team_wait", "team_delegate",
                                                                     "team_review"};

// What a turn sends of the chat: its latest completed compaction, the messages and the tool calls.
struct TurnHistory {
    std::optional<storage::Compaction> compaction;
    std::vector<storage::ChatMessage> messages;
    std::vector<storage::ToolReplay> replays;
};

// What one turn works with. The references belong to the reply loop and outlive the turn.
struct TurnInputs {
    std::optional<std::string> pending_note;  // the loop's one-shot note, sent after the history
    RunContext& run;
    AppState& state;
    std::string message_id;  // the assistant message this step streams into
    ReplyTurnState& turn;
    std::string& content;  // the step's answer and reasoning, empty when the step starts
    std::string& reasoning;
    std::optional<std::string> unreviewed;  // the reply's note on changes nobody reviewed yet
};

// One model turn: the request built and kept within the model's window, its answer streamed into the
// step's buffers and announced as it grows. Sent again (at most three times) only when the server refused
// it for its size; any other failure is the loop's to decide on.
core::Task<std::expected<TurnResult, TurnError>> model_turn(TurnInputs in);

// Reads the history under the database lock, one statement group at a time, and marks the chat's run as
// having a queued message when a user message follows `message_id` (it is answered by one more step).
std::expected<TurnHistory, CommandError> load_turn_history(AppState& state, const std::string& session_id,
                                                           std::string_view message_id);

// The bytes a request spends before any message: the system text and each tool definition as compact
// JSON.
std::uint64_t fixed_part_bytes(const PromptFrame& frame);

// Whether the fixed part takes more than about half of a window of `budget_window` tokens.
bool fixed_part_too_large(std::uint64_t fixed_bytes, std::uint32_t budget_window);

// The notice a chat shows once when its fixed part leaves too little room for messages.
inline constexpr std::string_view kFixedPartNotice =
    "This model's context window is too small for this chat's Mode, project rules and skills: they take more than half of it before any message. Earlier messages will be summarised or left out after a few steps. Use a model or server setting with a larger context window, attach fewer skills, or pick a Mode with fewer tools.";

inline constexpr std::string_view kThinkingNotice =
    "This model's server didn't take the Thinking setting, so the model thinks as it would by itself.";

// "12 KB" below 1,024,000 bytes (rounded up), "2.9 MB" from there.
std::string message_size_text(std::uint64_t bytes);

// The record of a user message whose middle was left out: `size` bytes of which `kept` (head and tail)
// were sent.
std::string message_cut_text(std::uint64_t size, std::uint64_t kept);

// The turn's result from a finished stream, checked in this order: stopped, broken off, cut off at the
// output limit, tool calls when the chat may use tools, done.
std::expected<TurnResult, TurnError> turn_outcome(const providers::ChatReply& reply, storage::AccessMode access);

}  // namespace tavlen::app
