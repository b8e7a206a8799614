/*
 * Answers how full a chat's context is, compacts a chat and lists its past compactions. What
 * happens depends on whether a reply is running: then context_state prefers the stored state, and
 * compact_session only leaves a request in pending_compactions. For an idle chat both do the work
 * within the call.
 */
#include "app/commands/compaction_commands.hpp"

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/chat/compaction.hpp"
#include "app/chat/context_probe.hpp"
#include "app/base/events.hpp"
#include "app/chat/history_shaping.hpp"
#include "app/base/run_registry.hpp"
#include "storage/chats.hpp"

namespace tavlen::app {

namespace {

// Writes all eight keys each time, with null for an unknown limit or no error. The tests fix the
// order of the keys.
Json state_json(const ContextState& s) {
    Json j = Json::object();
    j["session_id"] = s.session_id;
    j["used"] = s.used;
    j["limit"] = s.limit ? Json(*s.limit) : Json(nullptr);
    j["estimated"] = s.estimated;
    j["compacting"] = s.compacting;
    j["pending"] = s.pending;
    j["can_compact"] = s.can_compact;
    j["error"] = s.error ? Json(*s.error) : Json(nullptr);
    return j;
}

}  // namespace

core::Task<CommandResult> context_state(App& app, Args args) {
    AppState& state = *app.state();
    const std::string session_id = args.string("sessionId");
    // A running reply keeps the chat's state current itself.
    if (is_session_running(state, session_id)) {
        // With no stored state yet, a running chat falls through and is measured like an idle one.
        if (auto cached = cached_context_state(state, session_id)) {
            // The registry knows of requests made after the state was stored.
            cached->pending = is_compacting(state, session_id);
            co_return state_json(*cached);
        }
    }
    auto chat = load_session(state, session_id);
    if (!chat) co_return std::unexpected(std::move(chat.error()));
    RunContext probe = make_context_probe(state, *chat, chat->provider_id.value_or(""), core::CancelToken());
    const WindowAnswer window = co_await resolve_context_window(state, probe);
    // The lock is a temporary and is released before the next co_await.
    const bool compacting = state.running_compactions.lock()->contains(session_id);
    auto measured = co_await measure_context(state, probe, window, compacting);
    if (!measured) co_return std::unexpected(std::move(measured.error()));
    co_return state_json(measured->state);
}

core::Task<CommandResult> compact_session(App& app, Args args) {
    AppState& state = *app.state();
    const std::string session_id = args.string("sessionId");
    bool running = false;
    {
        // The test and the insert share this lock, so the run cannot leave the registry between
        // them.
        auto runs = state.running_runs.lock();
        if (runs->contains(session_id)) {
            running = true;
            state.pending_compactions.lock()->insert(session_id);
        }
    }
    if (running) {
        // The running reply takes the request at its next step, or compacts when it ends.
        if (auto cached = cached_context_state(state, session_id)) {
            cached->pending = is_compacting(state, session_id);
            store_context_state(state, *cached);
            emit_app_event(app, event::ContextChanged{*cached});
        }
        // Null means the request was accepted, not that the chat is already compacted.
        co_return Json(nullptr);
    }
    auto done = co_await compact_chat(app, session_id);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return Json(nullptr);
}

CommandResult list_compactions(App& app, const Args& args) {
    // The lambda releases the database lock before the rows are turned into JSON.
    auto rows = [&] {
        auto db = app.state()->db.lock();
        return storage::list_compactions(db->connection, args.string("sessionId"));
    }();
    if (!rows) return std::unexpected(command_error_from(rows.error()));
    return Json(*rows);
}

}  // namespace tavlen::app
