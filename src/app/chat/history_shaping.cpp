/*
 * Turns a chat's stored messages, tool results and latest compaction into one model request held
 * to a byte budget, and derives the context figures from the result. shape_history reads the
 * inputs from the database and the state; shape_history_rows then works on plain data alone. It
 * chooses what a compaction carries over, spends the budget on the user's messages first and on
 * the rest second, both newest first, and puts the survivors back in order. Windows are in tokens
 * and budgets in bytes, with 3 bytes to a token where no learned rate applies.
 */
#include "app/chat/history_shaping.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/app_state.hpp"
#include "app/chat/model_turn.hpp"
#include "app/chat/provider_lookup.hpp"
#include "core/limits.hpp"
#include "core/text_lines.hpp"
#include "core/utf8.hpp"

namespace tavlen::app {

using providers::RequestMessage;
using providers::ToolCall;
using storage::ChatMessage;
using storage::Compaction;
using storage::MessageRole;
using storage::MessageStatus;
using storage::ToolReplay;

namespace {

constexpr std::string_view kSummaryHead = "The conversation so far was compacted. This is a summary of the earlier messages:\n\n";
constexpr std::string_view kRepeatedHead = "\n\nThese earlier tool results are still in force and are repeated in full:";
constexpr std::string_view kSummaryNote = "(The conversation so far is summarised in the system prompt.)";
constexpr std::string_view kMessageRestNote =
    "\n\n[Tavlen left out the rest of this message: it was too long to send in full.]";
constexpr std::string_view kResultRestNote =
    "\n\n[Tavlen left out the rest of this result: it did not fit the context window. Ask for less at a time, such as a line range of a file, a narrower search or shorter output.]";
constexpr std::string_view kStoppedReply = "[Stopped by the user before answering.]";

using core::less;

// Counts what grows with use, the arguments and the result; the tool's name is left out of the
// sizes.
std::uint64_t replay_bytes(const ToolReplay& replay) {
    return replay.arguments.size() + replay.model_result.size();
}

bool is_failed(const ChatMessage& message) { return message.status == MessageStatus::Error; }

// The keys are views of the ids in the messages, so the index must not outlive them. Of two equal
// ids the first keeps its place.
std::unordered_map<std::string_view, std::size_t> index_by_id(std::span<const ChatMessage> messages) {
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) index.emplace(messages[i].id, i);
    return index;
}

// An empty or unknown id gives the end of the list, which makes the whole history count as earlier
// than the current message.
std::size_t current_index(std::span<const ChatMessage> messages, std::string_view current_message_id) {
    if (current_message_id.empty()) return messages.size();
    return index_of_message(messages, current_message_id).value_or(messages.size());
}

// The job ids a team result names in lines "Job <id> (...".
std::vector<std::string_view> named_jobs(std::string_view result) {
    std::vector<std::string_view> jobs;
    for (const std::string_view line : core::text_lines(result)) {
        if (!line.starts_with("Job ")) continue;
        const std::string_view rest = line.substr(4);
        const std::size_t space = rest.find(' ');
        // The id counts only when " (" follows it: "Job a1 (done)" names a1, "Job a1 failed"
        // nothing. The length is tested before the character after the space is read.
        if (space == std::string_view::npos || space + 1 >= rest.size() || rest[space + 1] != '(') continue;
        jobs.push_back(rest.substr(0, space));
    }
    return jobs;
}

// The job a later call settles: a successful review, or any other call that applies a job's result.
std::optional<std::string> settled_job(const ToolReplay& replay) {
    if (replay.tool == "team_review") {
        // A review that failed settles nothing, so the job's result is still carried over.
        if (replay.model_result.starts_with("Error (")) return std::nullopt;
        return json_string_field(replay.arguments, "job_id");
    }
    return json_string_field(replay.arguments, "from_job");
}

// A model sees the call under its stored name only when that is a valid function name.
std::string sendable_tool_name(const std::string& name) {
    // Allows 1 to 64 letters, digits, "-" and "_". A name such as "files.read" goes out as
    // "unknown_tool", and the call id still ties the result to it.
    const bool valid = !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    return valid ? name : "unknown_tool";
}

std::uint64_t compact_json_bytes(const Json& value) { return value.dump().size(); }

}  // namespace

// Parsing is told not to throw: bad JSON gives a value that is not an object and so ends as none,
// like a missing key or a value that is not a string.
std::optional<std::string> json_string_field(std::string_view text, std::string_view key) {
    const Json value = Json::parse(text, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Decides whether the compaction applies to this request and which tool results from before its
// first kept message must be repeated, because their messages are no longer sent.
CarryIn select_carry_in(const std::optional<Compaction>& compaction, std::span<const ChatMessage> messages,
                        std::span<const ToolReplay> replays, std::size_t current,
                        std::optional<std::uint32_t> window) {
    CarryIn carry;
    if (!compaction || messages.empty() || current == 0) return carry;
    const auto index = index_by_id(messages);
    const auto kept = index.find(compaction->first_kept_message_id);
    // When the first kept message is gone, or is not earlier than the current one, the compaction
    // is not applied at all.
    if (kept == index.end() || kept->second >= current) return carry;
    carry.in_use = true;
    carry.first_kept = kept->second;
    carry.compaction = compaction;

    // One walk from the newest replay: `settled` holds what every later replay settled, whatever its
    // message, exactly as when it is gathered afresh for each team result.
    std::unordered_set<std::string> settled;
    std::unordered_set<std::string> skills_seen;
    std::vector<const ToolReplay*> chosen;  // newest first
    for (std::size_t i = replays.size(); i-- > 0;) {
        const ToolReplay& replay = replays[i];
        const auto at = index.find(replay.message_id);
        // Results of failed or missing messages are not carried, yet what they settled still
        // counts further down.
        if (at != index.end() && !is_failed(messages[at->second])) {
            // Results from the first kept message on go out with their own messages, so repeating
            // them would send them twice.
            const bool before_kept = at->second < carry.first_kept;
            if (replay.tool == "team_delegate" || replay.tool == "team_wait") {
                if (before_kept) {
                    // One open job is enough: a result naming jobs a and b is still carried when
                    // only a was settled later.
                    const auto jobs = named_jobs(replay.model_result);
                    const bool open = std::ranges::any_of(
                        jobs, [&](std::string_view job) { return !settled.contains(std::string(job)); });
                    if (!jobs.empty() && (settled.empty() || open)) chosen.push_back(&replay);
                }
            } else if (replay.tool == "skill_load") {
                std::string name = json_string_field(replay.arguments, "name").value_or("");
                // The name is noted even when this load is among the kept messages, so an older
                // load of the same skill is not repeated. Swapping the two conditions would lose
                // that.
                if (skills_seen.insert(std::move(name)).second && before_kept) chosen.push_back(&replay);
            }
        }
        // Added after the choice above, so a call settles jobs only for results older than itself.
        if (auto job = settled_job(replay)) settled.insert(std::move(*job));
    }

    // The window is in tokens and this budget in bytes: 8192 gives 4915. Widening to 64 bits first
    // keeps the product from overflowing.
    std::uint64_t left = window ? std::uint64_t{*window} * 60 / 100 : 52429;
    std::vector<const ToolReplay*> fitted;
    for (const ToolReplay* replay : chosen) {
        const std::uint64_t bytes = replay_bytes(*replay);
        // Skips instead of stopping, so an older, smaller result can still fit. With 4915 bytes
        // and sizes 4000, 1200 and 800, the first and third are carried.
        if (bytes > left) continue;
        left -= bytes;
        fitted.push_back(replay);
    }
    // The choice was made newest first; walking it backwards gives the text oldest first. The
    // replays are copied, so the result does not point into the caller's list.
    for (auto it = fitted.rbegin(); it != fitted.rend(); ++it) carry.carried.push_back(**it);
    return carry;
}

// Counts the summary and the repeated results, without the headings that compose_system_text puts
// around them.
std::uint64_t carry_in_bytes(const CarryIn& carry) {
    std::uint64_t bytes = carry.compaction ? carry.compaction->summary.size() : 0;
    for (const ToolReplay& replay : carry.carried) bytes += replay_bytes(replay);
    return bytes;
}

// The frame's text comes first, then the summary, then the repeated results. Without a frame text
// the separator is left out too.
std::string compose_system_text(std::string_view frame_system, const CarryIn& carry) {
    if (!carry.in_use || !carry.compaction) return std::string(frame_system);
    std::string text(kSummaryHead);
    text += carry.compaction->summary;
    if (!carry.carried.empty()) {
        text += kRepeatedHead;
        for (const ToolReplay& replay : carry.carried)
            text += fmt::format("\n\n[{} {}]\n{}", replay.tool, replay.arguments, replay.model_result);
    }
    if (frame_system.empty()) return text;
    return fmt::format("{}\n\n---\n\n{}", frame_system, text);
}

// Must be asked before the system message is inserted, since that would then be the first message
// and never the user's.
bool summary_note_needed(const CarryIn& carry, std::span<const RequestMessage> messages) {
    return carry.in_use && !messages.empty() && messages.front().role != MessageRole::User;
}

std::uint32_t estimate_tokens(std::uint64_t bytes, std::optional<float> rate) {
    if (rate) {
        const double tokens = std::ceil(static_cast<double>(bytes) / static_cast<double>(*rate));
        // Written so that a quotient that is not a number gives 0 and never reaches the cast.
        if (!(tokens > 0)) return 0;  // also a rate that is not a positive number
        // The size is tested before the cast, because converting a double beyond the 32-bit range
        // is undefined.
        return tokens >= static_cast<double>(core::kU32Max) ? static_cast<std::uint32_t>(core::kU32Max)
                                                      : static_cast<std::uint32_t>(tokens);
    }
    // Rounds up: 10 bytes give 4 tokens.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>((bytes + 2) / 3, core::kU32Max));
}

// Prefers a prompt count stored with a message over a guess. It walks back to the newest message
// that has one and adds an estimate of everything from that message on: a count of 4000 and 900
// bytes without a rate give 4300.
ContextEstimate estimate_context_use(std::span<const ChatMessage> messages, const ReplayMap& replays,
                                     std::size_t current, const Compaction* compaction,
                                     std::uint64_t request_bytes, std::optional<float> rate) {
    ContextEstimate estimate;
    std::uint64_t after = 0;
    for (std::size_t i = std::min(current, messages.size()); i-- > 0;) {
        const ChatMessage& message = messages[i];
        if (is_failed(message) || message.notice) continue;
        // Counts from before the compaction measured a prompt that still held the messages the
        // summary now replaces, so the walk ends here.
        if (compaction && message.created_at < compaction->created_at) break;
        after += message_size(message, replays);
        if (message.prompt_tokens) {
            estimate.measured = true;
            estimate.measured_prompt_tokens = *message.prompt_tokens;
            estimate.bytes_since_measure = after;
            break;
        }
    }
    if (estimate.measured) {
        const std::uint64_t prompt = estimate.measured_prompt_tokens;
        // The count is used only when it is at least half of what the older part of the request
        // would be estimated at. With 30000 request bytes, 3000 of them newer, that part comes to
        // 9000 tokens: a count of 4500 is accepted, 1000 is not.
        if (2 * prompt >= estimate_tokens(less(request_bytes, after), rate)) {
            estimate.used =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(prompt + estimate_tokens(after, rate), core::kU32Max));
            estimate.estimated = false;
            return estimate;
        }
    }
    // The measured fields stay filled here although the figure itself is an estimate of the whole
    // request.
    estimate.used = estimate_tokens(request_bytes, rate);
    estimate.estimated = true;
    return estimate;
}

CompactionRoom check_compaction_room(std::span<const ChatMessage> messages, std::span<const ToolReplay> replays,
                                     std::string_view current_message_id, const Compaction* compaction,
                                     std::uint64_t request_bytes, std::uint64_t fixed_bytes,
                                     std::optional<std::uint32_t> window) {
    // Without a known window the request's own size stands in for it: 30000 bytes count as a
    // window of 10000.
    const std::uint64_t wc = window ? std::uint64_t{*window} : std::min<std::uint64_t>((request_bytes + 2) / 3, core::kU32Max);
    const std::uint64_t budget = cut_budget(wc, fixed_bytes);
    CompactionRoom room;
    room.budget_window = static_cast<std::uint32_t>(wc);
    // Only asks whether a starting point for a compaction exists within the budget; the point
    // itself is not kept.
    room.can_compact = choose_compaction_start(messages, replays, current_message_id, budget, compaction).has_value();
    return room;
}

bool is_compacting(AppState& state, const std::string& session_id) {
    return state.pending_compactions.lock()->contains(session_id);
}

// The limit holds for the text alone, so a cut result is longer than it by the note. The cut moves
// to a character boundary so that no UTF-8 sequence is split.
std::string cut_with_note(std::string_view text, std::uint64_t limit, std::string_view note) {
    if (text.size() <= limit) return std::string(text);
    std::string cut(text.substr(0, core::floor_char_boundary(text, static_cast<std::size_t>(limit))));
    cut += note;
    return cut;
}

namespace {

// One stored message as it goes out: the message itself, then one tool message per replayed call.
struct Group {
    // Position in the stored list, by which the groups are put back in order after they were taken
    // newest first.
    std::size_t index = 0;
    std::vector<RequestMessage> messages;
};

// Needs one result for each call, in the same order: call i and result i are paired by position
// and tied together by the call id.
Group make_group(std::size_t index, const ChatMessage& message, std::string content,
                 std::span<const ToolReplay* const> calls, std::vector<std::string> results) {
    Group group{index, {}};
    RequestMessage head{std::move(content), {}, std::nullopt, message.role};
    for (const ToolReplay* call : calls)
        head.tool_calls.push_back(ToolCall{call->call_id, sendable_tool_name(call->tool), call->arguments});
    group.messages.push_back(std::move(head));
    for (std::size_t i = 0; i < calls.size(); ++i)
        group.messages.push_back(RequestMessage{std::move(results[i]), {}, calls[i]->call_id, MessageRole::Tool});
    return group;
}

std::vector<std::string> whole_results(std::span<const ToolReplay* const> calls) {
    std::vector<std::string> results;
    results.reserve(calls.size());
    for (const ToolReplay* call : calls) results.push_back(call->model_result);
    return results;
}

// The even share of `room` among results: none when all fit whole, else the cap every result gets.
std::optional<std::uint64_t> result_cap(std::span<const ToolReplay* const> calls, std::uint64_t room) {
    std::vector<std::uint64_t> lengths;
    lengths.reserve(calls.size());
    for (const ToolReplay* call : calls) lengths.push_back(call->model_result.size());
    // Shortest first, so that what a short result leaves unused goes to the longer ones. With room
    // 900 and lengths 100, 300 and 900 the shares are 300, 400 and 500; the first two fit and the
    // cap is 500, which adds up to exactly 900.
    std::ranges::sort(lengths);
    std::uint64_t left = lengths.size();
    for (const std::uint64_t length : lengths) {
        const std::uint64_t share = room / left;
        if (length > share) return share;
        room -= length;
        --left;
    }
    return std::nullopt;
}

bool merges_into(const RequestMessage& earlier, const RequestMessage& later) {
    const bool same = (earlier.role == MessageRole::User && later.role == MessageRole::User) ||
                      (earlier.role == MessageRole::Assistant && later.role == MessageRole::Assistant);
    // An earlier message with tool calls must stay apart, as its results follow it. Tool messages
    // are not merged either, since each answers its own call.
    return same && earlier.tool_calls.empty();
}

void append_merged(std::vector<RequestMessage>& out, RequestMessage message) {
    if (!out.empty() && merges_into(out.back(), message)) {
        RequestMessage& earlier = out.back();
        // The blank line is added only between two texts, so an empty one leaves no gap.
        if (!earlier.content.empty() && !message.content.empty()) earlier.content += "\n\n";
        earlier.content += message.content;
        // Loses nothing, because only a message without calls takes another in.
        earlier.tool_calls = std::move(message.tool_calls);
        return;
    }
    out.push_back(std::move(message));
}

// The messages to send, oldest first: from the compaction's first kept one up to the current one. When
// none of them is the user's, the newest earlier user message goes first, so the model always sees what it
// was asked.
std::vector<std::size_t> send_range(std::span<const ChatMessage> messages, const ReplayMap& by_message,
                                    std::size_t first_kept, std::size_t current) {
    const auto relevant_user = [&](std::size_t i) {
        return messages[i].role == MessageRole::User && is_counted_message(messages[i], by_message);
    };
    std::vector<std::size_t> range;
    for (std::size_t i = first_kept; i < current; ++i) range.push_back(i);
    // With a first kept index of 0 there is nothing earlier to look through.
    if (first_kept > 0 && std::ranges::none_of(range, relevant_user)) {
        for (std::size_t i = first_kept; i-- > 0;) {
            if (relevant_user(i)) {
                // The index is below all the others, so putting it in front keeps the range
                // ascending, as the backward walks over it expect.
                range.insert(range.begin(), i);
                break;
            }
        }
    }
    return range;
}

// The bytes left for the history, spent as messages are taken newest first.
struct Budgets {
    std::uint64_t total = 0;  // everything sent of the history
    std::uint64_t user = 0;   // the user's own messages, out of the total
    std::uint64_t user_floor = 0;  // what the newest user message gets even when the budgets are spent
};

// The newest user message, its middle left out when it is longer than `cap`; records the cut.
std::string cut_newest_user_text(const std::string& content, std::uint64_t cap, ShapedHistory& shaped) {
    if (content.size() <= cap) return content;
    // Half of the cap goes to each end. A text of 1000 bytes with a cap of 400 keeps bytes 0 to
    // 199 and 800 to 999.
    const std::size_t half = static_cast<std::size_t>(cap / 2);
    const std::size_t head = core::floor_char_boundary(content, half);
    // Cannot wrap, since the text is longer than the cap. The loop below moves the start past
    // UTF-8 continuation bytes, so the tail begins with a whole character.
    std::size_t tail = content.size() - half;
    while (tail < content.size() && (static_cast<unsigned char>(content[tail]) & 0xC0) == 0x80) ++tail;
    std::string text = content.substr(0, head);
    text += fmt::format("\n\n[Tavlen left out the middle of this {} message here: it was too long to send in full.]\n\n",
                        message_size_text(content.size()));
    text += std::string_view(content).substr(tail);
    // Records the original size and the bytes kept of it, without the inserted note: 1000 and 400
    // in the example above.
    shaped.user_cut = std::pair<std::uint64_t, std::uint64_t>{content.size(), head + (content.size() - tail)};
    shaped.left_out = true;
    return text;
}

// The user's messages first, newest first, so that what was asked outlasts what was answered: the newest
// always (cut when too long), each older one whole while it fits, else not at all. Keyed by message index.
std::unordered_map<std::size_t, std::string> fit_user_messages(std::span<const ChatMessage> messages,
                                                               const ReplayMap& by_message,
                                                               std::span<const std::size_t> range, Budgets& budgets,
                                                               ShapedHistory& shaped) {
    std::unordered_map<std::size_t, std::string> user_texts;
    bool newest_user = true;
    for (auto it = range.rbegin(); it != range.rend(); ++it) {
        const ChatMessage& message = messages[*it];
        if (message.role != MessageRole::User || !is_counted_message(message, by_message)) continue;
        std::string text;
        if (newest_user) {
            newest_user = false;
            // The floor holds even when carried text used up the budget. For a window of 8192 it
            // is 2457 bytes.
            text = cut_newest_user_text(message.content, std::max(budgets.user, budgets.user_floor), shaped);
        } else if (message.content.size() <= budgets.user) {
            text = message.content;
        } else {
            // Goes on to older messages, as a shorter one may still fit.
            continue;
        }
        // Both budgets pay, the user's being a part of the total. The floor and the note can make
        // the text longer than what is left, where a plain subtraction would wrap.
        budgets.user = less(budgets.user, text.size());
        budgets.total = less(budgets.total, text.size());
        user_texts.emplace(*it, std::move(text));
    }
    return user_texts;
}

// The newest message sent is always sent, cut to what is left: its text, then its results evenly.
Group cut_newest_group(std::size_t index, const ChatMessage& message, std::span<const ToolReplay* const> calls,
                       std::uint64_t& budget) {
    if (calls.empty()) {
        std::string content = cut_with_note(message.content, budget, kMessageRestNote);
        budget = less(budget, content.size());
        return make_group(index, message, std::move(content), {}, {});
    }
    // The arguments are sent whole, so their size comes off before text and results share the
    // rest.
    std::uint64_t arguments = 0;
    std::uint64_t results = 0;
    for (const ToolReplay* call : calls) {
        arguments += call->arguments.size();
        results += call->model_result.size();
    }
    const std::uint64_t room = less(budget, arguments);
    // The text gets what the whole results would leave, but at least half the room. With room 1000
    // and results of 800 it may take 500; if it needs just 300, the results have 700 to share.
    std::string content = cut_with_note(message.content, std::max(less(room, results), room / 2), kMessageRestNote);
    const std::optional<std::uint64_t> cap = result_cap(calls, less(room, content.size()));
    std::vector<std::string> cut_results;
    cut_results.reserve(calls.size());
    for (const ToolReplay* call : calls)
        cut_results.push_back(cap ? cut_with_note(call->model_result, *cap, kResultRestNote) : call->model_result);
    // Charges the results at full length. When they had to be cut this uses up the budget, so no
    // older message is squeezed in after them.
    budget = less(budget, content.size() + arguments + results);
    return make_group(index, message, std::move(content), calls, std::move(cut_results));
}

// Every message of the range that fits, newest first, with its calls and their results: the user texts
// already fitted, a stopped answer as its note, others whole while they fit.
std::vector<Group> fit_messages(std::span<const ChatMessage> messages, const ReplayMap& by_message,
                                std::span<const std::size_t> range,
                                std::unordered_map<std::size_t, std::string> user_texts, std::uint64_t& budget,
                                ShapedHistory& shaped) {
    std::vector<Group> groups;
    for (auto it = range.rbegin(); it != range.rend(); ++it) {
        const std::size_t i = *it;
        const ChatMessage& message = messages[i];
        if (is_failed(message) || message.notice) continue;
        const auto calls = replays_of(by_message, message.id);
        if (message.content.empty() && calls.empty()) {
            // An answer stopped before any text goes out as a short note, but only behind a newer
            // message and when it fits. It therefore never takes the place of the newest message,
            // which is handled separately below.
            if (message.status == MessageStatus::Cancelled && message.role == MessageRole::Assistant &&
                !groups.empty() && budget >= kStoppedReply.size()) {
                groups.push_back(make_group(i, message, std::string(kStoppedReply), {}, {}));
                budget -= kStoppedReply.size();
            }
            continue;
        }
        // These texts were paid for when they were fitted, so the budget is not charged again.
        if (auto taken = user_texts.find(i); taken != user_texts.end()) {
            groups.push_back(make_group(i, message, std::move(taken->second), calls, whole_results(calls)));
            continue;
        }
        std::uint64_t size = message.content.size();
        for (const ToolReplay* call : calls) size += call->arguments.size() + call->model_result.size();
        // Covers both outcomes below, the newest message being cut and an older one being dropped.
        if (size > budget) shaped.left_out = true;
        // An empty list means that this is the newest message to be sent; it goes out even when it
        // has to be cut.
        if (groups.empty()) {
            groups.push_back(cut_newest_group(i, message, calls, budget));
        } else if (size <= budget) {
            // An older user message that did not fit the user's share can still get in here when
            // the total has room for it.
            groups.push_back(make_group(i, message, message.content, calls, whole_results(calls)));
            budget -= size;
        }
    }
    return groups;
}

// The request's messages oldest first, neighbours of one role merged, with the frame's closing text, the
// note that a summary stands for what came before, and the system text first.
std::vector<RequestMessage> assemble_messages(std::vector<Group> groups, const PromptFrame& frame,
                                              const CarryIn& carry, std::string system) {
    // The groups arrive newest first, and a restored earlier user message may be among them, so
    // they are sorted by stored position before neighbours are merged.
    std::ranges::sort(groups, {}, &Group::index);
    std::vector<RequestMessage> list;
    for (Group& group : groups)
        for (RequestMessage& message : group.messages) append_merged(list, std::move(message));
    // Joins the last message when that is the user's, and otherwise becomes a message of its own.
    if (frame.closing_user_text)
        append_merged(list, RequestMessage{*frame.closing_user_text, {}, std::nullopt, MessageRole::User});
    if (summary_note_needed(carry, list))
        list.insert(list.begin(), RequestMessage{std::string(kSummaryNote), {}, std::nullopt, MessageRole::User});
    // Inserted last so that it ends up first, ahead of the summary note.
    if (!system.empty())
        list.insert(list.begin(), RequestMessage{std::move(system), {}, std::nullopt, MessageRole::System});
    return list;
}

// The figures the context meter and the context checks read of the shaped request.
void add_context_figures(ShapedHistory& shaped, const ShapeInputs& inputs, std::span<const ChatMessage> messages,
                         std::span<const ToolReplay> replays, const ReplayMap& by_message, std::size_t current,
                         std::string_view current_message_id, const CarryIn& carry,
                         std::optional<std::uint32_t> window) {
    // Points into the carry and is valid only as long as that is. A compaction that is not applied
    // counts as none for the figures too.
    const Compaction* in_use = carry.in_use ? &*carry.compaction : nullptr;
    // Uses the learned rate for the tokens in use, while the room for a compaction is judged by
    // the window handed in.
    const ContextEstimate estimate =
        estimate_context_use(messages, by_message, current, in_use, shaped.request_bytes, inputs.token_rate);
    const CompactionRoom room = check_compaction_room(messages, replays, current_message_id, in_use,
                                                      shaped.request_bytes, shaped.fixed_bytes, window);
    shaped.measured = estimate.measured;
    shaped.measured_prompt_tokens = estimate.measured_prompt_tokens;
    shaped.bytes_since_measure = estimate.bytes_since_measure;
    shaped.budget_window = room.budget_window;

    shaped.context.session_id = inputs.session_id;
    shaped.context.used = estimate.used;
    shaped.context.estimated = estimate.estimated;
    shaped.context.can_compact = room.can_compact;
    shaped.context.pending = inputs.pending;
}

}  // namespace

// The order of steps matters: the carry is chosen first because its size comes off the history's
// budget, the user's texts are fitted before the other messages, and the figures come last because
// they read the finished sizes.
ShapedHistory shape_history_rows(const ShapeInputs& inputs, std::span<const ChatMessage> messages,
                                 std::span<const ToolReplay> replays, std::string_view current_message_id,
                                 const PromptFrame& frame, std::optional<std::uint32_t> window) {
    ShapedHistory shaped;
    const std::size_t current = current_index(messages, current_message_id);
    const ReplayMap by_message = group_actions_by_message(replays);
    const CarryIn carry = select_carry_in(inputs.compaction, messages, replays, current, window);

    std::uint64_t tool_bytes = 0;
    // Tools are measured as compact JSON, without indentation.
    for (const Json& tool : frame.tools) tool_bytes += compact_json_bytes(tool);
    const std::uint64_t fixed_part = frame.system.size() + tool_bytes;
    Budgets budgets;
    // Allows 2.7 bytes for each token of the window, less the prompt and the tools: 8192 gives
    // 22118 bytes before that. At 3 bytes to a token this leaves about a tenth of the window
    // unspent. Without a window the budget is fixed and nothing is taken off for the prompt.
    budgets.total = window ? less(std::uint64_t{*window} * 270 / 100, fixed_part) : 262144;
    // The summary and the repeated results travel in the system text, so the history has to give
    // up their bytes.
    if (carry.in_use) budgets.total = less(budgets.total, carry_in_bytes(carry));
    budgets.user_floor = window ? std::uint64_t{*window} * 30 / 100 : 26214;

    const std::vector<std::size_t> range = send_range(messages, by_message, carry.first_kept, current);
    // Looks for the newest message that counts; its role decides the user's share of the budget.
    // When there is none, no history goes out, though the system and closing texts still can.
    const auto newest = std::find_if(range.rbegin(), range.rend(),
                                     [&](std::size_t i) { return is_counted_message(messages[i], by_message); });
    std::vector<Group> groups;
    if (newest != range.rend()) {
        // A history that ends with the model's answer leaves the user's messages half the room.
        budgets.user = messages[*newest].role == MessageRole::User ? budgets.total : budgets.total >> 1;
        // Takes the user's texts off the total before fit_messages sees what is left of it.
        auto user_texts = fit_user_messages(messages, by_message, range, budgets, shaped);
        groups = fit_messages(messages, by_message, range, std::move(user_texts), budgets.total, shaped);
    }

    std::string system = compose_system_text(frame.system, carry);
    // Read here because the text is moved away on the next line.
    const std::uint64_t system_bytes = system.size();
    std::vector<RequestMessage> list = assemble_messages(std::move(groups), frame, carry, std::move(system));
    // Summed over the finished list, so the system text, the notes and the separators are counted
    // as well. Call ids and tool names are not.
    shaped.request_bytes = tool_bytes;
    for (const RequestMessage& message : list) {
        shaped.request_bytes += message.content.size();
        for (const ToolCall& call : message.tool_calls) shaped.request_bytes += call.arguments.size();
    }
    // Includes the carried summary and results, unlike the fixed part used for the budget above,
    // which holds only the frame and the tools.
    shaped.fixed_bytes = system_bytes + tool_bytes;
    // Reads the request and fixed sizes, so both must be set before this call.
    add_context_figures(shaped, inputs, messages, replays, by_message, current, current_message_id, carry, window);

    shaped.context.limit = frame.num_ctx;
    shaped.request.model = inputs.model_id;
    shaped.request.messages = std::move(list);
    shaped.request.tools = frame.tools;
    shaped.request.num_ctx = frame.num_ctx;
    shaped.request.thinking = inputs.thinking;
    return shaped;
}

// Gathers what the rows alone do not tell, such as the compaction, token rate and thinking
// setting, and leaves the shaping to shape_history_rows. The window is expected to be scaled
// already; no scaling happens here.
std::expected<ShapedHistory, CommandError> shape_history(const storage::ChatSession& chat, AppState& state,
                                                         std::span<const ChatMessage> messages,
                                                         std::span<const ToolReplay> replays,
                                                         std::string_view current_message_id,
                                                         const PromptFrame& frame,
                                                         std::optional<std::uint32_t> window) {
    ShapeInputs inputs;
    inputs.session_id = chat.id;
    inputs.model_id = chat.model_id;
    {
        auto db = state.db.lock();
        auto compaction = storage::get_latest_compaction(db->connection, chat.id);
        // A failed read ends the call: going on would send the history as if it had never been
        // compacted.
        if (!compaction) return std::unexpected(command_error_from(compaction.error()));
        inputs.compaction = std::move(*compaction);
    }
    inputs.token_rate = load_token_rate(state, chat.id);
    {
        auto db = state.db.lock();
        // A chat that cannot be read is no error here; the thinking setting just keeps its
        // default.
        if (auto stored = storage::get_session(db->connection, chat.id); stored && *stored)
            inputs.thinking = (*stored)->thinking;
    }
    inputs.pending = is_compacting(state, chat.id);
    return shape_history_rows(inputs, messages, replays, current_message_id, frame, window);
}

}  // namespace tavlen::app
