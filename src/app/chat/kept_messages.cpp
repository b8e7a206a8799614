/*
 * Turns a byte budget into the id of the message where the verbatim part of a chat begins. Replays
 * are first grouped by message id, so a message's size can include its tool calls, and messages
 * that don't count are dropped before any sizes are added up. The choice then works backwards from
 * the end message and settles on a user message where it can. choose_compaction_start runs the
 * same choice and rejects an answer that would not move past the previous compaction. An empty
 * answer means there is nothing to cut.
 */
#include "app/chat/kept_messages.hpp"

#include <algorithm>

namespace tavlen::app {

using storage::ChatMessage;
using storage::MessageRole;
using storage::MessageStatus;
using storage::ToolReplay;

ReplayMap group_actions_by_message(std::span<const ToolReplay> replays) {
    ReplayMap map;
    for (const ToolReplay& replay : replays) map[replay.message_id].push_back(&replay);
    return map;
}

std::span<const ToolReplay* const> replays_of(const ReplayMap& map, std::string_view message_id) {
    auto it = map.find(message_id);
    if (it == map.end()) return {};
    return it->second;
}

bool is_counted_message(const ChatMessage& message, const ReplayMap& map) {
    if (message.status == MessageStatus::Error || message.notice) return false;
    return !message.content.empty() || !replays_of(map, message.id).empty();
}

std::uint64_t message_size(const ChatMessage& message, const ReplayMap& map) {
    std::uint64_t size = message.content.size();
    for (const ToolReplay* replay : replays_of(map, message.id))
        size += replay->arguments.size() + replay->model_result.size();
    return size;
}

std::optional<std::size_t> index_of_message(std::span<const ChatMessage> messages, std::string_view id) {
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (messages[i].id == id) return i;
    return std::nullopt;
}

std::uint64_t cut_budget(std::uint64_t budget_window, std::uint64_t fixed_bytes) {
    const std::uint64_t share = budget_window * 240 / 100;
    // The comparison keeps the unsigned subtraction from wrapping. With a window of 8000 the share
    // is 19200: fixed_bytes of 5000 leave 14200, so the result is 7100, while fixed_bytes of 0
    // would give 9600 and is capped at 7200.
    const std::uint64_t beside = share > fixed_bytes ? share - fixed_bytes : 0;
    return std::min(beside / 2, budget_window * 90 / 100);
}

std::optional<std::string> choose_kept_messages(std::span<const ChatMessage> messages,
                                                std::span<const ToolReplay> replays, std::string_view end_id,
                                                std::uint64_t budget) {
    const ReplayMap map = group_actions_by_message(replays);
    std::size_t end = messages.size();
    if (!end_id.empty()) end = index_of_message(messages, end_id).value_or(messages.size());

    struct Entry {
        const ChatMessage* message;
        std::uint64_t size;
    };
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < end; ++i)
        if (is_counted_message(messages[i], map)) entries.push_back({&messages[i], message_size(messages[i], map)});
    if (entries.empty()) return std::nullopt;

    const auto is_user = [&](std::size_t i) { return entries[i].message->role == MessageRole::User; };
    const std::size_t n = entries.size();
    // The newest counted message is kept even when it alone is larger than the budget.
    std::size_t s = n - 1;
    std::uint64_t total = entries[n - 1].size;
    // Only the latest user message is tried here, since the loop ends at it whether or not its
    // tail fits. If it doesn't fit, the start stays at the last entry.
    for (std::size_t j = n; j-- > 0;) {
        if (!is_user(j)) continue;
        std::uint64_t tail = 0;
        for (std::size_t i = j; i < n; ++i) tail += entries[i].size;
        if (tail <= budget) {
            s = j;
            total = tail;
        }
        break;
    }
    while (s > 0 && total + entries[s - 1].size <= budget) total += entries[--s].size;
    // Moves the start forward to a user message, giving up entries that would have fitted. With
    // user 10, assistant 30, user 5, assistant 20 and a budget of 60, the walk back stops at the
    // assistant's 30 and this step moves on to the user's 5. With no user message from there on,
    // the start stays.
    for (std::size_t i = s; i < n; ++i) {
        if (is_user(i)) {
            s = i;
            break;
        }
    }
    if (s == 0) return std::nullopt;
    return entries[s].message->id;
}

std::optional<std::string> choose_compaction_start(std::span<const ChatMessage> messages,
                                                   std::span<const ToolReplay> replays, std::string_view end_id,
                                                   std::uint64_t budget, const storage::Compaction* previous) {
    std::optional<std::string> answer = choose_kept_messages(messages, replays, end_id, budget);
    if (previous == nullptr || !answer) return answer;
    const std::optional<std::size_t> at = index_of_message(messages, *answer);
    if (!at) return std::nullopt;
    const std::optional<std::size_t> before = index_of_message(messages, previous->first_kept_message_id);
    // A previous start that is not among the messages doesn't block the answer.
    if (before && *before >= *at) return std::nullopt;
    return answer;
}

}  // namespace tavlen::app
