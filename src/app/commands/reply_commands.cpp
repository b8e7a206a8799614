#include "app/commands/reply_commands.hpp"

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/commands/blocking_work.hpp"
#include "app/base/events.hpp"
#include "app/base/run_registry.hpp"
#include "app/base/session_runs.hpp"
#include "app/chat/chat_turn.hpp"
#include "app/team/team_settlement.hpp"
#include "core/unicode_text.hpp"

namespace tavlen::app {
namespace {

using storage::ChatMessage;
using storage::MessageRole;

}  // namespace

CommandResult send_message(App& app, const Args& args) {
    auto started = start_chat_turn(app, args.string("sessionId"), args.string("content"));
    if (!started) return std::unexpected(std::move(started.error()));
    Json reply = Json::object();
    reply["user"] = Json::parse(storage::serialize_chat_message(started->first));
    reply["assistant"] = Json::parse(storage::serialize_chat_message(started->second));
    return reply;
}

CommandResult queue_message(App& app, const Args& args) {
    AppState& state = *app.state();
    const std::string session_id = args.string("sessionId");
    const std::string content = args.string("content");
    if (core::trim_white_space(content).empty()) return std::unexpected(blank_message());

    std::optional<storage::StoreResult<ChatMessage>> stored;
    with_run(state, session_id, [&](ActiveRun* run) {
        if (run == nullptr || run->closing || run->cancel.is_cancelled() ||
            (run->pause && run->pause->load()))
            return;
        auto db = state.db.lock();
        stored = storage::insert_message(db->connection, session_id, MessageRole::User, content, false);
        // Marked only once the message exists: the reply must never take a step for one that does not.
        if (*stored) run->message_queued = true;
    });
    if (!stored)
        return std::unexpected(command_error(ErrorCode::NotFound, "nothing is running in this chat"));
    if (!*stored) return std::unexpected(command_error_from(stored->error()));
    announce_message_started(app, **stored);
    return Json::parse(storage::serialize_chat_message(**stored));
}

CommandResult cancel_generation(App& app, const Args& args) {
    return Json(cancel_session_run(*app.state(), args.string("sessionId")));
}

core::Task<CommandResult> delete_session(App& app, Args args) {
    AppState& state = *app.state();
    const std::string session_id = args.string("sessionId");
    // Named before the await: a temporary lambda handed straight into it is destroyed twice by g++ 12.
    auto work = [&state, &app, session_id]() -> storage::StoreResult<void> {
        cancel_session_run(state, session_id);
        if (settle_team_jobs(state, session_id, false)) emit_app_event(app, event::TeamChanged{});
        {
            auto db = state.db.lock();
            if (auto gone = storage::delete_chat(db->connection, session_id); !gone) return gone;
        }
        state.prompt_memory.with([&](auto& memory) { memory.erase(session_id); });
        state.context_states.with([&](auto& states) { states.erase(session_id); });
        state.pending_compactions.with([&](auto& pending) { pending.erase(session_id); });
        state.context_use.with([&](auto& uses) { uses.erase(session_id); });
        return {};
    };
    auto to_error = [](const storage::StoreError& e) { return command_error_from(e); };
    std::expected<void, CommandError> deleted =
        co_await run_command_work(WorkKind::Store, "delete_session", std::move(work), to_error);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    co_return Json(nullptr);
}

}  // namespace tavlen::app
