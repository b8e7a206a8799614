/*
 * Answers the chat history commands from the database and passes the user's decisions on tool
 * actions to the approval code. Each read command builds a small read function and runs it on the
 * blocking pool, through read_messages when it returns messages and through read_store otherwise.
 * read_messages also lays the text still streaming over the rows, holding the stream states and
 * then the database lock. Store failures come back as command errors.
 */
#include "app/commands/message_commands.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/commands/blocking_work.hpp"
#include "app/base/stream_state_map.hpp"
#include "app/chat/tool_step.hpp"
#include "storage/chats.hpp"
#include "storage/tool_actions.hpp"

namespace tavlen::app {
namespace {

// Messages in one page, counted back from the newest or from the anchor.
constexpr std::int64_t kPageSize = 200;
// The upper row bound of a page without a "before" anchor.
constexpr std::int64_t kOpenUpperBound = std::numeric_limits<std::int64_t>::max();

// Messages and tool actions from one range of rows. A default-made page is the valid answer for
// "nothing here": both lists empty and no older messages.
struct MessagePage {
    std::vector<storage::ChatMessage> messages;
    std::vector<storage::ToolAction> actions;
    bool has_older = false;
};

Json page_json(const MessagePage& page) {
    Json j = Json::object();
    j["messages"] = page.messages;
    j["actions"] = page.actions;
    j["has_older"] = page.has_older;
    return j;
}

// Reads the rows from `lower` to `upper`, both included. With `from` that is everything from the
// anchor to the newest message, with no page limit; otherwise it is up to kPageSize messages
// ending at the newest or just before `before`.
storage::StoreResult<MessagePage> read_page(storage::Connection& c, const std::string& session_id,
                                            const std::optional<std::string>& before,
                                            const std::optional<std::string>& from) {
    std::int64_t upper = kOpenUpperBound;
    std::optional<std::int64_t> lower;
    if (from) {
        // An anchor that is not a message of this chat reads as no anchor.
        auto row = storage::get_message_rowid(c, session_id, *from);
        // Two layers of result: a failed lookup ends the read, while a successful one with no row
        // leaves `lower` empty and falls through to the newest page.
        if (!row) return std::unexpected(row.error());
        lower = *row;
    }
    if (!lower) {
        if (before) {
            auto row = storage::get_message_rowid(c, session_id, *before);
            if (!row) return std::unexpected(row.error());
            // Nothing lies before a message the chat does not hold.
            if (!*row) return MessagePage{};
            // Leaves out the anchor itself, which the caller already has. For an anchor at row 501
            // the page ends at row 500 and, if the chat holds all the rows before it, starts at
            // 301.
            upper = **row - 1;
        }
        auto start = storage::page_start_rowid(c, session_id, upper, kPageSize);
        if (!start) return std::unexpected(start.error());
        // No starting row means that the chat has no message up to `upper`, so the page is empty.
        if (!*start) return MessagePage{};
        lower = *start;
    }
    MessagePage page;
    auto messages = storage::load_messages_between(c, session_id, *lower, upper);
    if (!messages) return std::unexpected(messages.error());
    page.messages = std::move(*messages);
    auto older = storage::has_older_messages(c, session_id, *lower);
    if (!older) return std::unexpected(older.error());
    page.has_older = *older;
    // Uses the same bounds as the messages, so the actions belong to the page shown.
    auto actions = storage::load_page_actions(c, session_id, *lower, upper);
    if (!actions) return std::unexpected(actions.error());
    page.actions = std::move(*actions);
    return page;
}

// Named, so it stays one function wherever other overloads of command_error_from are in sight.
CommandError store_failure(const storage::StoreError& error) { return command_error_from(error); }

// Runs a storage read on the blocking pool with the database lock held for the read only.
template <typename Read>
auto read_store(std::string_view what, AppState& state, Read read) {
    // The state is captured by reference and must outlive the work; the read function is moved in.
    auto work = [&state, read = std::move(read)]() mutable {
        auto db = state.db.lock();
        return read(db->connection);
    };
    return run_command_work(WorkKind::Store, what, std::move(work), store_failure);
}

// The same for a read of messages: the stream states are taken before the database lock and held until
// they lie over the rows read, so texts and rows belong to one moment.
template <typename Read, typename Messages>
auto read_messages(std::string_view what, AppState& state, Read read, Messages messages_of) {
    auto work = [&state, read = std::move(read), messages_of = std::move(messages_of)]() mutable {
        // Code that needs both locks has to take them in this order, or two threads could each
        // wait for the other.
        auto live = state.live_replies.lock();
        // The inner scope lets go of the database before the overlay, which needs only the stream
        // states and the rows in memory.
        auto rows = [&] {
            auto db = state.db.lock();
            return read(db->connection);
        }();
        if (rows) overlay_stream_states(*live, messages_of(*rows));
        return rows;
    };
    return run_command_work(WorkKind::Store, what, std::move(work), store_failure);
}

}  // namespace

core::Task<CommandResult> list_messages(App& app, Args args) {
    const std::string session_id = args.string("sessionId");
    // Capturing the id by reference is sound because it lives in the coroutine's frame, which
    // stays until the awaited read is done.
    auto read = [&session_id](storage::Connection& c) { return storage::load_messages(c, session_id); };
    // The span points into the vector that was read, so the overlay changes the rows that are
    // returned and not a copy.
    auto messages_of = [](std::vector<storage::ChatMessage>& messages) -> std::span<storage::ChatMessage> {
        return messages;
    };
    auto reading = read_messages("message list", *app.state(), std::move(read), std::move(messages_of));
    auto messages = co_await std::move(reading);
    if (!messages) co_return std::unexpected(std::move(messages.error()));
    co_return Json(*messages);
}

core::Task<CommandResult> list_message_page(App& app, Args args) {
    const std::string session_id = args.string("sessionId");
    const auto before = args.opt_string("before");
    const auto from = args.opt_string("from");
    // Refused before any read, so read_page never has to choose between two anchors.
    if (before && from) co_return std::unexpected(command_error(ErrorCode::InvalidInput, "a page has one starting point"));
    auto read = [&](storage::Connection& c) { return read_page(c, session_id, before, from); };
    auto messages_of = [](MessagePage& page) -> std::span<storage::ChatMessage> { return page.messages; };
    auto reading = read_messages("message page", *app.state(), std::move(read), std::move(messages_of));
    auto page = co_await std::move(reading);
    if (!page) co_return std::unexpected(std::move(page.error()));
    co_return page_json(*page);
}

core::Task<CommandResult> list_actions(App& app, Args args) {
    const std::string session_id = args.string("sessionId");
    // No message texts are read here, so the stream states are not needed and read_store is
    // enough.
    auto read = [&session_id](storage::Connection& c) { return storage::list_tool_actions(c, session_id); };
    auto reading = read_store("action list", *app.state(), std::move(read));
    auto actions = co_await std::move(reading);
    if (!actions) co_return std::unexpected(std::move(actions.error()));
    co_return Json(*actions);
}

core::Task<CommandResult> action_output(App& app, Args args) {
    const std::string action_id = args.string("actionId");
    auto read = [&action_id](storage::Connection& c) { return storage::get_action_model_result(c, action_id); };
    auto reading = read_store("action output", *app.state(), std::move(read));
    auto output = co_await std::move(reading);
    if (!output) co_return std::unexpected(std::move(output.error()));
    // The result has three layers: store failure, unknown action, and an action without an answer.
    // An unknown id gives NotFound, a known action still without a result gives null, and one with
    // a result gives its text.
    if (!*output) co_return std::unexpected(command_error(ErrorCode::NotFound, "action not found"));
    co_return **output ? Json(***output) : Json(nullptr);
}

CommandResult decide_action(App& app, const Args& args) {
    // False means that no pending approval took this answer, and the user is told so instead of
    // seeing a silent success.
    if (!answer_pending_approval(*app.state(), args.string("actionId"), args.boolean("approve")))
        return std::unexpected(command_error(ErrorCode::NotFound, std::string(kNoLongerWaiting)));
    return Json(nullptr);
}

core::Task<CommandResult> run_outside_once(App& app, Args args) {
    // Only the failure is passed on; success carries no value of its own, so the reply is null.
    auto started = co_await start_outside_run(app, args.string("actionId"));
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return Json(nullptr);
}

}  // namespace tavlen::app
