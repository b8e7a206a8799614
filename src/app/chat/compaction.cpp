/*
 * Shortens a long chat by having its model summarise the older messages. compact_chat registers
 * the work, measures the chat, runs summarise_history and measures again for the closing event.
 * summarise_history picks where the verbatim part starts, renders what lies before it, and asks
 * the model, retrying with a smaller window when the request is refused for its size. Locks are
 * held only for short blocks without a co_await in them. A reply may take the chat meanwhile, so
 * the entry's generation is checked before anything is reported at the end.
 */
#include "app/chat/compaction.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/chat/context_window.hpp"
#include "app/base/events.hpp"
#include "app/chat/provider_lookup.hpp"
#include "app/chat/stream_events.hpp"
#include "core/limits.hpp"
#include "core/unicode_text.hpp"
#include "core/utf8.hpp"
#include "providers/provider_error.hpp"
#include "providers/stream_chat.hpp"

namespace tavlen::app {

using storage::ChatMessage;
using storage::Compaction;
using storage::ToolReplay;

namespace {

constexpr int kSummaryPasses = 4;
constexpr std::size_t kToolTextCap = 2048;
// The note is 36 bytes and its blank-line separator 2, so 40 covers both and leaves 2 for the
// separator after an earlier summary.
constexpr std::uint64_t kMarkReserve = 40;
constexpr std::string_view kLeftOutNote = "[Older messages were left out here.]";
constexpr std::string_view kSummarySystem =
    "You summarise a coding conversation so it can continue with less text. Write the summary for yourself, as notes. Cover: the user's goal; decisions made and why; files changed, by path; open questions; what remains to be done. Drop items that are already done. Keep exact names, paths, commands and error messages. Do not call tools. Reply with the summary only.";
// Pins the prompt's length: an edit that changes it stops the build until this number is changed
// too.
static_assert(kSummarySystem.size() == 361);

using core::less;

// The result is a view into `text`, which must outlive it. The size test comes first, so the cast
// only sees a limit below text.size() and cannot lose bits.
std::string_view head(std::string_view text, std::uint64_t limit) {
    if (text.size() <= limit) return text;
    return text.substr(0, core::floor_char_boundary(text, static_cast<std::size_t>(limit)));
}

CommandError cancelled_error() { return command_error(ErrorCode::Cancelled, "cancelled"); }

std::string error_line(const CommandError& error) {
    return fmt::format("{}: {}", error_code_text(error.code), error.message);
}

// One rendered message; `user` lets compose_transcript find the opening request without parsing
// the text.
struct Block {
    bool user = false;
    std::string text;
};

std::vector<Block> transcript_blocks(std::span<const ChatMessage> range, const ReplayMap& replays) {
    std::vector<Block> blocks;
    for (const ChatMessage& message : range) {
        if (!is_counted_message(message, replays)) continue;
        const bool user = message.role == storage::MessageRole::User;
        std::string text = fmt::format("{}: {}", user ? "USER" : "ASSISTANT", message.content);
        for (const ToolReplay* replay : replays_of(replays, message.id))
            text += fmt::format("\n[{} {}]\n{}", replay->tool, head(replay->arguments, kToolTextCap),
                                head(replay->model_result, kToolTextCap));
        blocks.push_back({user, std::move(text)});
    }
    return blocks;
}

// The transcript within `budget` bytes: the earlier summary, the opening user request, and as many of the
// newest blocks as fit, with a note where older ones were left out.
std::string compose_transcript(std::span<const Block> blocks, const std::optional<std::string>& earlier_summary,
                               std::uint64_t budget) {
    const auto opening = std::ranges::find_if(blocks, &Block::user);
    const std::size_t open_at = static_cast<std::size_t>(opening - blocks.begin());
    const bool has_opening = opening != blocks.end();
    // The opening request is promised its size plus a separator, but at most a quarter of the
    // budget. With 1000 bytes and an opening of 600 the reserve is 250 and the room for the rest
    // 1000 - 250 - 40 = 710.
    const std::uint64_t reserve = has_opening ? std::min<std::uint64_t>(budget / 4, opening->text.size() + 2) : 0;
    std::uint64_t room = less(budget, reserve + kMarkReserve);

    std::string earlier;
    if (earlier_summary) {
        const std::string whole = fmt::format("EARLIER SUMMARY:\n{}", *earlier_summary);
        earlier = head(whole, room);
        room -= earlier.size();
    }

    std::vector<std::string_view> kept(blocks.size());
    std::optional<std::size_t> mark;
    // Newest first, so that when room runs out it is the older blocks that go missing. Each block
    // is charged 2 bytes more for its separator.
    for (std::size_t i = blocks.size(); i-- > 0;) {
        if (has_opening && i == open_at) continue;
        const std::string_view text = blocks[i].text;
        if (text.size() <= less(room, 2)) {
            kept[i] = text;
            room -= text.size() + 2;
            continue;
        }
        // The first block that does not fit is cut to fill the room left, if at least one byte
        // remains after the separator; everything older stays empty, apart from the opening.
        if (room >= 3) kept[i] = head(text, room - 2);
        mark = i;
        room = 0;
        break;
    }
    if (has_opening) {
        const std::string_view text = opening->text;
        // The opening also gets room the other blocks did not use: with a budget of 1000, an
        // opening of 600 and no other blocks, 710 + 250 - 2 = 958 bytes are free, so it stays
        // whole.
        kept[open_at] = head(text, less(room + reserve, 2));
        if (kept[open_at].size() < text.size() && !mark) mark = open_at + 1;
    }

    std::vector<std::string_view> parts;
    if (!earlier.empty()) parts.push_back(earlier);
    bool noted = false;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i].empty()) continue;
        // The note goes before the first kept block at or after the mark, so an older opening
        // request stays ahead of it.
        if (mark && !noted && i >= *mark) {
            parts.push_back(kLeftOutNote);
            noted = true;
        }
        parts.push_back(kept[i]);
    }
    if (mark && !noted) parts.push_back(kLeftOutNote);
    std::string transcript;
    for (const std::string_view part : parts) {
        if (!transcript.empty()) transcript += "\n\n";
        transcript += part;
    }
    // Needed for tiny budgets, where the note alone is too long: at 10 bytes only its first 10
    // remain.
    return std::string(head(transcript, budget));
}

// The window for the next pass after the server refused a summary request for its size.
std::uint64_t next_summary_window(AppState& state, const SummaryInputs& in, std::string_view error_text,
                                  std::uint64_t request_chars) {
    std::optional<std::uint64_t> win;
    if (in.window.known)
        win = in.window.window;
    else if (auto learned = learn_window_from_error(state, in.provider_id, in.model_id, error_text))
        win = *learned;
    // Estimates one token for three bytes, rounded up: 24000 bytes give 8000. The cap keeps est *
    // *win within 64 bits for a 32-bit window.
    const std::uint64_t est = std::min<std::uint64_t>((request_chars + 2) / 3, core::kU32Max);
    if (!win) win = est;
    const std::vector<std::uint32_t> counts = token_counts_in_text(error_text);
    // When the error names a count above the window, the estimate shrinks by that ratio: 8000 *
    // 8192 / 10000 = 6553. Without one the smaller of estimate and window is halved, here to 4000.
    // The floor of 1 keeps the window from reaching 0.
    if (!counts.empty() && std::ranges::max(counts) > *win)
        return std::max<std::uint64_t>(1, std::min(core::kU32Max, est * *win / std::ranges::max(counts)));
    return std::max<std::uint64_t>(1, std::min(est, *win) / 2);
}

}  // namespace

std::vector<std::string> build_transcript(std::span<const ChatMessage> range, const ReplayMap& replays) {
    std::vector<std::string> texts;
    for (Block& block : transcript_blocks(range, replays)) texts.push_back(std::move(block.text));
    return texts;
}

std::string compose_summary_transcript(std::span<const ChatMessage> range, const ReplayMap& replays,
                                       const std::optional<std::string>& earlier_summary, std::uint64_t budget) {
    const std::vector<Block> blocks = transcript_blocks(range, replays);
    return compose_transcript(blocks, earlier_summary, budget);
}

std::uint64_t kept_part_budget(std::uint64_t window, std::uint64_t fixed_bytes) {
    // Multiplies before dividing, in 64 bits. For 32768 and 20000: 78643 - 20000 = 58643, halved
    // to 29321, just under the 90 percent cap of 29491. `less` stops at 0 when the fixed part is
    // larger.
    return std::min(less(window * 240 / 100, fixed_bytes) / 2, window * 90 / 100);
}

core::Task<std::expected<SummaryOutcome, CommandError>> summarise_history(AppState& state, const SummaryInputs& in) {
    std::optional<Compaction> previous;
    {
        auto db = state.db.lock();
        auto latest = storage::get_latest_compaction(db->connection, in.session_id);
        if (!latest) co_return std::unexpected(command_error_from(latest.error()));
        previous = std::move(*latest);
    }
    const std::size_t end = in.end_message_id ? index_of_message(in.messages, *in.end_message_id).value_or(in.messages.size())
                                              : in.messages.size();
    std::optional<std::size_t> previous_at;
    if (previous) previous_at = index_of_message(in.messages, previous->first_kept_message_id);
    // A previous summary is of use only if its first kept message is still in the list and before
    // the end; otherwise the history is summarised from its first message.
    if (!previous_at || *previous_at >= end) {
        previous.reset();
        previous_at.reset();
    }
    const std::optional<std::uint32_t> scaled =
        in.window.known ? scaled_window(in.window.window, load_token_rate(state, in.session_id)) : std::nullopt;
    const std::string end_id = in.end_message_id.value_or("");
    const ReplayMap replays = group_actions_by_message(in.replays);

    std::uint64_t h = in.shaping_window;
    // Only a refusal for size leads to another pass; the other paths return.
    for (int pass = 0; pass < kSummaryPasses; ++pass) {
        const std::uint64_t budget = kept_part_budget(h, in.fixed_bytes);
        const std::optional<std::string> start = choose_compaction_start(
            in.messages, in.replays, end_id, budget, previous ? &*previous : nullptr);
        if (!start) {
            // On a later pass the model has already refused a request, so finding no start is a
            // failure and not a chat with nothing to compact.
            if (pass > 0) co_return SummaryOutcome::Failed;
            if (in.cancel.is_cancelled()) co_return std::unexpected(cancelled_error());
            co_return SummaryOutcome::NothingToCompact;
        }
        // A window already scaled by the chat's token rate allows 2.25 bytes per token, another
        // one 1.5: 8192 gives 18432 or 12288 bytes.
        const std::uint64_t transcript_budget = scaled && h == *scaled ? h * 225 / 100 : h * 150 / 100;
        const std::size_t to = index_of_message(in.messages, *start).value_or(in.messages.size());
        // Messages before the previous start are covered by the earlier summary, so only the newer
        // ones are rendered: previous start 10 and new start 25 give 10 to 24. The min keeps `to -
        // from` from wrapping.
        const std::size_t from = previous_at ? std::min(*previous_at, to) : 0;
        std::optional<std::string> earlier;
        if (previous) earlier = previous->summary;
        std::string transcript =
            compose_summary_transcript(in.messages.subspan(from, to - from), replays, earlier, transcript_budget);
        if (transcript.empty()) {
            if (in.cancel.is_cancelled()) co_return std::unexpected(cancelled_error());
            co_return SummaryOutcome::NothingToCompact;
        }

        auto endpoint = co_await resolve_provider(state, in.provider_id);
        if (!endpoint) {
            if (in.cancel.is_cancelled()) co_return std::unexpected(cancelled_error());
            std::fprintf(stderr, "could not reach the model to compact chat %s: %s\n", in.session_id.c_str(),
                         error_line(endpoint.error()).c_str());
            co_return SummaryOutcome::Failed;
        }
        providers::ChatRequest request;
        request.model = in.model_id;
        request.messages.push_back({std::string(kSummarySystem), {}, std::nullopt, storage::MessageRole::System});
        request.messages.push_back(
            {fmt::format("Summarise this conversation:\n\n{}", transcript), {}, std::nullopt, storage::MessageRole::User});
        request.num_ctx = known_window(in.window);
        std::string summary;
        providers::EventCallback collect = [&summary](const providers::StreamEvent& event) {
            if (event.kind == providers::StreamEvent::Kind::Content) summary += event.text;
        };
        auto reply = co_await providers::stream_chat(state.provider_context, *endpoint, request, in.cancel,
                                                     std::move(collect));
        learn_think_start(state, in.provider_id, *endpoint, in.model_id);
        // Tested before the reply itself, so a stream the token broke off is reported as cancelled
        // and not as a failed summary.
        if (in.cancel.is_cancelled()) co_return std::unexpected(cancelled_error());
        if (!reply) {
            const std::string text = providers::describe_provider_error(reply.error());
            if (!providers::is_context_overflow(text)) co_return SummaryOutcome::Failed;
            const std::uint64_t chars = request.messages[0].content.size() + request.messages[1].content.size();
            h = next_summary_window(state, in, text, chars);
            continue;
        }
        // A summary cut off at the length limit lacks its end, and storing it would replace
        // messages with incomplete notes.
        if (reply->finish_reason == "error" || reply->finish_reason == "length") co_return SummaryOutcome::Failed;
        const std::string_view trimmed = core::trim_white_space(summary);
        if (trimmed.empty()) co_return SummaryOutcome::Failed;

        // The lock ends with this lambda, so the hook below runs without it.
        std::expected<Compaction, CommandError> stored = [&]() -> std::expected<Compaction, CommandError> {
            auto db = state.db.lock();
            auto row = storage::insert_compaction(db->connection, in.session_id, *start, trimmed, false);
            if (!row) return std::unexpected(command_error_from(row.error()));
            return std::move(*row);
        }();
        if (!stored) {
            std::fprintf(stderr, "could not store a summary of chat %s: %s\n", in.session_id.c_str(),
                         stored.error().message.c_str());
            co_return SummaryOutcome::Failed;
        }
        if (in.hook) in.hook(*stored);
        co_return SummaryOutcome::Stored;
    }
    co_return SummaryOutcome::Failed;
}

core::Task<std::expected<void, CommandError>> compact_chat(App& app, std::string session_id) {
    AppState& state = *app.state();
    auto chat = load_session(state, session_id);
    if (!chat) co_return std::unexpected(std::move(chat.error()));
    if (!chat->provider_id)
        co_return std::unexpected(
            command_error(ErrorCode::InvalidInput, "this chat's provider was deleted; pick another model"));
    const std::string provider_id = *chat->provider_id;

    // Derived from the shutdown token and kept in the registry entry, so the work can be stopped
    // from outside this call.
    core::CancelToken token = state.shutdown.child();
    std::uint64_t generation = 0;
    {
        auto runs = state.running_runs.lock();
        auto compactions = state.running_compactions.lock();
        // Invariant: the checks and the registration share this hold of both locks, so a reply and a
        // compaction never both take the chat.
        if (runs->contains(session_id))
            co_return std::unexpected(command_error(ErrorCode::Busy, "a reply started in this chat"));
        if (compactions->contains(session_id))
            co_return std::unexpected(command_error(ErrorCode::Busy, "this chat is already being compacted"));
        generation = state.compaction_counter.fetch_add(1);
        compactions->insert_or_assign(session_id, RunningCompaction{token, generation, provider_id});
    }

    RunContext probe = make_context_probe(state, *chat, provider_id, token);
    const WindowAnswer window = co_await resolve_context_window(state, probe);
    auto measured = co_await measure_context(state, probe, window, true);
    std::expected<SummaryOutcome, CommandError> outcome = SummaryOutcome::NothingToCompact;
    if (measured) {
        emit_app_event(app, event::ContextChanged{measured->state});
        // Filled by position, so the order must follow SummaryInputs. Messages and replays are
        // spans into `measured`, which stays in this frame until the end.
        SummaryInputs inputs{window,
                             provider_id,
                             chat->model_id,
                             token,
                             [&app](const Compaction& stored) { announce_compaction(app, stored); },
                             session_id,
                             measured->messages,
                             measured->replays,
                             std::nullopt,
                             measured->window,
                             measured->fixed_bytes};
        outcome = co_await summarise_history(state, inputs);
    }

    // Nothing returns between registration and here, not even after a failed measurement; an entry
    // left behind would make later calls fail as busy. Test and erase share one lock hold, so a
    // newer entry is not removed.
    const bool own = state.running_compactions.with([&](auto& compactions) {
        const auto it = compactions.find(session_id);
        if (it == compactions.end() || it->second.generation != generation) return false;
        compactions.erase(it);
        return true;
    });
    // A reply or a newer compaction took the chat: it reports what the chat looks like now.
    if (!own) co_return std::expected<void, CommandError>{};
    if (!measured) co_return std::unexpected(std::move(measured.error()));

    WindowAnswer after{};
    // Prefers the window the probe holds; the cached one counts as known only while fresh.
    if (const auto held = probe.window.get(); held && held->known) {
        after = *held;
    } else {
        const CachedWindow cached = cached_context_window(state, provider_id, chat->model_id);
        after = {cached.fresh, cached.window};
    }
    // If this fails the closing event is skipped; the outcome still decides the result.
    auto remeasured = co_await measure_context(state, probe, after, false, &measured->frame);
    if (remeasured) {
        if (outcome && *outcome == SummaryOutcome::Stored)
            record_context_use(state, session_id, remeasured->state.used, after.known ? 1 : 0, after.window);
        if (outcome && *outcome == SummaryOutcome::Failed) remeasured->state.error = std::string(kSummaryFailedText);
        emit_app_event(app, event::ContextChanged{remeasured->state});
    }
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (*outcome == SummaryOutcome::Failed)
        co_return std::unexpected(command_error(ErrorCode::Provider, std::string(kSummaryFailedText)));
    co_return std::expected<void, CommandError>{};
}

core::Task<void> compact_after_reply(App& app, std::string session_id) {
    auto done = co_await compact_chat(app, session_id);
    if (!done)
        std::fprintf(stderr, "could not compact chat %s after its reply: %s\n", session_id.c_str(),
                     error_line(done.error()).c_str());
}

}  // namespace tavlen::app
