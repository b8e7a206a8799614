// The context and compaction commands driven through tavlen-invoke, as the window calls them, against a
// scripted OpenAI-compatible server on loopback whose model has a window of 8192 tokens.

#include "app/commands/compaction_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/chat/context_probe.hpp"
#include "app/base/run_registry.hpp"
#include "core/runtime.hpp"
#include "storage/chats.hpp"
#include "storage/database.hpp"
#include "storage/providers.hpp"
#include "testing/fake_shell.hpp"
#include "testing/invoke_fixture.hpp"
#include "testing/model_server_presets.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScriptedAnswer;
using testing::ScriptedServer;

// An exact copy of the instruction the summary request must carry. The first test compares it byte
// for byte and also checks its length, so a change of wording has to be made here and in that
// number.
constexpr std::string_view kSummarySystem =
    "You summarise a coding conversation so it can continue with less text. Write the summary for yourself, "
    "as notes. Cover: the user's goal; decisions made and why; files changed, by path; open questions; what "
    "remains to be done. Drop items that are already done. Keep exact names, paths, commands and error "
    "messages. Do not call tools. Reply with the summary only.";

// Gives each test its own data folder, database and scripted server, with the server registered as
// provider "p". GoogleTest makes a new fixture per test, so the recorded requests start empty.
class CompactionCommands : public tavlen::testing::InvokeTest<json> {
protected:
    CompactionCommands() {
        server_.load_script(testing::openai_preset(std::vector<json>{
            {{"id", "m"}, {"object", "model"}, {"owned_by", "x"}, {"max_model_len", 8192}}}));
        // SQLite creates the database file but not the folders above it.
        fs::create_directories(data());
        // The connection is local and closes with the constructor, before a test opens the same
        // file again.
        auto db = storage::open_database(data() / "tavlen.sqlite");
        EXPECT_TRUE(db);
        EXPECT_TRUE(storage::insert_provider(db->connection, "p", "p", storage::ProviderKind::OpenAiCompatible,
                                             server_.base_url() + "v1", storage::ProviderScope::Loopback));
    }

    // A chat with `count` messages of `size` bytes, user and assistant in turn.
    std::string chat(int count, std::size_t size, const char* provider = "p") {
        // Opens a connection of its own, which closes on return, so the chat is in the file before
        // the commands run.
        auto db = storage::open_database(data() / "tavlen.sqlite");
        auto id = storage::insert_session(db->connection, std::nullopt, provider, "m", "t", storage::ChatMode::Chat,
                                          storage::AccessMode::None, {})
                      ->id;
        // Even numbers are user messages, so a chat starts with the user. The prefix "message 0 "
        // is 10 bytes for numbers below ten, which makes each message size + 10 bytes long.
        for (int i = 0; i < count; ++i)
            EXPECT_TRUE(storage::insert_message(db->connection, id,
                                                i % 2 ? storage::MessageRole::Assistant : storage::MessageRole::User,
                                                fmt::format("message {} ", i) + std::string(size, 'x'), false));
        return id;
    }

    // One call is one line: command, tab, JSON arguments. Calls can be joined into one script,
    // because dump escapes tabs and line breaks inside strings.
    static std::string call(const char* command, const std::string& session) {
        return fmt::format("{}\t{}\n", command, json{{"sessionId", session}}.dump());
    }
    // The event of an "event ..." line.
    static json event_of(const std::string& line) {
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
        // return one.
        EXPECT_TRUE(line.starts_with("event ")) << line;
        // 6 is the length of "event " with its space. The text after it is an object whose "event"
        // member holds the event itself.
        return line.starts_with("event ") ? json::parse(line.substr(6))["event"] : json();
    }
    // Filters by path so that requests for anything else do not disturb the counts.
    std::vector<testing::RecordedRequest> requests_to(const std::string& path) const {
        std::vector<testing::RecordedRequest> out;
        for (auto& r : server_.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }

    ScriptedServer server_;
};

// Follows one successful compaction from the opening event to the stored row, then looks at the
// request the model received.
TEST_F(CompactionCommands, CompactsAnIdleChatWithTheModelsSummary) {
    const std::string id = chat(4, 3000);
    // The scripted reply has reasoning, then padded text, then a stop. The summary expected below
    // is "Goal: fix the build.", so the reasoning must be left out and the spaces and line break
    // around the text trimmed.
    server_.enqueue({"POST", "/v1/chat/completions"},
                    testing::openai_stream_answer({
                        {{"choices", {{{"index", 0}, {"delta", {{"reasoning_content", "thinking it over"}}}}}}},
                        {{"choices", {{{"index", 0}, {"delta", {{"content", "  Goal: fix the build.\n"}}}}}}},
                        {{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}},
                    }));
    const auto r = invoke(call("compact_session", id) + call("list_compactions", id));
    // Three events, the answer to compact_session and the answer to list_compactions. This is an
    // ASSERT because the lines are indexed below.
    ASSERT_EQ(r.lines.size(), 5u) << r.err;
    const json opened = event_of(r.lines[0]);
    EXPECT_EQ(opened["type"], "context_changed");
    EXPECT_EQ(opened["state"]["compacting"], true);
    // The limit comes from max_model_len in the scripted model list.
    EXPECT_EQ(opened["state"]["limit"], 8192);
    const json added = event_of(r.lines[1]);
    EXPECT_EQ(added["type"], "compaction_added");
    const json closed = event_of(r.lines[2]);
    EXPECT_EQ(closed["type"], "context_changed");
    EXPECT_EQ(closed["state"]["compacting"], false);
    EXPECT_EQ(closed["state"]["error"], nullptr);
    // The summary has to take less room than the messages it replaces.
    EXPECT_LT(closed["state"]["used"], opened["state"]["used"]);
    EXPECT_EQ(r.lines[3], R"({"ok":null})");

    const json listed = json::parse(r.lines[4])["ok"];
    ASSERT_EQ(listed.size(), 1u);
    // The event must carry the same row that a later listing returns.
    EXPECT_EQ(listed[0], added["compaction"]);
    EXPECT_EQ(listed[0]["status"], "completed");
    EXPECT_EQ(listed[0]["summary"], "Goal: fix the build.");
    EXPECT_EQ(listed[0]["session_id"], id);

    const auto sent = requests_to("/v1/chat/completions");
    ASSERT_EQ(sent.size(), 1u);
    const json& body = *sent[0].json;
    EXPECT_EQ(body["model"], "m");
    EXPECT_FALSE(body.contains("tools"));
    // The instruction is one message, and the whole conversation goes into a single user message
    // with the roles written as text.
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"].get<std::string>(), kSummarySystem);
    EXPECT_EQ(kSummarySystem.size(), 361u);
    EXPECT_EQ(body["messages"][1]["role"], "user");
    const std::string asked = body["messages"][1]["content"];
    EXPECT_TRUE(asked.starts_with("Summarise this conversation:\n\nUSER: message 0 ")) << asked.substr(0, 80);
    // The kept part is not summarised.
    EXPECT_EQ(asked.find("message 3"), std::string::npos);
}

TEST_F(CompactionCommands, FailuresLeaveTheChatAsItWas) {
    const std::string long_chat = chat(4, 3000);
    const std::string short_chat = chat(2, 100);
    auto refusal = ScriptedAnswer::text(400, testing::fixture_text("openai-error-context-length.json"), "application/json");
    // One queued answer has to serve several requests, since the count below expects four.
    refusal.repeat = true;
    server_.enqueue({"POST", "/v1/chat/completions"}, refusal);
    const auto r = invoke(call("compact_session", long_chat) + call("list_compactions", long_chat) +
                          call("compact_session", short_chat) + call("list_compactions", short_chat) +
                          call("compact_session", "nope") + call("list_compactions", "nope"));
    ASSERT_EQ(r.lines.size(), 10u) << r.err;
    EXPECT_EQ(event_of(r.lines[0])["state"]["compacting"], true);
    const json failed = event_of(r.lines[1]);
    EXPECT_EQ(failed["state"]["compacting"], false);
    // The same sentence appears in the state and in the command's error, so the context display
    // and the caller tell the same story.
    EXPECT_EQ(failed["state"]["error"], "the model could not summarise this chat; nothing was changed");
    EXPECT_EQ(r.lines[2],
              R"({"error":{"code":"provider","message":"the model could not summarise this chat; nothing was changed"}})");
    EXPECT_EQ(r.lines[3], R"({"ok":[]})");
    // invoke has already returned, so this count covers the whole script and not just the first
    // chat.
    EXPECT_EQ(requests_to("/v1/chat/completions").size(), 4u);

    // Nothing to drop: success, no row, no compaction_added.
    EXPECT_EQ(event_of(r.lines[4])["type"], "context_changed");
    EXPECT_EQ(event_of(r.lines[4])["state"]["can_compact"], false);
    EXPECT_EQ(event_of(r.lines[5])["type"], "context_changed");
    EXPECT_EQ(event_of(r.lines[5])["state"]["error"], nullptr);
    // Having nothing to compact counts as success.
    EXPECT_EQ(r.lines[6], R"({"ok":null})");
    EXPECT_EQ(r.lines[7], R"({"ok":[]})");
    EXPECT_EQ(requests_to("/v1/chat/completions").size(), 4u);

    // An unknown chat fails without any event before the error line.
    EXPECT_EQ(r.lines[8], R"({"error":{"code":"not_found","message":"chat not found"}})");
    // Listing does not test whether the chat exists, so an unknown id gives an empty list and no
    // error.
    EXPECT_EQ(r.lines[9], R"({"ok":[]})");
}

TEST_F(CompactionCommands, ContextStateMeasuresAnIdleChatWithoutAnnouncingIt) {
    // An Ollama server describes one model in one request.
    ScriptedServer ollama;
    // Here the limit comes from llama.context_length in the model description.
    ollama.load_script(testing::ollama_preset(
        {{"m", json::object(), json{{"capabilities", {"completion"}}, {"model_info", {{"llama.context_length", 8192}}}}}}));
    {
        auto db = storage::open_database(data() / "tavlen.sqlite");
        ASSERT_TRUE(storage::insert_provider(db->connection, "o", "o", storage::ProviderKind::Ollama, ollama.base_url(),
                                             storage::ProviderScope::Loopback));
    }
    // 10 bytes of prefix and 2999 of filler make 3009 per message, which divides evenly by 3: 1003
    // tokens each, 2006 for both.
    const std::string id = chat(2, 2999, "o");
    const auto r = invoke(call("context_state", id) + call("context_state", "nope"));
    // Two calls give two lines, so neither printed an event.
    ASSERT_EQ(r.lines.size(), 2u) << r.err;
    // Uses Json and not the json alias of this file: nlohmann::json sorts its keys, which would
    // hide the order tested below.
    const Json state = Json::parse(r.lines[0])["ok"];
    std::vector<std::string> keys;
    for (const auto& [k, v] : state.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "used", "limit", "estimated", "compacting", "pending",
                                              "can_compact", "error"}));
    EXPECT_EQ(state["session_id"], id);
    EXPECT_EQ(state["limit"], 8192);
    EXPECT_EQ(state["estimated"], true);
    EXPECT_EQ(state["compacting"], false);
    EXPECT_EQ(state["pending"], false);
    EXPECT_EQ(state["can_compact"], false);
    EXPECT_EQ(state["error"], nullptr);
    // Two messages of 3,009 bytes at 3 bytes per token, and nothing else in the request.
    EXPECT_EQ(state["used"], 2006);
    EXPECT_EQ(r.lines[1], R"({"error":{"code":"not_found","message":"chat not found"}})");
    const auto asked = ollama.requests();
    // Looking up the window is the only request; measuring the chat asks nothing of the model.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].path, "/api/show");
}

// A chat whose reply runs answers from memory.
TEST_F(CompactionCommands, ContextStateOfARunningChatComesFromMemory) {
    // Works on an App built inside the test instead of going through invoke, because it has to
    // place a run and a stored state in the registry by hand.
    const std::string id = chat(2, 10);
    auto db = storage::open_database(data() / "tavlen.sqlite");
    ASSERT_TRUE(db);
    core::Runtime runtime(1, 1);
    tavlen::testing::FakeShell shell;
    App app(shell, runtime);
    AppState& state = app.register_state(std::make_unique<AppState>(
        core::UniqueFd(), std::move(*db), data(), ProviderContext({}, core::loopback_only_guard())));
    // Makes the chat count as running although no reply exists.
    ASSERT_TRUE(register_run(state, id, RunClaim{std::nullopt, "p"}));
    // The values are chosen to differ from a real measurement: two messages of 20 bytes come
    // nowhere near 1234 tokens, so seeing 1234 proves the stored state was used.
    const ContextState stored{id, 1234, 8192u, false, false, false, true, std::nullopt};
    store_context_state(state, stored);
    // The stored state says pending is false. The answer must say true, which shows that the
    // registry is asked as well.
    state.pending_compactions.lock()->insert(id);

    Args args;
    // Set directly, without read_args, so no type check takes place here.
    args.set("sessionId", id);
    const auto reply = core::block_on<CommandResult>([&] { return context_state(app, args); });
    ASSERT_TRUE(reply) << reply.error().message;
    // Compared as text, so the order of the keys counts too. The doubled braces are how fmt writes
    // a single one.
    EXPECT_EQ(reply->dump(),
              fmt::format(R"({{"session_id":"{}","used":1234,"limit":8192,"estimated":false,"compacting":false,"pending":true,"can_compact":true,"error":null}})",
                          id));
    EXPECT_TRUE(server_.requests().empty());

    // Asking for a compaction while the reply runs marks it pending and announces the stored state.
    const auto asked = core::block_on<CommandResult>([&] { return compact_session(app, args); });
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, Json(nullptr));
    // Exactly one event in total, so the earlier context_state call announced nothing.
    ASSERT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(json::parse(shell.events()[0])["event"]["state"]["pending"], true);
    EXPECT_TRUE(server_.requests().empty());
    // Stops the runtime while app and shell still exist; both are destroyed before it when the
    // test ends.
    runtime.stop();
}

}  // namespace
}  // namespace tavlen::app
