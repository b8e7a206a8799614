#pragma once

// Which part of a chat's history stays verbatim when the older part is summarised or dropped. Pure
// functions over the stored rows; sizes are bytes of UTF-8 text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/chats.hpp"
#include "storage/tool_actions.hpp"

namespace tavlen::app {

using ReplayMap = std::unordered_map<std::string_view, std::vector<const storage::ToolReplay*>>;

// Each message id with its replays in replay order. The map points into `replays`, which must outlive it.
ReplayMap group_actions_by_message(std::span<const storage::ToolReplay> replays);

// The replays of one message, empty when it has none.
std::span<const storage::ToolReplay* const> replays_of(const ReplayMap& map, std::string_view message_id);

// Not failed, not a notice, and with content or at least one replayed call.
bool is_counted_message(const storage::ChatMessage& message, const ReplayMap& map);

// The index of the message with this id, or none.
std::optional<std::size_t> index_of_message(std::span<const storage::ChatMessage> messages, std::string_view id);

// The content bytes plus the argument and result bytes of the message's replays.
std::uint64_t message_size(const storage::ChatMessage& message, const ReplayMap& map);

// The bytes of history kept verbatim beside a fixed part of `fixed_bytes` in a window of `budget_window`
// tokens: half of what 2.4 bytes a token leave beside the fixed part, at most 0.9 bytes a token. Every
// division drops its remainder; a fixed part above the window's share gives 0.
std::uint64_t cut_budget(std::uint64_t budget_window, std::uint64_t fixed_bytes);

// The id of the first message to keep verbatim so that everything from it up to the end message fits
// `budget` bytes, starting at a user message where one allows; none when nothing would be dropped.
// Without an end id (or one not among the messages) the whole history is considered.
std::optional<std::string> choose_kept_messages(std::span<const storage::ChatMessage> messages,
                                                std::span<const storage::ToolReplay> replays,
                                                std::string_view end_id, std::uint64_t budget);

// As choose_kept_messages, but only an answer that moves the start of the verbatim history forward past
// the previous compaction's.
std::optional<std::string> choose_compaction_start(std::span<const storage::ChatMessage> messages,
                                                   std::span<const storage::ToolReplay> replays,
                                                   std::string_view end_id, std::uint64_t budget,
                                                   const storage::Compaction* previous);

}  // namespace tavlen::app
