/*
 * Creates, lists and changes chats in the database. Most setters hand a lambda with one storage
 * call to change_session, which runs it under the database lock and turns the stored chat, or the
 * failure, into the reply. The access and approval setters need the chat itself afterwards,
 * because settle_for_settings may have to end team jobs, and that step runs once the lock is
 * released. Creating a chat and setting its access check their rules and write under a single hold
 * of the lock.
 */
#include "app/commands/chat_commands.hpp"

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/events.hpp"
#include "app/team/team_settlement.hpp"
#include "core/unicode_text.hpp"
#include "storage/providers.hpp"

namespace tavlen::app {
namespace {

using storage::AccessMode;
using storage::ApprovalMode;
using storage::ChatSession;

using SessionUpdate = storage::StoreResult<std::optional<ChatSession>>;

// An enumeration argument; the router has already refused words outside the list.
template <typename E>
E word(const Args& args, std::string_view key) {
    // Dereferenced without a check, so the words the router accepts for this argument must all be
    // known to from_text.
    return *storage::from_text<E>(args.string(key));
}

CommandError chat_not_found() { return command_error(ErrorCode::NotFound, "chat not found"); }
// Shared by creation and set_session_access, the two places here that give a chat its access, so
// both refuse with the same text.
CommandError needs_workspace() { return command_error(ErrorCode::InvalidInput, "tool access needs a workspace"); }

// Unpacks the two layers of a storage update: an outer error is a database failure, an inner empty
// value means no chat has the id. On success the chat is moved out.
std::expected<ChatSession, CommandError> updated(SessionUpdate result) {
    if (!result) return std::unexpected(command_error_from(result.error()));
    if (!*result) return std::unexpected(chat_not_found());
    return std::move(**result);
}

// Runs one change of a chat under the database lock and gives the chat as stored.
template <typename Change>
std::expected<ChatSession, CommandError> change_chat(App& app, const Args& args, Change change) {
    // The lock lasts until the result is unpacked, so a change works on the connection it is given
    // and must not take the lock itself.
    auto db = app.state()->db.lock();
    return updated(change(db->connection, args.string("sessionId")));
}

// Last step of the commands that answer with one chat: the error passes through unchanged, the
// chat is converted to Json.
CommandResult reply(const std::expected<ChatSession, CommandError>& chat) {
    if (!chat) return std::unexpected(chat.error());
    return Json(*chat);
}

// For changes with nothing left to do after the write. A command that needs the stored ChatSession
// afterwards calls change_chat and reply itself.
template <typename Change>
CommandResult change_session(App& app, const Args& args, Change change) {
    return reply(change_chat(app, args, change));
}

// After an access or approval change: a chat that can no longer change files gives up its team jobs that
// do, and a chat without tool access gives up all of them. Runs after every successful change, also one
// that left the value as it was, with no lock held.
void settle_for_settings(App& app, const ChatSession& chat) {
    // Edit with manual approval returns on the next line and keeps its jobs. Edit with Plan passes
    // on with file_jobs_only true, as does an access that is neither Edit, Agent nor None. None
    // makes it false, so all jobs of the chat are covered.
    const bool writes = chat.access == AccessMode::Edit || chat.access == AccessMode::Agent;
    if (writes && chat.approval != ApprovalMode::Plan) return;
    const bool file_jobs_only = chat.access != AccessMode::None;
    // The event goes out only when settle_team_jobs reports true.
    if (settle_team_jobs(*app.state(), chat.id, file_jobs_only)) emit_app_event(app, event::TeamChanged{});
}

}  // namespace

std::expected<ChatSession, CommandError> create_chat_session(AppState& state,
                                                             const std::optional<std::string>& workspace_id,
                                                             const std::string& provider_id,
                                                             const std::string& model_id, storage::ChatMode mode,
                                                             AccessMode access,
                                                             const std::vector<std::string>& skills) {
    // Held from the provider check to the insert, so code that takes this lock cannot remove the
    // provider in between.
    auto db = state.db.lock();
    auto provider = storage::get_provider(db->connection, provider_id);
    if (!provider) return std::unexpected(command_error_from(provider.error()));
    if (!*provider) return std::unexpected(command_error(ErrorCode::NotFound, "provider not found"));
    // Checked after the provider: a request that breaks both rules gets "provider not found".
    if (!workspace_id && access != AccessMode::None) return std::unexpected(needs_workspace());
    auto chat = storage::insert_session(db->connection, workspace_id, provider_id, model_id, "New chat", mode, access,
                                        skills);
    if (!chat) return std::unexpected(command_error_from(chat.error()));
    return std::move(*chat);
}

CommandResult list_sessions(App& app, const Args& args) {
    auto chats = [&] {
        auto db = app.state()->db.lock();
        // Without a workspaceId the list holds the chats that belong to no workspace, not the
        // chats of all workspaces.
        return storage::load_sessions(db->connection, args.opt_string("workspaceId"));
    }();
    if (!chats) return std::unexpected(command_error_from(chats.error()));
    return Json(*chats);
}

CommandResult create_session(App& app, const Args& args) {
    auto chat = create_chat_session(*app.state(), args.opt_string("workspaceId"), args.string("providerId"),
                                    args.string("modelId"), word<storage::ChatMode>(args, "mode"),
                                    word<AccessMode>(args, "access"), args.strings("skills"));
    return reply(chat);
}

CommandResult rename_session(App& app, const Args& args) {
    const auto title = core::trim_white_space(args.string("title"));
    // Refused before the database is touched, so a blank title for an unknown chat reports the
    // title, not the chat.
    if (title.empty()) return std::unexpected(command_error(ErrorCode::InvalidInput, "the title cannot be empty"));
    return change_session(app, args, [&](auto& c, const std::string& id) {
        return storage::update_session_title(c, id, title);
    });
}

// The provider is not looked up first, unlike in creation: an unknown id is refused by the
// database and comes back with code storage, not not_found.
CommandResult set_session_model(App& app, const Args& args) {
    return change_session(app, args, [&](auto& c, const std::string& id) {
        return storage::update_session_model(c, id, args.string("providerId"), args.string("modelId"));
    });
}

CommandResult set_session_mode(App& app, const Args& args) {
    return change_session(app, args, [&](auto& c, const std::string& id) {
        return storage::update_session_mode(c, id, word<storage::ChatMode>(args, "mode"));
    });
}

CommandResult set_session_skills(App& app, const Args& args) {
    return change_session(app, args, [&](auto& c, const std::string& id) {
        // The list replaces the old one as sent; order and duplicates are kept.
        return storage::update_session_skills(c, id, args.strings("skills"));
    });
}

CommandResult set_session_access(App& app, const Args& args) {
    // change_chat does not fit here: it takes the lock itself and offers no step between reading
    // the chat and writing it.
    const auto access = word<AccessMode>(args, "access");
    // Read, check and change under one hold, so the chat checked is the chat changed.
    auto chat = [&]() -> std::expected<ChatSession, CommandError> {
        auto db = app.state()->db.lock();
        const std::string& id = args.string("sessionId");
        auto current = storage::get_session(db->connection, id);
        if (!current) return std::unexpected(command_error_from(current.error()));
        if (!*current) return std::unexpected(chat_not_found());
        // None is accepted for a chat without a workspace; any other access is refused before the
        // update, so the stored chat stays as it was.
        if (!(*current)->workspace_id && access != AccessMode::None) return std::unexpected(needs_workspace());
        return updated(storage::update_session_access(db->connection, id, access));
    }();
    // The lambda has returned and with it the lock has gone. A refused or failed change settles
    // nothing.
    if (chat) settle_for_settings(app, *chat);
    return reply(chat);
}

CommandResult set_session_approval(App& app, const Args& args) {
    auto chat = change_chat(app, args, [&](auto& c, const std::string& id) {
        return storage::update_session_approval(c, id, word<ApprovalMode>(args, "approval"));
    });
    // Switching an Edit chat to Plan ends its file-changing team jobs; switching it back to manual
    // passes through here too and settles nothing.
    if (chat) settle_for_settings(app, *chat);
    return reply(chat);
}

CommandResult set_session_thinking(App& app, const Args& args) {
    return change_session(app, args, [&](auto& c, const std::string& id) {
        return storage::update_session_thinking(c, id, word<storage::ThinkingLevel>(args, "thinking"));
    });
}

}  // namespace tavlen::app
