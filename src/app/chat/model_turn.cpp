/*
 * Carries out one model turn: plan it, shape the history into a request, stream the reply and sort
 * the result into an outcome. plan_turn gathers the endpoint, history, window and prompt once, and
 * model_turn then loops over shaping and sending. The first pass goes through the context check,
 * which may ask for a summary. When the server refuses a request as too long, the loop shrinks the
 * window, may compact, and sends again. The history, the window in use and the reply buffers are
 * shared between passes, so a retry has to reset or replace them before it continues.
 */
#include "app/chat/model_turn.hpp"

#include <fmt/format.h>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/chat/compaction.hpp"
#include "app/chat/context_check.hpp"
#include "app/chat/context_probe.hpp"
#include "app/chat/context_window.hpp"
#include "app/chat/history_shaping.hpp"
#include "app/chat/prompt_pieces.hpp"
#include "app/chat/provider_lookup.hpp"
#include "app/chat/run_context.hpp"
#include "app/base/run_registry.hpp"
#include "app/chat/stream_events.hpp"
#include "app/chat/system_prompt.hpp"
#include "app/chat/team_hooks.hpp"
#include "app/chat/token_rate.hpp"
#include "providers/provider_error.hpp"
#include "providers/stream_chat.hpp"
#include "storage/providers.hpp"

namespace tavlen::app {

// The compaction is read first because its first kept message bounds both later loads. Messages
// and replays have to be loaded from the same start, or replays would not line up with the
// messages they belong to. Without a compaction the bound is empty. The first failing query ends
// the load with its error.
std::expected<TurnHistory, CommandError> load_turn_history(AppState& state, const std::string& session_id,
                                                           std::string_view message_id) {
    TurnHistory history;
    {
        auto db = state.db.lock();
        auto compaction = storage::get_latest_compaction(db->connection, session_id);
        if (!compaction) return std::unexpected(command_error_from(compaction.error()));
        history.compaction = std::move(*compaction);
    }
    std::optional<std::string> first_kept;
    if (history.compaction) first_kept = history.compaction->first_kept_message_id;
    {
        auto db = state.db.lock();
        auto messages = storage::load_model_history(db->connection, session_id, first_kept);
        if (!messages) return std::unexpected(command_error_from(messages.error()));
        history.messages = std::move(*messages);
    }

    // A user message anywhere after the one being answered counts as queued. If message_id is not
    // in the loaded history, nothing counts as after it and the flag stays false.
    bool queued = false;
    bool after = false;
    for (const auto& m : history.messages) {
        if (after && m.role == storage::MessageRole::User) {
            queued = true;
            break;
        }
        if (m.id == message_id) after = true;
    }
    // The flag is written on every load, false included, so a value left by an earlier turn is
    // cleared. There may be no active run for the chat, in which case nothing is recorded.
    with_run(state, session_id, [queued](ActiveRun* run) {
        if (run) run->message_queued = queued;
    });

    auto db = state.db.lock();
    auto replays = storage::load_tool_replay(db->connection, session_id, first_kept, kReplayKeptWhole);
    if (!replays) return std::unexpected(command_error_from(replays.error()));
    history.replays = std::move(*replays);
    return history;
}

// Tools are measured by their serialised text, so long descriptions and schemas count as well as
// the system prompt.
std::uint64_t fixed_part_bytes(const PromptFrame& frame) {
    std::uint64_t bytes = frame.system.size();
    for (const auto& tool : frame.tools) bytes += dump_text(tool).size();
    return bytes;
}

bool fixed_part_too_large(std::uint64_t fixed_bytes, std::uint32_t budget_window) {
    // The limit is 1.8 bytes a token, so a window of 8000 is too small from 14400 bytes on.
    // Widening before the multiplication keeps a large 32-bit window from overflowing.
    return fixed_bytes >= std::uint64_t{budget_window} * 180 / 100;
}

std::string message_size_text(std::uint64_t bytes) {
    // Kilobytes are rounded up, so a single byte reads as 1 KB. The switch at 1,024,000 bytes
    // keeps the number at 1000 KB or below; from there the text goes on at 1.0 MB.
    if (bytes < 1'024'000) return fmt::format("{} KB", (bytes + 1023) / 1024);
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

// Half of the kept bytes is reported for the start and half for the end. A message of 400,000
// bytes with 100,000 kept reads as 391 KB, with the first and last 49 KB sent and 75% left out.
// The guards give 0% when nothing was left out and avoid dividing by zero for an empty message.
std::string message_cut_text(std::uint64_t size, std::uint64_t kept) {
    const auto half = message_size_text(kept / 2);
    const std::uint64_t left_out = size > kept ? size - kept : 0;
    return fmt::format(
        "Your message is {}, more than this model's context window holds. Tavlen sent the first {} and the last {}; the {}% between them was left out.",
        message_size_text(size), half, half, left_out * 100 / std::max<std::uint64_t>(size, 1));
}

TurnError server_turn_error(const providers::ProviderError& error) {
    return TurnError(command_error_from_provider(error), error.kind);
}

// The order of the tests decides the outcome. A cancelled reply is Stopped whatever its finish
// reason, and a reply cut off by length is CutOff even if it carries tool calls, so calls that may
// be incomplete are not handed on. Tool calls under AccessMode::None end as Done.
std::expected<TurnResult, TurnError> turn_outcome(const providers::ChatReply& reply, storage::AccessMode access) {
    if (reply.cancelled) return TurnResult{TurnResult::Kind::Stopped, {}};
    if (reply.finish_reason == "error")
        return std::unexpected(server_turn_error(providers::ProviderError::server_error("the reply broke off partway")));
    if (reply.finish_reason == "length") return TurnResult{TurnResult::Kind::CutOff, {}};
    if (access != storage::AccessMode::None && !reply.tool_calls.empty())
        return TurnResult{TurnResult::Kind::ToolCalls, reply.tool_calls};
    return TurnResult{TurnResult::Kind::Done, {}};
}

namespace {

// The chat as shaping and the token rate read it: the reply's record, not the row as it is now.
storage::ChatSession chat_of(const RunContext& run) {
    storage::ChatSession chat;
    chat.id = run.session_id;
    chat.workspace_id = run.workspace_id;
    chat.provider_id = run.provider_id;
    chat.model_id = run.model_id;
    chat.mode = run.mode;
    return chat;
}

// The event goes out only when the insert reports a new entry, so repeated reasoning from the same
// model stays quiet. A failed insert is treated as nothing new. The inner scope releases the
// database before the event is emitted.
void note_reasoning_seen(const RunContext& run, AppState& state) {
    bool added = false;
    {
        auto db = state.db.lock();
        auto inserted = storage::insert_reasoning_seen(db->connection, run.provider_id, run.model_id);
        added = inserted && *inserted;
    }
    if (added && run.app) emit_app_event(*run.app, event::ProvidersChanged{});
}

// Once per chat while the program runs: the first turn that finds the fixed part too large says so.
void notice_large_fixed_part(const RunContext& run, AppState& state, std::uint64_t fixed_bytes,
                             std::uint32_t budget_window) {
    if (!fixed_part_too_large(fixed_bytes, budget_window)) return;
    const bool first = state.context_use.with([&](auto& uses) {
        // The exchange reads the old flag and sets it in one step inside the shared state's
        // access, so two turns of the same chat can't both come out as the first.
        bool& shown = uses[run.session_id].context_notice_shown;
        return !std::exchange(shown, true);
    });
    if (first) add_notice(run, state, kFixedPartNotice);
}

// Records that the newest user message went out with its middle left out; the same cut is recorded once
// per reply, and a record that could not be stored is tried again by the next turn.
void note_message_cut(const RunContext& run, AppState& state, const std::string& message_id,
                      std::pair<std::uint64_t, std::uint64_t> cut, ReplyTurnState& turn) {
    const auto [size, kept] = cut;
    // The comparison is on the kept bytes. A retry that shapes for a smaller window and keeps less
    // therefore gets a record of its own, while a repeat with the same amount returns here.
    if (turn.noted_message_cut == kept) return;
    // The lambda limits the lock to the insert, so the database is free again when the compaction
    // is announced.
    auto stored = [&] {
        auto db = state.db.lock();
        return storage::insert_compaction(db->connection, run.session_id, message_id, message_cut_text(size, kept),
                                          true);
    }();
    if (!stored) return;
    turn.noted_message_cut = kept;
    if (run.app) announce_compaction(*run.app, *stored);
}

// The summary a turn's context check asks for: the messages before the step's message, against the
// window resolved afresh.
core::Task<std::expected<SummaryOutcome, CommandError>> summarise_in_turn(
    RunContext& run, AppState& state, std::span<const storage::ChatMessage> history,
    std::span<const storage::ToolReplay> replays, std::string message_id, std::uint32_t budget_window,
    std::uint64_t fixed_bytes) {
    const WindowAnswer window = co_await resolve_context_window(state, run);
    App* app = run.app;
    CompactionHook hook = [app](const storage::Compaction& stored) {
        if (app) announce_compaction(*app, stored);
    };
    const SummaryInputs inputs{window,   run.provider_id, run.model_id, run.cancel,    std::move(hook),
                               run.session_id, history,    replays,      message_id,    budget_window,
                               fixed_bytes};
    std::expected<SummaryOutcome, CommandError> outcome = co_await summarise_history(state, inputs);
    co_return outcome;
}

// What a turn's requests are made from, gathered once before the first: the model server, the chat's
// history, the model's window and the system prompt.
struct TurnPlan {
    providers::Endpoint endpoint;
    TurnHistory history;
    WindowAnswer window;
    PromptFrame frame;
    storage::ChatSession chat;
    // Empty when the window is unknown; shaping then starts without a limit of its own.
    std::optional<std::uint32_t> budget;  // the known window scaled by the chat's token rate
};

// Gathers the plan; a leader's chat first lets the team do what it does before each of the leader's
// turns, and the chat learns its token rate and hears once when the fixed part is too large.
core::Task<std::expected<TurnPlan, CommandError>> plan_turn(TurnInputs& in) {
    RunContext& run = in.run;
    AppState& state = in.state;
    std::expected<providers::Endpoint, CommandError> endpoint = co_await resolve_provider(state, run.provider_id);
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));

    std::expected<TurnHistory, CommandError> history = load_turn_history(state, run.session_id, in.message_id);
    if (!history) co_return std::unexpected(std::move(history.error()));

    const AccessMode access = effective_access(current_access_mode(state, run.session_id, run.access_ceiling),
                                               current_approval_mode(state, run.session_id));
    // The access test comes first, so a chat without tool access is not looked up as a leader and
    // skips the team's step.
    const bool leads = access != AccessMode::None && team_leadership().leader_workers(run, state).has_value();
    if (leads) co_await team_hooks().before_leader_turn(run, state);

    const WindowAnswer window = co_await resolve_context_window(state, run);
    const std::optional<std::uint32_t> known = known_window(window);
    PromptRequest prompt_request{run, state, in.pending_note, known, in.unreviewed};
    std::expected<PromptFrame, CommandError> frame = co_await build_system_prompt(prompt_request);
    if (!frame) co_return std::unexpected(std::move(frame.error()));

    storage::ChatSession chat = chat_of(run);
    // Learning comes before the rate is loaded, so the budget below already reflects what this
    // history taught.
    learn_token_rate(chat, state, history->messages, history->replays, in.message_id, *frame, known);
    const std::optional<std::uint32_t> budget = scaled_window(known, load_token_rate(state, run.session_id));
    if (budget) notice_large_fixed_part(run, state, fixed_part_bytes(*frame), *budget);
    co_return TurnPlan{std::move(*endpoint), std::move(*history), window, std::move(*frame), std::move(chat), budget};
}

}  // namespace

core::Task<std::expected<TurnResult, TurnError>> model_turn(TurnInputs in) {
    RunContext& run = in.run;
    AppState& state = in.state;
    // A copy, because the summary callback below captures it by value while the request steps use
    // it throughout the loop.
    const std::string message_id = in.message_id;

    std::expected<TurnPlan, CommandError> planned = co_await plan_turn(in);
    if (!planned) co_return std::unexpected(std::move(planned.error()));
    const providers::Endpoint& endpoint = planned->endpoint;
    TurnHistory& history = planned->history;
    const WindowAnswer window = planned->window;
    const std::optional<std::uint32_t> known = known_window(window);
    const PromptFrame& frame = planned->frame;
    const storage::ChatSession& chat = planned->chat;

    // The callback captures the history by reference, so a summary works on the messages as they
    // are when it is asked for. The plan lives in this coroutine for the whole loop, which keeps
    // these references valid.
    ContextCheck check{run, state, history.messages, history.replays, message_id,
                       [&run, &state, &history, message_id](std::uint32_t budget_window, std::uint64_t fixed_bytes) {
                           return summarise_in_turn(run, state, history.messages, history.replays, message_id,
                                                    budget_window, fixed_bytes);
                       }};

    // Begins as the scaled budget and is replaced by the retry window after a refusal, so each
    // later shaping uses the smaller limit.
    std::optional<std::uint32_t> shaping_window = planned->budget;
    // A window the server's refusal taught while the turn runs: the states this turn sends show it as the
    // chat's limit, as a fresh look-up would.
    std::optional<std::uint32_t> learned;
    bool retrying = false;
    int retries = 0;
    // At most four requests are sent: the first and three retries. A fourth refusal for length
    // falls through to the error return.
    for (;;) {
        std::expected<ShapedHistory, CommandError> shaped =
            shape_history(chat, state, history.messages, history.replays, message_id, frame, shaping_window);
        if (!shaped) co_return std::unexpected(std::move(shaped.error()));
        if (learned) shaped->context.limit = learned;
        // A retry skips the context check, because the refusal branch below has already had its
        // chance to compact. It still has to record and publish the new usage itself.
        if (retrying) {
            record_context_use(state, run.session_id, shaped->context.used, window.known || learned ? 1 : 0,
                               learned.value_or(window.window));
            publish_context_state(run, state, shaped->context);
        } else {
            // Captured by reference, so the check gets a request built from the current history
            // and window if it has to shape again after changing them.
            const Reshape reshape = [&] {
                return shape_history(chat, state, history.messages, history.replays, message_id, frame,
                                     shaping_window);
            };
            std::expected<ShapedHistory, CommandError> checked =
                co_await check_context_before_request(check, std::move(*shaped), in.turn, known, reshape);
            if (!checked) co_return std::unexpected(std::move(checked.error()));
            shaped = std::move(checked);
        }

        // A cut inside the user's own message takes precedence over older messages left out, so
        // one pass makes at most one of these two records. The second uses the same byte budget as
        // choosing the kept messages, computed from the window and fixed part this request was
        // shaped with.
        if (shaped->user_cut)
            note_message_cut(run, state, message_id, *shaped->user_cut, in.turn);
        else if (shaped->left_out)
            record_cut(check, cut_budget(shaped->budget_window, shaped->fixed_bytes), in.turn);

        StreamCallback on_event(*run.app, run.session_id, message_id, in.content, in.reasoning);
        std::expected<providers::ChatReply, providers::ProviderError> reply = co_await providers::stream_chat(
            state.provider_context, endpoint, shaped->request, run.cancel, on_event.callback());

        // Runs before the reply is examined, so it happens for refused requests too.
        learn_think_start(state, run.provider_id, endpoint, run.model_id);
        // The flag is exchanged last, so it is set only when thinking really was dropped, and the
        // notice appears once for this run.
        if (reply && reply->thinking_dropped && !run.thinking_notice_shown.exchange(true))
            add_notice(run, state, kThinkingNotice);

        if (!reply) {
            TurnError error = server_turn_error(reply.error());
            // Only a refusal for length is retried; another error ends the turn at once, as does
            // an overflow after the third retry.
            if (retries < 3 && providers::is_context_overflow(error.message)) {
                ++retries;
                const std::uint32_t retry = retry_window(state, run.provider_id, run.model_id, known, error.message,
                                                         shaped->request_bytes);
                // Taken over only when no window was known at the start and none has been learned
                // yet, and only from a fresh cache entry. The published state then shows the limit
                // before the retry goes out.
                if (!known && !learned) {
                    if (const CachedWindow taught = cached_context_window(state, run.provider_id, run.model_id);
                        taught.fresh) {
                        learned = taught.window;
                        shaped->context.limit = learned;
                        publish_context_state(run, state, shaped->context);
                    }
                }
                // After a failed summary, compaction is not attempted again. The retry then relies
                // on shaping alone to fit the smaller window.
                if (!in.turn.summary_failed) {
                    std::expected<void, CommandError> compacted =
                        co_await compact_if_needed(check, *shaped, in.turn, retry);
                    if (!compacted) co_return std::unexpected(std::move(compacted.error()));
                }
                // Text from the refused attempt must go, or the retry's reply would be mixed with
                // it and its size counted wrongly.
                in.content.clear();
                in.reasoning.clear();
                shaping_window = retry;
                retrying = true;
                continue;
            }
            // Reasoning that arrived before the failure still shows that the model can reason, so
            // it is noted on this path as well.
            if (!in.reasoning.empty()) note_reasoning_seen(run, state);
            co_return std::unexpected(std::move(error));
        }

        if (!in.reasoning.empty()) note_reasoning_seen(run, state);
        // Stays empty when the server sent no usage; the steps below are still called and have to
        // cope without a count.
        const std::optional<std::uint32_t> prompt_tokens =
            reply->usage ? reply->usage->prompt_tokens : std::optional<std::uint32_t>{};
        learn_rate_after_answer(state, run.session_id, *shaped, prompt_tokens);
        publish_context_after_answer(run, state, *shaped, answer_bytes(in.content, reply->tool_calls), prompt_tokens);
        in.turn.last_usage = reply->usage;
        // The access mode is read again because it may have changed while the reply streamed. If
        // it has dropped to None, the reply's tool calls are not returned and the turn ends as
        // Done.
        co_return turn_outcome(*reply, current_access_mode(state, run.session_id, run.access_ceiling));
    }
}

}  // namespace tavlen::app
