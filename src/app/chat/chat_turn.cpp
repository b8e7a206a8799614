/*
 * Turns a user's message into a running reply. start_chat_turn checks the text and the chat,
 * claims the run slot, stores the messages under the database lock, announces them, and spawns a
 * coroutine that owns the reply's RunContext. The slot is claimed before anything is stored, so a
 * refused turn leaves no rows, and a failed store has to give the slot back. The title helper
 * works on bytes but cuts valid UTF-8 only at the start of a character.
 */
#include "app/chat/chat_turn.hpp"

#include <memory>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/events.hpp"
#include "app/base/run_registry.hpp"
#include "app/chat/context_probe.hpp"
#include "app/chat/reply_loop.hpp"
#include "app/chat/run_context.hpp"
#include "app/chat/team_hooks.hpp"
#include "core/unicode_text.hpp"
#include "storage/transaction.hpp"

namespace tavlen::app {
namespace {

using storage::ChatMessage;
using storage::MessageRole;

constexpr std::string_view kNewChatTitle = "New chat";
constexpr std::string_view kResumeText = "Continue where you left off.";
constexpr std::size_t kTitleCharacters = 60;

// The byte length of the first `count` characters of valid UTF-8 text, or none when it has no more.
std::optional<std::size_t> prefix_of_characters(std::string_view text, std::size_t count) {
    // Bytes of the form 10xxxxxx continue a character and are skipped, so `seen` counts lead
    // bytes. The index is returned on meeting one character too many: 61 letters with a count of
    // 60 give 60, while exactly 60 letters run off the end and give none.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen == count) return i;
        ++seen;
    }
    return std::nullopt;
}

// The reply owns its record: the command that started it has long returned when it ends.
core::Task<void> reply_in_background(std::unique_ptr<RunContext> run, std::string message_id) {
    RunOutcome outcome = co_await run_reply(*run, std::move(message_id));
    (void)outcome;
}

// The switch has no default case: a refusal added to the enum later gives the empty text until it
// has a case here.
std::string_view refusal_text(RunRefusal refusal) {
    switch (refusal) {
        case RunRefusal::ChatRunning:
            return "a reply is still streaming in this chat";
        case RunRefusal::WorkspaceChanging:
            return "another chat or task is changing this workspace; wait for it, or switch this chat to Plan";
    }
    return "";
}

}  // namespace

CommandError blank_message() {
    return command_error(ErrorCode::InvalidInput, "type a message first");
}

void announce_message_started(App& app, const ChatMessage& message) {
    emit_app_event(app, event::ChatMessageStarted{RecordJson{storage::serialize_chat_message(message)}});
}

std::string title_from_message(std::string_view content) {
    std::string_view title = core::trim_white_space(content);
    std::string_view rest = content;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (const std::string_view words = core::trim_white_space(line); !words.empty()) {
            title = words;
            break;
        }
        // On the last line npos + 1 would wrap to 0, remove nothing and repeat this line for ever.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    const std::optional<std::size_t> cut = prefix_of_characters(title, kTitleCharacters);
    if (!cut) return std::string(title);
    return std::string(title.substr(0, *cut)) + "…";
}

std::expected<std::pair<ChatMessage, ChatMessage>, CommandError> start_chat_turn(
    App& app, const std::string& session_id, const std::string& content) {
    AppState& state = *app.state();
    // Used only for the checks; the message is stored as typed, with its surrounding white space.
    const std::string_view trimmed = core::trim_white_space(content);
    if (trimmed.empty()) return std::unexpected(blank_message());

    auto chat = load_session(state, session_id);
    if (!chat) return std::unexpected(std::move(chat.error()));
    if (!chat->provider_id)
        return std::unexpected(
            command_error(ErrorCode::InvalidInput, "this chat's provider was deleted; pick another model"));

    const bool writes =
        chat->access == storage::AccessMode::Edit || chat->access == storage::AccessMode::Agent;
    RunClaim claim{chat->workspace_id, *chat->provider_id, std::nullopt};
    // Edit or Agent access under Plan approval claims no file changes, which is why the refusal
    // text offers Plan as a way past a busy workspace.
    claim.may_change_files = writes && chat->approval != storage::ApprovalMode::Plan;
    std::expected<RunHandles, RunRefusal> handles = register_run(state, session_id, claim);
    if (!handles)
        return std::unexpected(command_error(ErrorCode::Busy, std::string(refusal_text(handles.error()))));

    // One transaction: a failed write leaves no assistant message that would look as if it still streamed.
    // The same text sent again after its reply failed (Resend, or typed anew) is the message the model has
    // not answered yet: the new reply answers that one, so neither the model nor the transcript gets it twice.
    using Stored = std::pair<ChatMessage, ChatMessage>;
    bool resent = false;
    storage::StoreResult<Stored> stored = [&] {
        auto db = state.db.lock();
        return storage::with_transaction(
            db->connection, [&](storage::Connection& c) -> storage::StoreResult<Stored> {
                auto unanswered = storage::unanswered_user_message(c, session_id);
                if (!unanswered) return std::unexpected(unanswered.error());
                // The comparison is on the exact text: the same words with an extra space are a
                // new message.
                resent = *unanswered && (*unanswered)->content == content;
                auto user = resent ? storage::StoreResult<ChatMessage>(std::move(**unanswered))
                                   : storage::insert_message(c, session_id, MessageRole::User, content, false);
                if (!user) return std::unexpected(user.error());
                auto assistant = storage::insert_message(c, session_id, MessageRole::Assistant, "", true);
                if (!assistant) return std::unexpected(assistant.error());
                // Checked against the chat as loaded above, so a title the user or an earlier turn
                // gave is kept.
                if (chat->title == kNewChatTitle) {
                    auto titled = storage::update_session_title(c, session_id, title_from_message(content));
                    if (!titled) return std::unexpected(titled.error());
                }
                return Stored{std::move(*user), std::move(*assistant)};
            });
    }();
    if (!stored) {
        release_run(state, session_id);
        return std::unexpected(command_error_from(stored.error()));
    }

    if (!resent) announce_message_started(app, stored->first);
    announce_message_started(app, stored->second);
    // The resume text leaves open jobs alone, while another message settles them. The comparison
    // comes first because && then skips the call.
    if (trimmed != kResumeText && team_hooks().settle_open_jobs(state, session_id))
        emit_app_event(app, event::TeamChanged{});

    auto run =
        std::make_unique<RunContext>(make_context_probe(state, *chat, *chat->provider_id, handles->cancel));
    // make_context_probe is given no app or pause handle, so both are set before the reply starts.
    run->app = &app;
    run->pause = handles->pause;
    // The id is copied into the coroutine's parameter before the next line moves the pair out.
    app.runtime().spawn(reply_in_background(std::move(run), stored->second.id));
    return std::move(*stored);
}

}  // namespace tavlen::app
