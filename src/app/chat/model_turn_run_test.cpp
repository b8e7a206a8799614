// One model turn end to end against a scripted model server on loopback: the request it builds, what it
// makes of the answer, its retries after a refusal for size, and the records and notices it stores.

#include "app/chat/context_window.hpp"
#include "app/chat/scripted_chat_fixture.hpp"

namespace tavlen::app {
namespace {

using namespace scripted_chat;
using TurnKind = TurnResult::Kind;

// Adds to the scripted chat fixture a history long enough to need shortening and a way to read
// back the limits the turn announced. The server, the stored state, the step's buffers and the
// recorded events come from the base.
class ModelTurnRun : public scripted_chat::ScriptedChat {
  protected:
    // A chat of `count` older messages of `size` bytes, then "the question" and the step's message.
    std::string long_chat(int count, std::size_t size) {
        // chat() stores messages of its own. They are deleted below so that the older turns can go
        // in first and the question ends up after them.
        const std::string session = chat("o", AccessMode::Ask, "the question");
        auto lock = state_->db.lock();
        auto& c = lock->connection;
        EXPECT_TRUE(c.execute("DELETE FROM chat_messages WHERE session_id = ?1", session));
        // Even turns are the user's and odd ones the assistant's, so an even count puts the
        // question after an assistant message. The size leaves out the short "turn N " prefix,
        // which adds a few bytes to every message.
        for (int i = 0; i < count; ++i)
            EXPECT_TRUE(storage::insert_message(c, session,
                                                i % 2 ? MessageRole::Assistant : MessageRole::User,
                                                fmt::format("turn {} ", i) + std::string(size, 'x'), false));
        EXPECT_TRUE(storage::insert_message(c, session, MessageRole::User, "the question", false));
        // The step message that chat() made went with the deleted rows, so message_ has to name
        // this new one: it marks where the history ends.
        message_ = storage::insert_message(c, session, MessageRole::Assistant, "", true)->id;
        return session;
    }
    // The limit of every context state the turn sent, in order.
    std::vector<json> context_limits() const {
        // A limit is null while the window is unknown, so the values stay json instead of becoming
        // numbers.
        std::vector<json> out;
        for (const json& e : events_of("context_changed")) out.push_back(e["state"]["limit"]);
        return out;
    }
};

// Three chats run against one server and differ in the finish reason and the access. Both decide
// the result, while the text that streamed is kept in all three.
TEST_F(ModelTurnRun, TheAnswerDecidesTheResultAndTheRequestIsTheChats) {
    serve_models(8192);
    struct Case {
        const char* name;
        ScriptedAnswer answer;
        AccessMode access;
        TurnKind want;
    };
    // The same two calls are in each answer. With "length" they are dropped because the output
    // limit is checked before tool calls, and without access they are ignored and the turn counts
    // as done.
    const std::vector<Case> cases = {
        {"tool calls", answer_with_calls("tool_calls"), AccessMode::Ask, TurnKind::ToolCalls},
        {"cut off at the output limit", answer_with_calls("length"), AccessMode::Ask, TurnKind::CutOff},
        {"tool calls without access", answer_with_calls("tool_calls"), AccessMode::None, TurnKind::Done},
    };
    for (const auto& c : cases) {
        const std::string session = chat("o", c.access);
        {
            // The block releases the database lock before the turn starts, because the turn reads
            // its history under that same lock.
            auto lock = state_->db.lock();
            ASSERT_TRUE(
                storage::update_session_thinking(lock->connection, session, storage::ThinkingLevel::High));
        }
        server_.enqueue(kOpenAiChat, c.answer);
        // The cases share the fixture's buffer, and a step expects to start with an empty one.
        content_.clear();
        auto run = reply(session, "o", c.access);
        const auto result = turn(*run);
        ASSERT_TRUE(result) << c.name << ": " << result.error().message;
        EXPECT_EQ(result->kind, c.want) << c.name;
        EXPECT_EQ(content_, "Looking.") << c.name;
        if (c.want == TurnKind::ToolCalls) {
            const std::vector<providers::ToolCall> calls = {{"c1", "workspace_list", "{}"},
                                                            {"c2", "workspace_read", R"({"path":"a.txt"})"}};
            EXPECT_EQ(result->tool_calls, calls);
            EXPECT_EQ(turn_.last_usage, (providers::UsageCounts{900, 12}));
        }
        // The server keeps the requests of the earlier cases too, so the last one belongs to this
        // case.
        const json body = sent(kOpenAiChat).back();
        EXPECT_EQ(body["model"], "m") << c.name;
        EXPECT_EQ(body["stream"], true);
        EXPECT_EQ(body["reasoning_effort"], "high");
        EXPECT_FALSE(body.contains("max_tokens"));
        EXPECT_FALSE(body.contains("response_format"));
        std::vector<std::string> tools;
        // A body without a tools key reads as an empty list, so the case without access passes
        // whether the key is missing or empty.
        for (const auto& t : body.value("tools", json::array())) tools.push_back(t["function"]["name"]);
        const std::vector<std::string> want_tools =
            c.access == AccessMode::None
                ? std::vector<std::string>{}
                : std::vector<std::string>{"workspace_list", "workspace_read", "workspace_search",
                                           "git_status",     "git_diff",       "skill_load"};
        EXPECT_EQ(tools, want_tools) << c.name;
        // The history ends before the step's own message.
        ASSERT_FALSE(body["messages"].empty());
        EXPECT_EQ(body["messages"].back(), (json{{"role", "user"}, {"content", "hello"}})) << c.name;
    }
}

// Text that arrived before the break does not make the turn a success: the finish reason "error"
// turns the whole answer into a provider error.
TEST_F(ModelTurnRun, AnAnswerThatBrokeOffIsAProviderError) {
    serve_models(8192);
    server_.enqueue(kOpenAiChat, testing::openai_stream_answer(
                                     {chunk({{"content", "par"}}), chunk(json::object(), "error")}));
    auto run = reply(chat());
    const auto result = turn(*run);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::Provider);
    EXPECT_EQ(result.error().message, "the server reported an error: the reply broke off partway");
}

TEST_F(ModelTurnRun, OllamaIsAskedForTheResolvedWindowNeverTheScaledOne) {
    // The window is taken from the model's own description, here a context length of 8192 tokens.
    server_.load_script(testing::ollama_preset(
        {testing::OllamaModel{.name = "m",
                              .show = json{{"model_info", {{"llama.context_length", 8192}}},
                                           {"capabilities", json::array({"completion"})}}}}));
    server_.enqueue(
        kOllamaChat,
        testing::ollama_lines_answer({
            {{"model", "m"}, {"message", {{"role", "assistant"}, {"content", "ok"}}}, {"done", false}},
            {{"model", "m"},
             {"message", {{"role", "assistant"}, {"content", ""}}},
             {"done", true},
             {"done_reason", "stop"},
             {"prompt_eval_count", 700},
             {"eval_count", 2}},
        }));
    const std::string session = chat("l");
    {
        // A stored rate of 1.5 bytes per token gives the turn a reason to budget with a scaled
        // window. That scaling must stay inside the budget and not reach the server.
        auto lock = state_->db.lock();
        ASSERT_TRUE(storage::write_token_rate(lock->connection, session, 1.5));
    }
    auto run = reply(session, "l");
    const auto result = turn(*run);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->kind, TurnKind::Done);
    EXPECT_EQ(content_, "ok");
    const auto bodies = sent(kOllamaChat);
    ASSERT_EQ(bodies.size(), 1u);
    // The whole options object is compared, so a changed num_ctx fails here and so does any extra
    // option.
    EXPECT_EQ(bodies[0]["options"], (json{{"num_ctx", 8192}}));
}

TEST_F(ModelTurnRun, AReplyStoppedByItsTokenIsStopped) {
    serve_models(8192);
    // The stream sends one piece of text without its ending and then stalls, so the turn cannot
    // finish by itself and the cancellation has to end it.
    ScriptedAnswer held = testing::openai_stream_answer({chunk({{"content", "I will"}})}, false);
    held.body.push_back(testing::BodyAction::stall());
    server_.enqueue(kOpenAiChat, held);
    auto run = reply(chat());
    auto result = start(*run);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits until the turn announces a stage, so that the stop lands in a running answer and not
    // before the request. The five seconds keep a turn that never begins from hanging the test.
    while (events_of("chat_stage").empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up)
            << "the answer never began" << ::testing::PrintToString(shell_.events());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run->cancel.cancel();
    const auto got = result.get();
    // A stop is a successful result of its own kind, not an error.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->kind, TurnKind::Stopped);
}

// The first request and three retries make four. After the last refusal the server's own message
// is handed on as the error.
TEST_F(ModelTurnRun, ARequestRefusedForItsSizeIsSentFourTimesAtMost) {
    serve_models(8192);
    // The refusal names a window of 4097 tokens, smaller than the 8192 the server lists, so the
    // two sources disagree on purpose.
    ScriptedAnswer refusal = too_long(
        "This model's maximum context length is 4097 tokens. However, you requested "
        "4120 tokens (3120 in the messages, 1000 in the completion).");
    // One scripted answer serves every attempt, so the count below is limited by the turn and not
    // by the script running out.
    refusal.repeat = true;
    server_.enqueue(kOpenAiChat, refusal);
    auto run = reply(chat());
    // Leftover text shows that a refused attempt leaves the buffer empty, so nothing stale ends up
    // in the step's answer.
    content_ = "left from before";
    const auto result = turn(*run);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::Provider);
    EXPECT_NE(result.error().message.find("maximum context length is 4097 tokens"), std::string::npos)
        << result.error().message;
    EXPECT_EQ(sent(kOpenAiChat).size(), 4u);
    EXPECT_EQ(content_, "");
    // The window the server reports stays the chat's limit; the refusal's number never replaces it.
    const std::vector<json> limits = context_limits();
    ASSERT_FALSE(limits.empty());
    for (const json& limit : limits) EXPECT_EQ(limit, 8192) << ::testing::PrintToString(shell_.events());
}

// Follows a learned window through one turn: refused request, limit read from the refusal,
// summary, then a retry that fits.
TEST_F(ModelTurnRun, ARefusalTeachesAnUnknownWindowAndTheRetryFitsIt) {
    serve_models(std::nullopt);
    // A long history before the question: the first request sends it all, as the window is unknown.
    const std::string session = long_chat(8, 6000);
    // The text holds two numbers. The window is 8192, and the 9000 tokens of the prompt must not
    // be taken for it.
    server_.enqueue(
        kOpenAiChat,
        too_long("prompt is too long: the context window holds 8192 tokens, the prompt has 9000 tokens"));
    // Before the retry the older messages are summarised.
    ScriptedAnswer summary = plain_answer("Goal: answer the question.");
    // Ties this answer to the summary request by its text, so a turn that skipped the summary
    // would not receive it as its reply.
    summary.when_body_contains = "Summarise this conversation";
    server_.enqueue(kOpenAiChat, summary);
    server_.enqueue(kOpenAiChat, plain_answer("answered"));
    auto run = reply(session);
    const auto result = turn(*run);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(content_, "answered");
    // The learned window is cached for the provider and model, not just used for this retry.
    const CachedWindow learned = cached_context_window(*state_, "o", "m");
    EXPECT_TRUE(learned.fresh);
    EXPECT_EQ(learned.window, 8192u);
    const auto bodies = sent(kOpenAiChat);
    // In order: the refused request, the summary request and the retry.
    ASSERT_EQ(bodies.size(), 3u);
    // Eight messages of 6,000 bytes are 48,000 bytes before any prompt, so a larger body shows
    // that nothing was cut while the window was unknown.
    EXPECT_GT(bodies[0].dump().size(), 48'000u);
    const json& retry = bodies[2];
    // At three bytes a token the learned window holds 24,576 bytes, about half of what was first
    // sent.
    EXPECT_LT(retry.dump().size(), 8192u * 3);
    EXPECT_EQ(retry["messages"].back()["content"], "the question");
    EXPECT_NE(retry.dump().find("Goal: answer the question."), std::string::npos);
    const auto records = compactions(session);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, storage::CompactionStatus::Completed);
    // The state before the first request knows no window; every state after the refusal, the first of
    // them before the summary is stored, has the learned one as its limit.
    std::vector<json> order;
    // Limits and stored summaries go into one list, so their order relative to each other can be
    // checked.
    for (const auto& text : shell_.events()) {
        const json e = json::parse(text).at("event");
        if (e["type"] == "context_changed") order.push_back(e["state"]["limit"]);
        if (e["type"] == "compaction_added") order.push_back("added");
    }
    ASSERT_GE(order.size(), 4u) << ::testing::PrintToString(shell_.events());
    EXPECT_EQ(order[0], nullptr);
    EXPECT_EQ(order[1], 8192);
    for (std::size_t i = 1; i < order.size(); ++i)
        EXPECT_TRUE(order[i] == 8192 || order[i] == "added") << i << ": " << order[i];
}

// Here the window is known from the start, so the summary comes before the first chat request and
// no refusal is needed.
TEST_F(ModelTurnRun, AHistoryFillingTheWindowIsSummarisedBeforeTheRequest) {
    serve_models(10000);
    // About 9,000 tokens of older messages at three bytes a token: past 80 % of the window.
    const std::string session = long_chat(6, 4500);
    ScriptedAnswer summary = plain_answer("Goal: answer the question.");
    summary.when_body_contains = "Summarise this conversation";
    server_.enqueue(kOpenAiChat, summary);
    server_.enqueue(kOpenAiChat, plain_answer("answered"));
    auto run = reply(session);
    const auto result = turn(*run);
    ASSERT_TRUE(result) << result.error().message;

    const auto bodies = sent(kOpenAiChat);
    // One request for the summary and one for the answer. A third would mean that the full history
    // had been sent first.
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_NE(bodies[0].dump().find("Summarise this conversation"), std::string::npos);
    EXPECT_NE(bodies[1].dump().find("Goal: answer the question."), std::string::npos);
    // Two of the older messages alone take more than 9,000 bytes, so a body below 8,000 can hold
    // at most one of them whole.
    EXPECT_LT(bodies[1].dump().size(), 8000u);
    std::vector<std::string> order;
    for (const auto& text : shell_.events()) {
        const json e = json::parse(text).at("event");
        if (e["type"] == "compaction_added") order.push_back("added");
        // States that are not compacting are skipped. What remains must be a single compacting
        // state followed by the stored summary.
        if (e["type"] == "context_changed" && e["state"]["compacting"] == true) order.push_back("compacting");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"compacting", "added"}));
    const auto records = compactions(session);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, storage::CompactionStatus::Completed);
}

TEST_F(ModelTurnRun, NoticesAreStoredOncePerChatAndOncePerReply) {
    // The prompt alone takes more than half of a window of 1,000 tokens.
    serve_models(1000);
    const std::string session = chat();
    // The server's complaint names the rejected argument, which is how the turn can tell this 400
    // from other failures.
    const std::string refused_effort =
        R"({"error":{"message":"Unrecognized request argument supplied: reasoning_effort"}})";
    {
        auto lock = state_->db.lock();
        ASSERT_TRUE(storage::update_session_thinking(lock->connection, session, storage::ThinkingLevel::Low));
    }
    // Each step uses up two answers: the refusal of the setting, then the reply to the request
    // sent again.
    auto answer_without_thinking = [&] {
        server_.enqueue(kOpenAiChat, ScriptedAnswer::text(400, refused_effort, "application/json"));
        server_.enqueue(kOpenAiChat, plain_answer("ok"));
    };
    // Two steps of one reply, then a second reply, every server dropping the setting.
    auto first = reply(session);
    for (int step = 0; step < 2; ++step) {
        answer_without_thinking();
        content_.clear();
        ASSERT_TRUE(turn(*first));
    }
    auto second = reply(session);
    answer_without_thinking();
    ASSERT_TRUE(turn(*second));

    const std::string thinking(kThinkingNotice);
    const std::string fixed(kFixedPartNotice);
    // Three turns ran in one chat. The notice on the fixed part appears once for the chat, and the
    // one on Thinking once for each of the two replies.
    EXPECT_EQ(notices(session), (std::vector<std::string>{fixed, thinking, thinking}));
    // The notice reads as one paragraph: no runs of spaces left from wrapping it.
    EXPECT_EQ(fixed.find("  "), std::string::npos);
}

// Both steps have to cut the same message, but the reply remembers how much it kept when it
// recorded the cut, so the second step adds no record.
TEST_F(ModelTurnRun, ACutUserMessageIsRecordedOncePerReply) {
    serve_models(8192);
    const std::string session = chat("o", AccessMode::Ask, std::string(3'000'000, 'q'));
    auto run = reply(session);
    for (int step = 0; step < 2; ++step) {
        server_.enqueue(kOpenAiChat, plain_answer("ok"));
        content_.clear();
        ASSERT_TRUE(turn(*run));
    }
    const auto records = compactions(session);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].summary.starts_with(
        "Your message is 2.9 MB, more than this model's context window holds. Tavlen sent the first "))
        << records[0].summary;
    // The record points at the step's own message, which places it after the user message it
    // speaks of.
    EXPECT_EQ(records[0].first_kept_message_id, message_);
    EXPECT_EQ(events_of("compaction_added").size(), 1u);
    // What went out is the head and tail the record names.
    const std::string sent_text = sent(kOpenAiChat).back()["messages"].back()["content"];
    // The message is made of q's alone, so counting them in the request gives the kept bytes of
    // head and tail together. This holds as long as the text put between the two has no q.
    EXPECT_EQ(records[0].summary,
              message_cut_text(3'000'000, std::count(sent_text.begin(), sent_text.end(), 'q')));
}

// Two steps stream reasoning from the same model, and the chat's provider list may be announced as
// changed just for the first.
TEST_F(ModelTurnRun, ReasoningIsNotedForTheModelOnce) {
    serve_models(8192);
    const std::string session = chat();
    auto run = reply(session);
    for (int step = 0; step < 2; ++step) {
        server_.enqueue(kOpenAiChat, plain_answer("done", "let me think"));
        // Both buffers are emptied as for a new step, so the check after the loop sees the second
        // step's reasoning alone.
        content_.clear();
        reasoning_.clear();
        ASSERT_TRUE(turn(*run));
    }
    EXPECT_EQ(reasoning_, "let me think");
    EXPECT_EQ(events_of("providers_changed").size(), 1u);
    // The row is there already: noting it again adds nothing.
    auto lock = state_->db.lock();
    // The insert reports whether it added a row. False shows that the turn had stored this
    // provider and model already.
    auto again = storage::insert_reasoning_seen(lock->connection, "o", "m");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace tavlen::app
