#pragma once

// The context check of a model turn: before a request goes out, whether the chat's history must be
// compacted first (the user asked for it while the reply ran, or the request fills most of the model's
// window), the cut recorded when no summary can be had, and the chat's context meter before the request
// and after the answer. Locks are taken one at a time and never across a wait.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/base/app_state.hpp"
#include "app/base/command_error.hpp"
#include "app/base/events.hpp"
#include "app/chat/compaction.hpp"
#include "app/chat/context_probe.hpp"
#include "app/chat/history_shaping.hpp"
#include "app/chat/model_turn.hpp"
#include "app/chat/run_context.hpp"
#include "core/runtime.hpp"
#include "providers/chat_stream.hpp"
#include "storage/chats.hpp"
#include "storage/tool_actions.hpp"

namespace tavlen::app {

// Asks for a summary of the messages before the step's message, against the window resolved afresh,
// with the budget window and the request's fixed part (bytes) given; fails with cancelled when the run
// was stopped, storage when the summary cannot be stored.
using Summarise = std::function<core::Task<std::expected<SummaryOutcome, CommandError>>(
    std::uint32_t budget_window, std::uint64_t fixed_bytes)>;

// Shapes the step's history again, with the arguments it was first shaped with.
using Reshape = std::function<std::expected<ShapedHistory, CommandError>()>;

// What the context check of one step works on; everything it points at outlives the check.
struct ContextCheck {
    const RunContext& run;  // its chat, and the handle events go out through
    AppState& state;
    std::span<const storage::ChatMessage> history;
    std::span<const storage::ToolReplay> replays;
    std::string message_id;  // the step's assistant message
    Summarise summarise;
};

// The summary text of a cut made because the model could not summarise.
inline constexpr std::string_view kFailedSummaryCut = "Couldn't compact, oldest messages were dropped";

// store_context_state, then context_changed with the state when the run has an application handle.
void publish_context_state(const RunContext& run, AppState& state, const ContextState& context);

// Whether a step that was not asked to compact compacts on its own: the request fills 80 % of the known
// window (or left something out that a compaction could bring back), and since the last compaction
// against the same window the use grew by at least a tenth of it.
bool should_compact(const ShapedHistory& shaped, std::optional<std::uint32_t> window,
                    const std::optional<LastContextUse>& last_use);

// Stores the reply's one cut record: its history starts at the earliest user message from which the rest
// up to the step's message fits `budget` bytes (else at the step's message), with the failed-summary text
// after a failed summary, else an empty one, and announces it. Once one is stored, later calls do
// nothing; a record that cannot be stored is one line on standard error and leaves the reply free to
// try again.
void record_cut(const ContextCheck& check, std::uint64_t budget, ReplyTurnState& turn);

// Summarises now, with `window` as the budget window: the chat is shown compacting while the summary is
// made, and no failure leaves it shown so. A model that could not summarise marks the reply and records
// a cut instead, which is success; a failing summary request is the error.
core::Task<std::expected<void, CommandError>> compact_if_needed(const ContextCheck& check,
                                                                const ShapedHistory& shaped,
                                                                ReplyTurnState& turn, std::uint32_t window);

// The check before a request (not on a retry after a refusal for size): takes the chat out of the
// pending compactions, compacts or cuts when asked or when should_compact says so, shapes again after a
// compaction, and publishes the request's context state. Gives the history to send; fails when the
// compaction or the new shaping fails. `window` is the model's window as resolved, unscaled.
core::Task<std::expected<ShapedHistory, CommandError>> check_context_before_request(
    const ContextCheck& check, ShapedHistory shaped, ReplyTurnState& turn,
    std::optional<std::uint32_t> window, const Reshape& reshape);

// The context use after an answer of `answer_bytes` (its text and every tool call's arguments) to the
// request measured in `request`: the reported prompt tokens plus an estimate of the answer when that count
// is plausible (at least half the request's estimate), else an estimate of both. `rate` is the chat's
// bytes per token, if learned. The rest of the state comes from the request's, `pending` aside.
ContextState context_after_answer(const ShapedHistory& request, std::uint64_t answer_bytes,
                                  std::optional<std::uint32_t> prompt_tokens, std::optional<float> rate,
                                  bool pending);

// The bytes of an answer for context_after_answer.
std::uint64_t answer_bytes(std::string_view content, std::span<const providers::ToolCall> calls);

// context_after_answer with the chat's token rate and pending mark, published.
void publish_context_after_answer(const RunContext& run, AppState& state, const ShapedHistory& request,
                                  std::uint64_t answer_bytes, std::optional<std::uint32_t> prompt_tokens);

}  // namespace tavlen::app
