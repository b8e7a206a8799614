#pragma once

// How full a chat's context is: the window of its model, looked up once per probe and remembered by
// model, and the measurement of the chat's next request against it. The context meter, compaction and
// the reply loop all measure through here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/base/command_error.hpp"
#include "app/base/events.hpp"
#include "app/chat/prompt_frame.hpp"
#include "app/chat/run_context.hpp"
#include "core/cancel_token.hpp"
#include "core/runtime.hpp"
#include "storage/chats.hpp"
#include "storage/tool_actions.hpp"

namespace tavlen::app {

struct AppState;

// The window an answer gives, none unless known.
inline std::optional<std::uint32_t> known_window(WindowAnswer answer) {
    return answer.known ? std::optional<std::uint32_t>(answer.window) : std::nullopt;
}

// The chat as stored: not_found "chat not found", or storage.
std::expected<storage::ChatSession, CommandError> load_session(AppState& state, const std::string& session_id);

// The record one measurement, compaction or reply works from, built from the chat as stored now; reads the
// chat's workspace under the database lock (a workspace that cannot be read counts as none). Announces
// nothing: `app` stays null.
RunContext make_context_probe(AppState& state, const storage::ChatSession& chat, const std::string& provider_id,
                                core::CancelToken cancel);

// The probe's window: from its cell once a lookup succeeded, otherwise asked of the model server (the
// request ends when the probe's token is cancelled). A reported window is remembered for the model; a
// lookup that fails or is cancelled answers from what is remembered and leaves the cell empty, so the next
// call tries again.
core::Task<WindowAnswer> resolve_context_window(AppState& state, RunContext& probe);

// Records the chat's context use after a compaction or a retry. `window_status` is 0 or 1 as the window
// lookup gave it.
void record_context_use(AppState& state, const std::string& session_id, std::uint32_t used,
                        std::uint32_t window_status, std::uint32_t window);

// The last state reported for the chat, and replacing it.
std::optional<ContextState> cached_context_state(AppState& state, const std::string& session_id);
void store_context_state(AppState& state, const ContextState& context);

// A chat measured: its state and what the measurement read and built, for compaction to work from.
struct Measurement {
    ContextState state;
    std::vector<storage::ChatMessage> messages;
    std::vector<storage::ToolReplay> replays;
    PromptFrame frame;
    std::uint64_t fixed_bytes = 0;  // F: the request's fixed part, in bytes
    std::uint32_t window = 0;       // W_eff: the window shaping used, in tokens
};

// Measures the chat's next request with the window given, its system prompt built as the chat's next
// reply would get it (the probe keeps the texts it read). `earlier` is the prompt of an earlier
// measurement of the same chat, reused as it is. Errors: storage, and the prompt's.
core::Task<std::expected<Measurement, CommandError>> measure_context(AppState& state, RunContext& probe,
                                                                     WindowAnswer window, bool compacting,
                                                                     const PromptFrame* earlier = nullptr);

}  // namespace tavlen::app
