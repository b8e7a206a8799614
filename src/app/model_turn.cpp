/*
 * Prepares one model request and reads how it ended: it loads the history to send, measures the
 * part that cannot be shortened, words the notice for a cut message and sorts the finished reply
 * into an outcome. Loading also writes to the run registry, where it marks whether another user
 * message is waiting.
 */
#include "app/model_turn.hpp"

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/run_registry.hpp"
#include "providers/provider_error.hpp"

namespace tavlen::app {

std::expected<TurnHistory, CommandError> load_turn_history(AppState& state, const std::string& session_id,
                                                           std::string_view message_id) {
    TurnHistory history;
    {
        auto db = state.db.lock();
        auto compaction = storage::get_latest_compaction(db->connection, session_id);
        if (!compaction) return std::unexpected(command_error_from(compaction.error()));
        history.compaction = std::move(*compaction);
    }
    // Both the messages and the tool replays are loaded from this id, so the two cover the same
    // stretch of the chat.
    std::optional<std::string> first_kept;
    if (history.compaction) first_kept = history.compaction->first_kept_message_id;
    {
        auto db = state.db.lock();
        auto messages = storage::load_model_history(db->connection, session_id, first_kept);
        if (!messages) return std::unexpected(command_error_from(messages.error()));
        history.messages = std::move(*messages);
    }

    // With u1, a1, u2 and a1 as the message, a1 turns after on and u2 then sets queued. The role
    // is tested before the id, so the message itself does not count.
    bool queued = false;
    bool after = false;
    for (const auto& m : history.messages) {
        if (after && m.role == storage::MessageRole::User) {
            queued = true;
            break;
        }
        if (m.id == message_id) after = true;
    }
    // Written on each load, so an earlier true drops back to false once nothing is waiting.
    with_run(state, session_id, [queued](ActiveRun* run) {
        if (run) run->message_queued = queued;
    });

    auto db = state.db.lock();
    auto replays = storage::load_tool_replay(db->connection, session_id, first_kept, kReplayKeptWhole);
    if (!replays) return std::unexpected(command_error_from(replays.error()));
    history.replays = std::move(*replays);
    return history;
}

std::uint64_t fixed_part_bytes(const PromptFrame& frame) {
    std::uint64_t bytes = frame.system.size();
    for (const auto& tool : frame.tools) bytes += dump_text(tool).size();
    return bytes;
}

// Widened to 64 bits before multiplying. The division rounds down: a window of 1001 gives a bound
// of 1801.
bool fixed_part_too_large(std::uint64_t fixed_bytes, std::uint32_t budget_window) {
    return fixed_bytes >= std::uint64_t{budget_window} * 180 / 100;
}

// Kilobytes round up, so a single byte shows as 1 KB.
std::string message_size_text(std::uint64_t bytes) {
    if (bytes < 1'024'000) return fmt::format("{} KB", (bytes + 1023) / 1024);
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

std::string message_cut_text(std::uint64_t size, std::uint64_t kept) {
    const auto half = message_size_text(kept / 2);
    // A kept size above the full size gives 0 here instead of wrapping around to a huge number.
    const std::uint64_t left_out = size > kept ? size - kept : 0;
    return fmt::format(
        "Your message is {}, more than this model's context window holds. Tavlen sent the first {} and the last "
        "{}; the {}% between them was left out.",
        message_size_text(size), half, half, left_out * 100 / std::max<std::uint64_t>(size, 1));
}

// Cancellation is tested first, so a stopped reply is not reported as an error, whatever its
// finish reason.
std::expected<TurnResult, CommandError> turn_outcome(const providers::ChatReply& reply, storage::AccessMode access) {
    if (reply.cancelled) return TurnResult{TurnResult::Kind::Stopped, {}};
    if (reply.finish_reason == "error")
        return std::unexpected(command_error_from_provider(providers::ProviderError::server_error("the reply broke off partway")));
    // Tested before the tool calls, because a reply cut at its length limit can end in a
    // half-written call.
    if (reply.finish_reason == "length") return TurnResult{TurnResult::Kind::CutOff, {}};
    if (access != storage::AccessMode::None && !reply.tool_calls.empty())
        return TurnResult{TurnResult::Kind::ToolCalls, reply.tool_calls};
    return TurnResult{TurnResult::Kind::Done, {}};
}

}  // namespace tavlen::app
