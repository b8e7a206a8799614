#pragma once

// Compaction of a long chat: the chat's own model summarises the older messages, the summary is stored
// as a completed compaction, and from then on requests carry the summary instead of those messages.
// One compaction per chat at a time; a reply that starts in the chat supersedes it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/command_error.hpp"
#include "app/chat/context_probe.hpp"
#include "app/chat/kept_messages.hpp"
#include "core/cancel_token.hpp"
#include "core/runtime.hpp"
#include "storage/chats.hpp"
#include "storage/tool_actions.hpp"

namespace tavlen::app {

class App;
struct AppState;

// What the user is told when no summary could be had.
inline constexpr std::string_view kSummaryFailedText = "the model could not summarise this chat; nothing was changed";

enum class SummaryOutcome {
    Stored,            // a completed compaction was inserted
    Failed,            // no usable summary; nothing stored
    NothingToCompact,  // nothing would be dropped
};

// Receives each compaction summarise_history stores, right after it is stored.
using CompactionHook = std::function<void(const storage::Compaction&)>;

// One transcript block per counted message of `range`, in order: "USER: …" or "ASSISTANT: …", then for
// each replayed call "\n[tool arguments]\nresult" with arguments and result cut to their first 2048 bytes
// at a character start.
std::vector<std::string> build_transcript(std::span<const storage::ChatMessage> range, const ReplayMap& replays);

// The transcript a summary request carries, within `budget` bytes: the earlier summary when there is one,
// the opening user block (up to a quarter of the budget) and as many of the newest blocks as fit, with
// "[Older messages were left out here.]" once where older blocks were left out or shortened.
std::string compose_summary_transcript(std::span<const storage::ChatMessage> range, const ReplayMap& replays,
                                       const std::optional<std::string>& earlier_summary, std::uint64_t budget);

// The kept-part budget in bytes for a window of `window` tokens and a fixed part of `fixed_bytes` bytes.
std::uint64_t kept_part_budget(std::uint64_t window, std::uint64_t fixed_bytes);

struct SummaryInputs {
    WindowAnswer window;  // as resolve_context_window answered it, unscaled
    std::string provider_id;
    std::string model_id;
    core::CancelToken cancel;
    CompactionHook hook;  // may be empty
    std::string session_id;
    std::span<const storage::ChatMessage> messages;
    std::span<const storage::ToolReplay> replays;
    std::optional<std::string> end_message_id;  // none: every message counts
    std::uint32_t shaping_window = 0;           // h: the window shaping used, in tokens
    std::uint64_t fixed_bytes = 0;              // F
};

// Asks the chat's model, in up to four requests that shrink after each refusal for size, for a summary of
// the messages before the part that stays verbatim, and stores it. Errors: cancelled "cancelled" when the
// token fires; storage when the latest compaction cannot be read. The inputs must outlive the call.
core::Task<std::expected<SummaryOutcome, CommandError>> summarise_history(AppState& state, const SummaryInputs& inputs);

// Compacts an idle chat now, announcing the work with context_changed before and after and the stored
// compaction with compaction_added. Null also when nothing needed compacting, and when a reply took the
// chat meanwhile (then without the closing event). Errors: not_found, invalid_input for a chat without a
// provider, busy, cancelled, storage, and provider with kSummaryFailedText.
core::Task<std::expected<void, CommandError>> compact_chat(App& app, std::string session_id);

// compact_chat for a chat whose reply ended after the user asked for a compaction; a failure is a line on
// standard error. Spawn it; nobody waits for it.
core::Task<void> compact_after_reply(App& app, std::string session_id);

}  // namespace tavlen::app
