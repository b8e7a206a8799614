// Sending, queueing and stopping replies and deleting chats, driven through tavlen-invoke as the window
// calls them, against a scripted OpenAI-compatible model server on loopback.

#include "app/commands/reply_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/chat/context_probe.hpp"
#include "app/chat/scripted_chat_fixture.hpp"
#include "app/chat/system_prompt.hpp"
#include "storage/chats.hpp"
#include "storage/database.hpp"
#include "storage/providers.hpp"
#include "storage/query.hpp"
#include "testing/invoke_driver.hpp"
#include "testing/model_server_presets.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using scripted_chat::chunk;
using scripted_chat::kOpenAiChat;
using scripted_chat::plain_answer;
using storage::AccessMode;
using storage::ApprovalMode;
using testing::ScriptedAnswer;

// The database file links a test to the program it drives: rows are written straight into it
// first, invoke then runs the program on the same data folder, and the stored result is read back
// afterwards. Chats made here sit in workspace w, use provider o and ask for model m.
class ReplyCommands : public ::testing::Test {
  protected:
    ReplyCommands() {
        // The one model on offer has the id m, the same id that chat() stores in its sessions.
        server_.load_script(testing::openai_preset(std::vector<json>{
            {{"id", "m"}, {"object", "model"}, {"owned_by", "x"}, {"max_model_len", 32768}}}));
        // Both folders must exist before the steps below: opening the database needs data, and
        // fs::canonical fails on a path that does not exist.
        fs::create_directories(root_);
        fs::create_directories(data());
        auto db = storage::open_database(data() / "tavlen.sqlite");
        EXPECT_TRUE(db);
        // The chats refer to this provider by its id, o. The text v1 is appended with no
        // separator, so the base address has to end in a slash.
        EXPECT_TRUE(storage::insert_provider(db->connection, "o", "o",
                                             storage::ProviderKind::OpenAiCompatible,
                                             server_.base_url() + "v1", storage::ProviderScope::Loopback));
        // The root is stored in its canonical form, with links resolved, because a temporary
        // folder may itself be reached through a link.
        EXPECT_TRUE(
            db->connection.execute("INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) "
                                   "VALUES ('w', 'w', ?1, 't', 't')",
                                   fs::canonical(root_).string()));
    }

    fs::path data() const { return dir_.path() / "data"; }

    // Writes a chat through the storage layer, without a command, and returns its id. Approval
    // needs a second statement because insert_session is given only the access mode. The default
    // title matters: a chat called "New chat" is retitled from its first message, while one with
    // another title keeps it.
    std::string chat(AccessMode access, ApprovalMode approval = ApprovalMode::Manual,
                     const char* title = "New chat") {
        auto db = storage::open_database(data() / "tavlen.sqlite");
        auto session = storage::insert_session(db->connection, std::string("w"), "o", "m", title,
                                               storage::ChatMode::Chat, access, {});
        EXPECT_TRUE(session);
        EXPECT_TRUE(storage::update_session_approval(db->connection, session->id, approval));
        return session->id;
    }
    // Runs one statement with bound as ?1. The assertion ends only this helper, so the calling
    // test carries on after a failure.
    void sql(const std::string& statement, const std::string& bound) {
        auto db = storage::open_database(data() / "tavlen.sqlite");
        ASSERT_TRUE(db->connection.execute(statement, bound));
    }

    // The input holds one command per line: the name, a tab, then the arguments as JSON. Exit code
    // 0 is expected even when commands are refused, since a refusal is an ordinary reply line.
    testing::InvokeRun invoke(const std::string& input) {
        auto r = testing::run_invoke(TAVLEN_INVOKE, data(), input);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r;
    }
    // dump() writes line breaks in the content as escapes, so a message of several lines still
    // takes a single input line. queue_message takes the same arguments, hence the name parameter.
    static std::string send(const std::string& session, const std::string& content,
                            const char* name = "send_message") {
        return fmt::format("{}\t{}\n", name, json{{"sessionId", session}, {"content", content}}.dump());
    }
    static std::string call(const char* name, const std::string& session) {
        return fmt::format("{}\t{}\n", name, json{{"sessionId", session}}.dump());
    }
    // The replies, and the types of the events, in the order printed.
    static std::vector<std::string> replies(const testing::InvokeRun& r) {
        std::vector<std::string> out;
        // Dropping the event lines leaves the replies alone, so index i belongs to the i-th
        // command of the input.
        for (const auto& line : r.lines)
            if (!line.starts_with("event ")) out.push_back(line);
        return out;
    }
    static std::vector<json> events(const testing::InvokeRun& r) {
        std::vector<json> out;
        // The prefix "event " is six characters long. What follows is an envelope, and only its
        // inner event is kept.
        for (const auto& line : r.lines)
            if (line.starts_with("event ")) out.push_back(json::parse(line.substr(6))["event"]);
        return out;
    }

    testing::ScriptedServer server_;
    tavlen::testing::TempDir dir_;
    // The initializer reads dir_, so dir_ has to stay declared above this member.
    fs::path root_ = dir_.path() / "ws";
};

// Sends a blank message, one to an unknown chat, one to a chat without a provider and one that
// goes through, then lists the chats to see the title.
TEST_F(ReplyCommands, ASentMessageIsAnsweredByTheModel) {
    const std::string id = chat(AccessMode::Ask);
    const std::string gone = chat(AccessMode::Ask);
    // A null provider_id is the state in which send_message reports that the provider was deleted.
    sql("UPDATE chat_sessions SET provider_id = NULL WHERE id = ?1", gone);
    // One scripted answer is enough, because the three refused sends end before the model is
    // asked.
    server_.enqueue(kOpenAiChat, plain_answer("Hello there."));
    // The blank lines and padding test two rules at once: the message is stored exactly as typed,
    // while the title comes from its first line with text, trimmed.
    const std::string typed = "\n\n   Fix the login form   \nmore";
    const auto r = invoke(send(id, "  \n ") + send("no-such-chat", "hi") + send(gone, "hi") +
                          send(id, typed) + "list_sessions\t{\"workspaceId\":\"w\"}\n");
    const auto answers = replies(r);
    ASSERT_EQ(answers.size(), 5u) << r.err;
    EXPECT_EQ(answers[0], R"({"error":{"code":"invalid_input","message":"type a message first"}})");
    EXPECT_EQ(answers[1], R"({"error":{"code":"not_found","message":"chat not found"}})");
    EXPECT_EQ(
        answers[2],
        R"({"error":{"code":"invalid_input","message":"this chat's provider was deleted; pick another model"}})");

    // The key order is checked on the raw text, since the parsed object sorts its keys and would
    // hide a change.
    EXPECT_TRUE(answers[3].starts_with(R"({"ok":{"user":{)")) << answers[3];
    const json sent = json::parse(answers[3])["ok"];
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent["user"]["content"], typed);
    // The command answers before the model does, so the assistant message in its reply is still
    // empty and streaming. The text arrives later, through events.
    EXPECT_EQ(sent["assistant"]["content"], "");
    EXPECT_EQ(sent["assistant"]["status"], "streaming");
    const auto seen = events(r);
    ASSERT_GE(seen.size(), 3u);
    // The first two events announce the user message and then the empty assistant message, equal
    // to the ones in the reply, so a listener sees both before any text streams in.
    EXPECT_EQ(seen[0]["type"], "chat_message_started");
    EXPECT_EQ(seen[0]["message"], sent["user"]);
    EXPECT_EQ(seen[1]["message"], sent["assistant"]);
    // The reply streams in and ends with the finished answer.
    const auto finished =
        std::find_if(seen.begin(), seen.end(), [](const json& e) { return e["type"] == "chat_finished"; });
    ASSERT_NE(finished, seen.end());
    EXPECT_EQ((*finished)["message"]["content"], "Hello there.");
    EXPECT_EQ((*finished)["message"]["status"], "complete");

    const json chats = json::parse(answers[4])["ok"];
    const auto titled =
        std::find_if(chats.begin(), chats.end(), [&](const json& c) { return c["id"] == id; });
    ASSERT_NE(titled, chats.end());
    // Of the typed text, the two leading line breaks and the spaces around the line are gone, and
    // the second line, "more", is left out.
    EXPECT_EQ((*titled)["title"], "Fix the login form");
    // Nothing was stored for the refused sends.
    auto db = storage::open_database(data() / "tavlen.sqlite");
    EXPECT_EQ(storage::load_messages(db->connection, gone)->size(), 0u);
}

// X may change the workspace, so while its reply runs Y is refused with Edit access until it is
// switched to Plan. Within one chat a second send is refused too, but queue_message is accepted.
TEST_F(ReplyCommands, OneReplyPerChatAndOneChangingRunPerWorkspace) {
    const std::string x = chat(AccessMode::Agent, ApprovalMode::Auto, "Renamed by the user");
    const std::string y = chat(AccessMode::Edit);
    // X's reply streams until it is stopped; Y's is answered at once.
    ScriptedAnswer held = testing::openai_stream_answer({chunk({{"content", "working"}})}, false);
    // The stall keeps the stream open after "working", so X is still running when the next
    // commands arrive and ends only through cancel_generation.
    held.body.push_back(testing::BodyAction::stall());
    // Ties this answer to X's request by its text, so Y cannot be given the stalled one.
    held.when_body_contains = "from x";
    server_.enqueue(kOpenAiChat, held);
    server_.enqueue(kOpenAiChat, plain_answer("done for y"));
    // The order of the lines is the test: the sends between X's first message and
    // cancel_generation need X running, and the second queue_message needs it stopped.
    const auto r = invoke(
        send(x, "from x") + send(x, "again") + send(y, "from y") +
        fmt::format("set_session_approval\t{}\n", json{{"sessionId", y}, {"approval", "plan"}}.dump()) +
        send(y, "from y") + send(x, "while it runs", "queue_message") + call("cancel_generation", x) +
        send(x, "too late", "queue_message") + call("cancel_generation", "no-such-chat") +
        "list_sessions\t{\"workspaceId\":\"w\"}\n");
    const auto answers = replies(r);
    ASSERT_EQ(answers.size(), 10u) << r.err;
    EXPECT_TRUE(answers[0].starts_with(R"({"ok":{"user":)")) << answers[0];
    EXPECT_EQ(answers[1], R"({"error":{"code":"busy","message":"a reply is still streaming in this chat"}})");
    EXPECT_EQ(
        answers[2],
        R"({"error":{"code":"busy","message":"another chat or task is changing this workspace; wait for it, or switch this chat to Plan"}})");
    // The same send that was refused as answers[2] now starts a reply; only the approval changed
    // in between.
    EXPECT_TRUE(answers[4].starts_with(R"({"ok":{"user":)")) << answers[4];
    const json queued = json::parse(answers[5])["ok"];
    EXPECT_EQ(queued["content"], "while it runs");
    EXPECT_EQ(queued["role"], "user");
    // Stopping a running reply answers true, and an unknown chat answers false, not an error. The
    // queue_message between the two is refused, so the chat no longer counts as running once the
    // stop has been answered.
    EXPECT_EQ(answers[6], R"({"ok":true})");
    EXPECT_EQ(answers[7], R"({"error":{"code":"not_found","message":"nothing is running in this chat"}})");
    EXPECT_EQ(answers[8], R"({"ok":false})");
    const json chats = json::parse(answers[9])["ok"];
    for (const auto& c : chats)
        if (c["id"] == x) EXPECT_EQ(c["title"], "Renamed by the user");

    // X stored its user message, its queued one and its cancelled answer; the second send stored nothing.
    auto db = storage::open_database(data() / "tavlen.sqlite");
    const auto rows = *storage::load_messages(db->connection, x);
    std::vector<std::string> texts;
    for (const auto& m : rows) texts.push_back(m.content);
    ASSERT_GE(rows.size(), 3u);
    // The assistant row is created when the reply starts, so the cancelled answer stands before
    // the message queued while it ran.
    EXPECT_EQ(rows[0].content, "from x");
    EXPECT_EQ(rows[1].status, storage::MessageStatus::Cancelled);
    EXPECT_EQ(rows[2].content, "while it runs");
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "again"), 0);
}

// Nothing runs in either call, yet the blank message gets invalid_input: the text is checked
// before the running reply is looked for.
TEST_F(ReplyCommands, QueueingNeedsARunningReply) {
    const std::string id = chat(AccessMode::Ask);
    const auto r = invoke(send(id, "hello", "queue_message") + send(id, " \t", "queue_message"));
    const auto answers = replies(r);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], R"({"error":{"code":"not_found","message":"nothing is running in this chat"}})");
    EXPECT_EQ(answers[1], R"({"error":{"code":"invalid_input","message":"type a message first"}})");
}

// Two tasks refer to the chat in different columns and must fare differently: the one naming it in
// session_id outlives it, the one naming it in parent_session_id goes with it.
TEST_F(ReplyCommands, DeletingAChatStopsItsReplyAndTakesItsDelegatedTaskRows) {
    const std::string id = chat(AccessMode::Ask);
    sql("INSERT INTO tasks (id, workspace_id, session_id, title, prompt, model_id, access, position, status, "
        "created_at, "
        "updated_at) VALUES ('ran-here', 'w', ?1, 't', 'p', 'm', 'ask', 1, 'completed', 't', 't')",
        id);
    sql("INSERT INTO tasks (id, workspace_id, title, prompt, model_id, access, position, status, created_at, "
        "updated_at, parent_session_id) VALUES ('delegated', 'w', 't', 'p', 'm', 'ask', 2, 'queued', 't', "
        "'t', ?1)",
        id);
    ScriptedAnswer held = testing::openai_stream_answer({chunk({{"content", "working"}})}, false);
    // Without the stall the reply could finish first, and the delete would have nothing to stop.
    held.body.push_back(testing::BodyAction::stall());
    server_.enqueue(kOpenAiChat, held);
    const auto r =
        invoke(send(id, "start") + call("delete_session", id) + call("delete_session", "no-such-chat") +
               "list_sessions\t{\"workspaceId\":\"w\"}\n");
    const auto answers = replies(r);
    ASSERT_EQ(answers.size(), 4u) << r.err;
    EXPECT_EQ(answers[1], R"({"ok":null})");
    // Deleting a chat that does not exist succeeds as well, so a repeated delete does no harm.
    EXPECT_EQ(answers[2], R"({"ok":null})");
    EXPECT_EQ(answers[3], R"({"ok":[]})");

    auto db = storage::open_database(data() / "tavlen.sqlite");
    auto tasks = storage::query_all<std::pair<std::string, std::optional<std::string>>>(
        db->connection, "SELECT id, session_id FROM tasks ORDER BY id",
        [](const storage::Row& row)
            -> storage::StoreResult<std::pair<std::string, std::optional<std::string>>> {
            storage::ColumnReader read(row);
            std::pair<std::string, std::optional<std::string>> out{read.text(0), read.opt_text(1)};
            // One check after both reads covers either column.
            if (read.error()) return std::unexpected(*read.error());
            return out;
        });
    ASSERT_TRUE(tasks);
    // Only the task that ran in the chat is left, and its session_id has been cleared, so it no
    // longer points at a deleted row.
    ASSERT_EQ(tasks->size(), 1u);
    EXPECT_EQ(tasks->front().first, "ran-here");
    EXPECT_EQ(tasks->front().second, std::nullopt);
}

// Calls delete_session in this process, because what it has to clear lives in memory, where a test
// that drives the separate program cannot look.
TEST_F(ReplyCommands, DeletingAChatForgetsWhatTheProgramKeptOfIt) {
    const std::string id = chat(AccessMode::Ask);
    auto db = storage::open_database(data() / "tavlen.sqlite");
    ASSERT_TRUE(db);
    core::Runtime runtime(1, 1);
    tavlen::testing::FakeShell shell;
    App app(shell, runtime);
    AppState& state = app.register_state(std::make_unique<AppState>(
        core::UniqueFd(), std::move(*db), data(), ProviderContext({}, core::loopback_only_guard())));
    // Fills four separate stores under the chat's id: the root note, the context state, the
    // pending compactions and the context use. State added per chat later needs clearing in
    // delete_session and a line here.
    remember_root_note(state, id, "listing");
    store_context_state(state, ContextState{id, 10, 100u, false, false, false, false, std::nullopt});
    // The lock is a temporary, released at the end of the statement, so it is not held while
    // delete_session runs.
    state.pending_compactions.lock()->insert(id);
    record_context_use(state, id, 10, 1, 100);

    Args args;
    args.set("sessionId", id);
    // The coroutine takes its Args by value and so works on its own copy. block_on waits on this
    // thread for its result.
    const auto reply = core::block_on<CommandResult>([&] { return delete_session(app, args); });
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, Json(nullptr));
    EXPECT_EQ(remembered_root_note(state, id), std::nullopt);
    EXPECT_EQ(cached_context_state(state, id), std::nullopt);
    EXPECT_FALSE(state.pending_compactions.lock()->contains(id));
    EXPECT_FALSE(state.context_use.lock()->contains(id));
    EXPECT_EQ(load_session(state, id).error().code, ErrorCode::NotFound);
    // Ends the runtime's work while app and shell, which it may use, still exist.
    runtime.stop();
}

}  // namespace
}  // namespace tavlen::app
