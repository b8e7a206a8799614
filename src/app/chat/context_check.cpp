/*
 * Keeps a chat's history within the model's window during a reply and reports how full it is. A
 * shaped request enters check_context_before_request, which sends it as it is, summarises, or
 * records a cut; after a summary attempt that returns no error, the history is shaped again before
 * it is sent. ReplyTurnState carries over between the steps of a reply: once a summary has failed
 * no further one is started, and at most one cut is stored. After the answer, the use is worked
 * out anew and published the same way.
 */
#include "app/chat/context_check.hpp"

#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "app/base/app_state.hpp"
#include "app/chat/kept_messages.hpp"
#include "app/chat/provider_lookup.hpp"
#include "app/chat/stream_events.hpp"

namespace tavlen::app {

void publish_context_state(const RunContext& run, AppState& state, const ContextState& context) {
    store_context_state(state, context);
    if (run.app) emit_app_event(*run.app, event::ContextChanged{context});
}

bool should_compact(const ShapedHistory& shaped, std::optional<std::uint32_t> window,
                    const std::optional<LastContextUse>& last_use) {
    if (!window) return false;
    // 64 bits, because used * 100 would overflow 32 bits from about 43 million tokens.
    const std::uint64_t used = shaped.context.used;
    const std::uint64_t w = *window;
    const bool full = used * 100 >= w * 80 || (shaped.left_out && shaped.context.can_compact);
    if (!full) return false;
    // Growth is required when something was left out as well, so a compaction that could not bring
    // it back is not repeated at the very next step. With 8,500 used after a compaction in a
    // window of 10,000, 9,499 gives 949,900 against 950,000 and waits, while 9,500 compacts.
    // Against another window the old figure says nothing, and the first test decides alone.
    if (last_use && last_use->window == *window)
        return used * 100 >= std::uint64_t{last_use->used} * 100 + w * 10;
    return true;
}

void record_cut(const ContextCheck& check, std::uint64_t budget, ReplyTurnState& turn) {
    if (turn.cut_recorded) return;
    const std::string first_kept =
        choose_kept_messages(check.history, check.replays, check.message_id, budget)
            .value_or(check.message_id);
    const std::string_view summary = turn.summary_failed ? kFailedSummaryCut : std::string_view{};
    // The lambda confines the database lock to the insert, so it is released before the error is
    // printed or the cut announced.
    auto stored = [&] {
        auto db = check.state.db.lock();
        return storage::insert_compaction(db->connection, check.run.session_id, first_kept, summary, true);
    }();
    if (!stored) {
        const std::string line = fmt::format("could not record a cut in chat {}: {}\n", check.run.session_id,
                                             stored.error().text());
        std::fputs(line.c_str(), stderr);
        return;
    }
    turn.cut_recorded = true;
    if (check.run.app) announce_compaction(*check.run.app, *stored);
}

core::Task<std::expected<void, CommandError>> compact_if_needed(const ContextCheck& check,
                                                                const ShapedHistory& shaped,
                                                                ReplyTurnState& turn, std::uint32_t window) {
    ContextState showing = shaped.context;
    showing.compacting = true;
    showing.pending = false;
    publish_context_state(check.run, check.state, showing);

    std::expected<SummaryOutcome, CommandError> outcome = co_await check.summarise(window, shaped.fixed_bytes);

    // Cleared before the outcome is looked at, so the error return below cannot leave the chat
    // shown as compacting. The use shown is still the old one until the caller has shaped again.
    showing.compacting = false;
    publish_context_state(check.run, check.state, showing);

    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (*outcome == SummaryOutcome::Failed) {
        turn.summary_failed = true;
        record_cut(check, cut_budget(window, shaped.fixed_bytes), turn);
    }
    co_return std::expected<void, CommandError>{};
}

core::Task<std::expected<ShapedHistory, CommandError>> check_context_before_request(
    const ContextCheck& check, ShapedHistory shaped, ReplyTurnState& turn,
    std::optional<std::uint32_t> window, const Reshape& reshape) {
    AppState& state = check.state;
    // Testing and removing the mark under one lock consumes a request once, even if the compaction
    // then fails.
    const bool requested = state.pending_compactions.with(
        [&](auto& pending) { return pending.erase(check.run.session_id) > 0; });

    bool compact = false;
    // No second summary is tried in this reply. This path does not shape again, so the messages
    // passed in are sent unchanged.
    if (requested && turn.summary_failed) {
        record_cut(check, cut_budget(shaped.budget_window, shaped.fixed_bytes), turn);
        shaped.context.pending = false;
    } else if (requested) {
        compact = true;
    } else if (!turn.summary_failed && window) {
        // Copies last_use out, so the lock is gone before the co_await below.
        const std::optional<LastContextUse> last_use = state.context_use.with([&](auto& uses) {
            const auto it = uses.find(check.run.session_id);
            return it == uses.end() ? std::nullopt : it->second.last_use;
        });
        compact = should_compact(shaped, window, last_use);
    }

    if (compact) {
        std::expected<void, CommandError> compacted =
            co_await compact_if_needed(check, shaped, turn, shaped.budget_window);
        if (!compacted) co_return std::unexpected(std::move(compacted.error()));
        std::expected<ShapedHistory, CommandError> again = reshape();
        if (!again) co_return std::unexpected(std::move(again.error()));
        shaped = std::move(*again);
        // The size after the compaction becomes the base from which should_compact measures
        // growth.
        record_context_use(state, check.run.session_id, shaped.context.used, window.has_value(),
                           window.value_or(0));
    }

    publish_context_state(check.run, check.state, shaped.context);
    co_return shaped;
}

ContextState context_after_answer(const ShapedHistory& request, std::uint64_t answer_bytes,
                                  std::optional<std::uint32_t> prompt_tokens, std::optional<float> rate,
                                  bool pending) {
    ContextState state = request.context;
    // Doubling the count avoids rounding a halved estimate: against an estimate of 9,000 tokens,
    // 4,500 passes and 4,000 does not.
    if (prompt_tokens && std::uint64_t{*prompt_tokens} * 2 >= estimate_tokens(request.request_bytes, rate)) {
        const std::uint64_t used = std::uint64_t{*prompt_tokens} + estimate_tokens(answer_bytes, rate);
        state.used = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(used, std::numeric_limits<std::uint32_t>::max()));
        state.estimated = false;
    } else {
        state.used = estimate_tokens(request.request_bytes + answer_bytes, rate);
        state.estimated = true;
    }
    state.pending = pending;
    return state;
}

std::uint64_t answer_bytes(std::string_view content, std::span<const providers::ToolCall> calls) {
    std::uint64_t bytes = content.size();
    for (const auto& call : calls) bytes += call.arguments.size();
    return bytes;
}

void publish_context_after_answer(const RunContext& run, AppState& state, const ShapedHistory& request,
                                  std::uint64_t answer_bytes, std::optional<std::uint32_t> prompt_tokens) {
    // Read after the answer, because a compaction can be asked for while the reply runs and the
    // request's own pending value would miss it.
    const std::optional<float> rate = load_token_rate(state, run.session_id);
    const bool pending = is_compacting(state, run.session_id);
    publish_context_state(run, state,
                          context_after_answer(request, answer_bytes, prompt_tokens, rate, pending));
}

}  // namespace tavlen::app
