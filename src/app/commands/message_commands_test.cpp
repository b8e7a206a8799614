// The message and tool-action commands driven through tavlen-invoke as the window calls them, plus the
// parts only a running reply can set up (streamed text, a waiting approval) in-process.

#include "app/commands/message_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/chat/tool_step.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "storage/chats.hpp"
#include "storage/database.hpp"
#include "storage/providers.hpp"
#include "storage/tool_actions.hpp"
#include "storage/transaction.hpp"
#include "testing/fake_shell.hpp"
#include "testing/invoke_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using storage::ActionStatus;

// The tests seed rows straight into a database file under data(), then start the driver on it.
// Each helper opens its own connection and drops it on return, so the rows are in place before
// invoke() runs.
class MessageCommands : public tavlen::testing::InvokeTest<json> {
protected:
    // chat() and action() name the provider "p", so its row is stored before either can be called.
    MessageCommands() {
        fs::create_directories(data());
        auto db = storage::open_database(data() / "tavlen.sqlite");
        EXPECT_TRUE(db);
        EXPECT_TRUE(storage::insert_provider(db->connection, "p", "p", storage::ProviderKind::OpenAiCompatible,
                                             "http://127.0.0.1:9/v1", storage::ProviderScope::Loopback));
    }

    // A chat with `count` messages, user and assistant in turn; gives the chat id and the message ids.
    std::pair<std::string, std::vector<std::string>> chat(int count) {
        // This is a separate connection to the same file, which also works while a derived fixture
        // keeps its own open.
        auto db = storage::open_database(data() / "tavlen.sqlite");
        auto& c = db->connection;
        const auto id = storage::insert_session(c, std::nullopt, "p", "m", "t", storage::ChatMode::Chat,
                                                storage::AccessMode::None, {})
                            ->id;
        std::vector<std::string> ids;
        // All inserts share one transaction instead of committing one by one, which counts for
        // chats of 450 messages. A failed insert returns its error through with_transaction and
        // fails the expectation.
        EXPECT_TRUE(storage::with_transaction(c, [&](storage::Connection& tx) -> storage::StoreResult<void> {
            for (int i = 0; i < count; ++i) {
                // Even positions are user messages: chat(1) holds a single user message, and the
                // last of chat(450), number 449, is the assistant's.
                const auto role = i % 2 ? storage::MessageRole::Assistant : storage::MessageRole::User;
                // The text carries the position, so a test can tell from "message 250" which
                // message it got. The last argument stores the message as finished; the streaming
                // test passes true instead.
                auto m = storage::insert_message(tx, id, role, fmt::format("message {}", i), false);
                if (!m) return std::unexpected(m.error());
                ids.push_back(m->id);
            }
            return {};
        }));
        return {id, ids};
    }

    // Only the chat, the message and the status vary. The other fields are the same for every
    // action, so tests tell actions apart by the id returned here.
    std::string action(const std::string& session, const std::string& message, ActionStatus status) {
        auto db = storage::open_database(data() / "tavlen.sqlite");
        storage::NewToolAction n{session, message, "c", "workspace_list", "s", "{}", "p", "m",
                                 storage::ToolCategory::Read, status, std::nullopt, std::nullopt};
        return storage::insert_tool_action(db->connection, n)->id;
    }

    // The order is kept, so comparing the result checks the sequence as well as the membership.
    static std::vector<std::string> ids_of(const json& records) {
        std::vector<std::string> out;
        for (const auto& r : records) out.push_back(r["id"]);
        return out;
    }
};

// With 200 messages to a page, 450 messages split from the newest end into 250 to 449, 50 to 249,
// and a short last page of 0 to 49.
TEST_F(MessageCommands, PagesWalkBackThroughALongChat) {
    const auto made = chat(450);
    const std::string& chat_id = made.first;
    const std::vector<std::string>& ids = made.second;
    // These ids exist but belong to another chat, which is a different case from an id that is not
    // stored at all.
    const std::vector<std::string> other_ids = chat(1).second;
    // The driver's start-up settles what waited, so here every action belongs only to the pages holding
    // its message.
    const std::string waiting = action(chat_id, ids[0], ActionStatus::AwaitingApproval);
    // Messages 10 and 449 lie in the oldest and the newest page, so the middle page must come back
    // without actions.
    const std::string early = action(chat_id, ids[10], ActionStatus::Done);
    const std::string late = action(chat_id, ids[449], ActionStatus::Done);

    // The range is half open: slice(250, 450) gives the 200 ids of messages 250 to 449.
    const auto slice = [&](std::size_t from, std::size_t to) {
        return std::vector<std::string>(ids.begin() + from, ids.begin() + to);
    };
    struct Case {
        const char* what;
        json args;
        std::vector<std::string> messages;
        std::vector<std::string> actions;
        bool has_older;
    };
    // "before" is exclusive: before message 250 the page ends at 249. "from" is inclusive and
    // lifts the page size, so from message 0 all 450 come back. A null "before" counts as left
    // out. A foreign "from" falls back to the newest page, while a foreign or unknown "before"
    // gives an empty page with nothing older.
    const std::vector<Case> cases = {
        {"newest page", {{"sessionId", chat_id}}, slice(250, 450), {late}, true},
        {"before the oldest shown", {{"sessionId", chat_id}, {"before", ids[250]}}, slice(50, 250), {}, true},
        {"the first messages", {{"sessionId", chat_id}, {"before", ids[50]}}, slice(0, 50), {waiting, early}, false},
        {"before the very first", {{"sessionId", chat_id}, {"before", ids[0]}}, {}, {}, false},
        {"from the oldest, null before", {{"sessionId", chat_id}, {"from", ids[0]}, {"before", nullptr}},
         slice(0, 450), {waiting, early, late}, false},
        {"from a message of another chat", {{"sessionId", chat_id}, {"from", other_ids[0]}}, slice(250, 450),
         {late}, true},
        {"before a message of another chat", {{"sessionId", chat_id}, {"before", other_ids[0]}}, {}, {}, false},
        {"before an unknown id", {{"sessionId", chat_id}, {"before", "nope"}}, {}, {}, false},
        {"an unknown chat", {{"sessionId", "nope"}}, {}, {}, false},
    };
    // All calls go to one driver run, which answers with one line per call in the same order, so
    // line i belongs to case i.
    std::string input;
    for (const auto& c : cases) input += call("list_message_page", c.args);
    // Giving both starting points is refused; this call comes last, so its answer is the extra
    // line after the cases.
    input += call("list_message_page", {{"sessionId", chat_id}, {"before", ids[100]}, {"from", ids[0]}});
    const auto r = invoke(input);
    ASSERT_EQ(r.lines.size(), cases.size() + 1) << r.err;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const json page = ok(r.lines[i]);
        ASSERT_TRUE(page.is_object());
        // The three keys are messages, actions and has_older; another key in the reply would fail
        // here.
        EXPECT_EQ(page.size(), 3u);
        EXPECT_EQ(ids_of(page["messages"]), cases[i].messages);
        EXPECT_EQ(ids_of(page["actions"]), cases[i].actions);
        EXPECT_EQ(page["has_older"], cases[i].has_older);
    }
    // The raw text is compared because nlohmann::json sorts keys when parsing, which would hide
    // that "messages" is written first.
    EXPECT_EQ(r.lines.front().substr(0, 19), R"({"ok":{"messages":[)");
    EXPECT_EQ(json::parse(r.lines.front())["ok"]["messages"][0]["content"], "message 250");
    EXPECT_EQ(r.lines.back(), R"({"error":{"code":"invalid_input","message":"a page has one starting point"}})");
}

TEST_F(MessageCommands, ListsGiveTheWholeChatInOrder) {
    const auto made = chat(3);
    const std::string& chat_id = made.first;
    const std::vector<std::string>& ids = made.second;
    // The action of the later message is stored first, so the names follow the messages while the
    // ids arrive the other way round.
    const std::string second = action(chat_id, ids[2], ActionStatus::Done);
    const std::string first = action(chat_id, ids[1], ActionStatus::Failed);
    const auto r = invoke(call("list_messages", {{"sessionId", chat_id}}) +
                          call("list_actions", {{"sessionId", chat_id}}) +
                          call("list_messages", {{"sessionId", "nope"}}) + call("list_actions", {{"sessionId", "nope"}}) +
                          call("decide_action", {{"actionId", first}, {"approve", true}}));
    ASSERT_EQ(r.lines.size(), 5u) << r.err;
    EXPECT_EQ(ids_of(ok(r.lines[0])), ids);
    EXPECT_EQ(ok(r.lines[0])[1]["content"], "message 1");
    // Actions come in the order they were stored, not the order of their messages.
    const json actions = ok(r.lines[1]);
    EXPECT_EQ(ids_of(actions), (std::vector<std::string>{second, first}));
    EXPECT_EQ(actions[1]["status"], "failed");
    // An unknown chat gives an empty list, not an error.
    EXPECT_EQ(r.lines[2], R"({"ok":[]})");
    EXPECT_EQ(r.lines[3], R"({"ok":[]})");
    // Nothing in this process waits for that action.
    EXPECT_EQ(r.lines[4],
              R"({"error":{"code":"not_found","message":"this action is no longer waiting for approval"}})");
}

TEST_F(MessageCommands, ActionOutputIsWhatTheModelReadBack) {
    const auto made = chat(1);
    // The outcome written below moves this action from running to done before the driver starts.
    const std::string answered = action(made.first, made.second[0], ActionStatus::Running);
    // A direct worker's call is born interrupted and never gets a model result.
    const std::string unanswered = action(made.first, made.second[0], ActionStatus::Interrupted);
    {
        auto db = storage::open_database(data() / "tavlen.sqlite");
        // The outcome holds a short summary and the longer text for the model; the command must
        // give back the longer one.
        storage::ActionOutcome outcome{ActionStatus::Done, std::nullopt, "exit code 0 in 0.0 s",
                                       "exit code 0\n--- stdout ---\n2 notes.txt\n", std::nullopt};
        ASSERT_TRUE(storage::update_action_outcome(db->connection, answered, outcome));
    }
    const auto r = invoke(call("action_output", {{"actionId", answered}}) + call("action_output", {{"actionId", unanswered}}) +
                          call("action_output", {{"actionId", "nope"}}));
    ASSERT_EQ(r.lines.size(), 3u) << r.err;
    EXPECT_EQ(ok(r.lines[0]), "exit code 0\n--- stdout ---\n2 notes.txt\n");
    // Null means the action exists without a model result; an unknown id is an error instead.
    EXPECT_EQ(r.lines[1], R"({"ok":null})");
    EXPECT_EQ(r.lines[2], R"({"error":{"code":"not_found","message":"action not found"}})");
}

// Runs the commands inside the test process, because live replies and pending approvals are kept
// in the memory of AppState, where a separate driver could not see them.
class RunningReply : public MessageCommands {
protected:
    RunningReply() {
        auto db = storage::open_database(data() / "tavlen.sqlite");
        EXPECT_TRUE(db);
        // The app owns the state from here on; state_ only points into it.
        state_ = &app_.register_state(std::make_unique<AppState>(
            core::UniqueFd(), std::move(*db), data(), ProviderContext({}, core::loopback_only_guard())));
    }
    // Members are destroyed in reverse order, app_ before runtime_. Stopping the runtime first
    // keeps work still on it from reaching a destroyed app.
    ~RunningReply() override { runtime_.stop(); }

    // Blocks until the command's coroutine has finished, so the references to app_ and to the
    // local arguments stay valid while it runs.
    CommandResult run(AsyncBody body, const json& args) {
        Args a;
        for (const auto& [key, value] : args.items()) a.set(key, value);
        return core::block_on<CommandResult>([&] { return body(app_, a); });
    }
    static Args decision(const std::string& action, bool approve) {
        Args a;
        a.set("actionId", action);
        a.set("approve", approve);
        return a;
    }

    core::Runtime runtime_{1, 1};
    tavlen::testing::FakeShell shell_;
    // Built from shell_ and runtime_, which therefore have to be declared above it.
    App app_{shell_, runtime_};
    AppState* state_ = nullptr;
};

// The text a reply has streamed but not stored yet shows in both message lists.
TEST_F(RunningReply, StreamedTextLiesOverTheStreamingMessage) {
    const auto made = chat(300);
    const std::string& chat_id = made.first;
    const std::vector<std::string>& ids = made.second;
    std::string streaming;
    std::string unfed;
    {
        // The lock ends with this block, before action() writes through its own connection and
        // before the live replies are locked.
        auto db = state_->db.lock();
        // This message is marked as streaming but gets no live entry, so the lists must show its
        // stored empty text.
        unfed = storage::insert_message(db->connection, chat_id, storage::MessageRole::Assistant, "", true)->id;
        streaming = storage::insert_message(db->connection, chat_id, storage::MessageRole::Assistant, "", true)->id;
    }
    // Waits on the oldest message, far outside the newest page, and still comes with it.
    const std::string waiting = action(chat_id, ids[0], ActionStatus::AwaitingApproval);
    {
        auto live = state_->live_replies.lock();
        StreamState& s = stream_state_entry(*live, chat_id, streaming);
        s.append_reasoning(streaming, "thinking ");
        s.append_content(streaming, "Half an ans");
        // The three numbers differ, so a swap between processed, total and cached would show.
        s.stage = storage::ChatStage{storage::ChatStage::Kind::Reading, 40, 100, 10};
        // An entry of a message stored as finished changes nothing.
        stream_state_entry(*live, chat_id, ids[299]).append_content(ids[299], "stale");
    }
    // The tail must be message 299, the unfed message, then the streaming one. Message 299 keeping
    // its stored text shows that the "stale" entry was ignored.
    const auto check = [&](const json& messages) {
        // Guards the index arithmetic below; a failure leaves this lambda only, not the test.
        ASSERT_GE(messages.size(), 3u);
        const json& last = messages.back();
        EXPECT_EQ(last["id"], streaming);
        EXPECT_EQ(last["content"], "Half an ans");
        EXPECT_EQ(last["reasoning"], "thinking ");
        EXPECT_EQ(last["stage"], (json{{"stage", "reading"}, {"processed", 40}, {"total", 100}, {"cached", 10}}));
        const json& before = messages[messages.size() - 2];
        EXPECT_EQ(before["id"], unfed);
        EXPECT_EQ(before["content"], "");
        EXPECT_EQ(messages[messages.size() - 3]["content"], "message 299");
    };
    const auto all = run(list_messages, {{"sessionId", chat_id}});
    ASSERT_TRUE(all) << all.error().message;
    // 300 finished messages and the two streaming ones.
    EXPECT_EQ(all->size(), 302u);
    check(json::parse(all->dump()));

    const auto page = run(list_message_page, {{"sessionId", chat_id}});
    ASSERT_TRUE(page) << page.error().message;
    const json p = json::parse(page->dump());
    // The streaming messages count towards the page, so it holds messages 102 to 299 and those
    // two.
    EXPECT_EQ(p["messages"].size(), 200u);
    EXPECT_EQ(p["has_older"], true);
    EXPECT_EQ(ids_of(p["actions"]), std::vector<std::string>{waiting});
    check(p["messages"]);
}

TEST_F(RunningReply, ADecisionReachesTheWaitingReplyOnce) {
    auto approved = register_pending_approval(*state_, "a1");
    auto declined = register_pending_approval(*state_, "a2");
    // Held in an optional so that the test can destroy the receiving end while its entry is still
    // registered.
    auto gone = std::make_optional(register_pending_approval(*state_, "a3"));

    const auto first = decide_action(app_, decision("a1", true));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, Json(nullptr));
    // The decision was sent before anyone was receiving, so it has to be kept until the reply asks
    // for it.
    EXPECT_EQ(core::block_on<std::optional<bool>>([&] { return approved.receive(); }), std::optional(true));
    ASSERT_TRUE(decide_action(app_, decision("a2", false)));
    EXPECT_EQ(core::block_on<std::optional<bool>>([&] { return declined.receive(); }), std::optional(false));

    // Decided already, never waited, or the reply stopped listening without removing its entry.
    gone.reset();
    for (const char* id : {"a1", "unknown", "a3"}) {
        SCOPED_TRACE(id);
        const auto again = decide_action(app_, decision(id, true));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().code, ErrorCode::NotFound);
        EXPECT_EQ(again.error().message, "this action is no longer waiting for approval");
    }
    // The first two entries left with their decisions; that of "a3" is gone as well, although its
    // decision was refused.
    EXPECT_TRUE(state_->pending_approvals.lock()->empty());
    EXPECT_TRUE(shell_.events().empty());
}

}  // namespace
}  // namespace tavlen::app
