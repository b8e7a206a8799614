/*
 * Turns a stored chat into a probe, finds the context window of its model and measures how much of
 * that window the chat's next request would fill. The probe passes by reference to the window
 * lookup, which may fill its window cell, and to the measurement, which takes its ids and prompt
 * from it. A window answer goes into the measurement unscaled and is scaled there for the budgets.
 * The database and the shared maps of the state are each reached under their own lock, and the
 * database lock is released before a coroutine here awaits anything.
 */
#include "app/chat/context_probe.hpp"

#include "app/base/app_state.hpp"
#include "app/chat/context_window.hpp"
#include "app/chat/history_shaping.hpp"
#include "app/chat/provider_lookup.hpp"
#include "app/chat/system_prompt.hpp"
#include "app/chat/token_rate.hpp"
#include "providers/model_listing.hpp"
#include "storage/workspaces.hpp"

namespace tavlen::app {

std::expected<storage::ChatSession, CommandError> load_session(AppState& state, const std::string& session_id) {
    auto db = state.db.lock();
    auto chat = storage::get_session(db->connection, session_id);
    if (!chat) return std::unexpected(command_error_from(chat.error()));
    // The outer result tells whether the query worked, the inner one whether a row exists, so a
    // missing chat gets its own error code.
    if (!*chat) return std::unexpected(command_error(ErrorCode::NotFound, "chat not found"));
    return std::move(**chat);
}

// The provider comes from the argument and not from the chat, while the model is the chat's own.
RunContext make_context_probe(AppState& state, const storage::ChatSession& chat, const std::string& provider_id,
                                core::CancelToken cancel) {
    RunContext probe;
    probe.session_id = chat.id;
    probe.provider_id = provider_id;
    probe.model_id = chat.model_id;
    probe.skills = chat.skills;
    probe.mode = chat.mode;
    probe.access_ceiling = chat.access;
    // Plan lowers the ceiling to Ask. A chat with no access is left out of this, since Ask would
    // raise it.
    if (chat.approval == storage::ApprovalMode::Plan && chat.access != storage::AccessMode::None)
        probe.access_ceiling = storage::AccessMode::Ask;
    // Comes after the Plan rule so that it wins: a Plan chat without a workspace gets Ask first
    // and None here.
    if (!chat.workspace_id) probe.access_ceiling = storage::AccessMode::None;
    probe.cancel = std::move(cancel);
    if (chat.workspace_id) {
        auto db = state.db.lock();
        if (auto workspace = storage::get_workspace(db->connection, *chat.workspace_id); workspace && *workspace) {
            probe.workspace_id = (*workspace)->id;
            probe.workspace_name = (*workspace)->name;
            probe.workspace_root = (*workspace)->root_path;
        }
    }
    return probe;
}

core::Task<WindowAnswer> resolve_context_window(AppState& state, RunContext& probe) {
    // A filled cell means an earlier lookup went through, so the server is not asked again. If
    // that lookup found no window, the cache is read anew, because a refusal may have taught one
    // since.
    if (const auto held = probe.window.get()) {
        if (held->known) co_return *held;
        const CachedWindow cached = cached_context_window(state, probe.provider_id, probe.model_id);
        co_return WindowAnswer{cached.fresh, cached.window};
    }
    bool looked_up = false;
    if (!probe.cancel.is_cancelled()) {
        auto endpoint = co_await resolve_provider(state, probe.provider_id);
        // The token is tested again after each await, as it can be cancelled while the coroutine
        // is suspended.
        if (endpoint && !probe.cancel.is_cancelled()) {
            auto window = co_await providers::fetch_context_window(state.provider_context, *endpoint, probe.model_id,
                                                                   probe.cancel);
            // A lookup that lost the race against the token counts as failed, whatever it brought.
            if (window && !probe.cancel.is_cancelled()) {
                // Set even when the server reports no window or 0: the question was answered,
                // there is just nothing to cache.
                looked_up = true;
                if (*window && **window != 0)
                    cache_reported_context_window(state, probe.provider_id, probe.model_id, **window);
            }
        }
    }
    // The answer is read from the cache and not from the reply, so a learned window that is still
    // fresh serves when the server gave none.
    const CachedWindow cached = cached_context_window(state, probe.provider_id, probe.model_id);
    const WindowAnswer answer{cached.fresh, cached.window};
    if (looked_up) probe.window.set(answer);
    co_return answer;
}

void record_context_use(AppState& state, const std::string& session_id, std::uint32_t used,
                        std::uint32_t window_status, std::uint32_t window) {
    // Creates the chat's entry when there is none and replaces only its last use. A status other
    // than 1 is recorded as an unknown window.
    auto uses = state.context_use.lock();
    (*uses)[session_id].last_use = LastContextUse{used, window_status == 1, window};
}

std::optional<ContextState> cached_context_state(AppState& state, const std::string& session_id) {
    auto states = state.context_states.lock();
    const auto it = states->find(session_id);
    if (it == states->end()) return std::nullopt;
    return it->second;
}

void store_context_state(AppState& state, const ContextState& context) {
    state.context_states.lock()->insert_or_assign(context.session_id, context);
}

core::Task<std::expected<Measurement, CommandError>> measure_context(AppState& state, RunContext& probe,
                                                                     WindowAnswer window, bool compacting,
                                                                     const PromptFrame* earlier) {
    Measurement m;
    storage::ChatSession chat;
    {
        // Both reads share one lock, so messages and replays belong together. The block ends it
        // before the prompt is awaited.
        auto db = state.db.lock();
        auto messages = storage::load_messages(db->connection, probe.session_id);
        if (!messages) co_return std::unexpected(command_error_from(messages.error()));
        auto replays = storage::load_tool_history(db->connection, probe.session_id);
        if (!replays) co_return std::unexpected(command_error_from(replays.error()));
        m.messages = std::move(*messages);
        m.replays = std::move(*replays);
    }
    if (earlier) {
        m.frame = *earlier;
    } else {
        PromptRequest request{probe, state, std::nullopt, known_window(window), std::nullopt};
        std::expected<PromptFrame, CommandError> frame = co_await build_system_prompt(request);
        if (!frame) co_return std::unexpected(std::move(frame.error()));
        m.frame = std::move(*frame);
    }
    // Not the stored row: shape_history takes the id and model from this and looks up compaction,
    // rate and thinking by the id.
    chat.id = probe.session_id;
    chat.workspace_id = probe.workspace_id;
    chat.provider_id = probe.provider_id;
    chat.model_id = probe.model_id;
    chat.mode = probe.mode;
    // Learning comes before loading, so the window is scaled by the latest rate. The empty message
    // id makes shaping take the whole history.
    learn_token_rate(chat, state, m.messages, m.replays, {}, m.frame, known_window(window));
    const std::optional<std::uint32_t> scaled =
        scaled_window(known_window(window), load_token_rate(state, probe.session_id));
    auto shaped = shape_history(chat, state, m.messages, m.replays, {}, m.frame, scaled);
    if (!shaped) co_return std::unexpected(std::move(shaped.error()));
    m.state = shaped->context;
    m.state.session_id = probe.session_id;
    // Replaces the limit that shaping set with the unscaled window. With a window of 8192 and a
    // rate of 1.5 the budgets see 4096, but the limit shown stays 8192.
    m.state.limit = known_window(window);
    m.state.compacting = compacting;
    m.state.error.reset();
    m.fixed_bytes = shaped->fixed_bytes;
    m.window = shaped->budget_window;
    co_return m;
}

}  // namespace tavlen::app
