/*
 * Runs stream_chat end to end against a scripted HTTP server and checks the events, the reply and
 * the request bodies that come out. A test queues answers for a route, calls run(), which blocks
 * until the reply has ended, and compares the Outcome with what it expects. The runs of one test
 * share the fixture's ProviderContext, so what an earlier request learned about a server or model
 * shapes the later ones. Derived fixtures shorten the time limits or add a database for the
 * learned think starts.
 */
#include "providers/stream_chat.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "providers/stream_test_support.hpp"
#include "providers/think_start_map.hpp"
#include "storage/database.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::providers {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace scripted = tavlen::testing;
using scripted::BodyAction;
using testing::C;  // the test support's short event makers
using scripted::ScriptedAnswer;
using scripted::ScriptedServer;

const StreamEvent kAccepted = StreamEvent::accepted();
// Comes after `accepted` when the model's think start is not known yet; tests that first store
// ThinkStart::Plain expect no such event.
const StreamEvent kDeciding = StreamEvent::deciding();

// One event-stream chunk with a single choice. Without a finish reason the field goes out as an
// explicit null instead of being left out.
json openai_chunk(std::string content, std::optional<std::string> finish = std::nullopt) {
    json choice = {{"index", 0}, {"delta", {{"content", std::move(content)}}}};
    choice["finish_reason"] = finish ? json(*finish) : json(nullptr);
    return {{"choices", json::array({choice})}};
}

// One line of an Ollama chat stream. Only a line with `done` set carries a done_reason, which is
// where the reply's "stop" comes from.
json ollama_line(std::string content, bool done = false) {
    json line = {{"message", {{"role", "assistant"}, {"content", std::move(content)}}}, {"done", done}};
    if (done) line["done_reason"] = "stop";
    return line;
}

// What one run left behind. The events are kept even when the reply is an error, because text
// released just before a failure is part of what is tested.
struct Outcome {
    std::expected<ChatReply, ProviderError> reply;
    std::vector<StreamEvent> events;

    // Has a text for success too, so a test can compare or print it without looking at the reply
    // first.
    std::string error() const { return reply ? "no error" : describe_provider_error(reply.error()); }
    // Joins the Content events alone, so a test that uses it does not depend on how the text was
    // cut into events.
    std::string content() const {
        std::string text;
        for (const auto& e : events)
            if (e.kind == StreamEvent::Kind::Content) text += e.text;
        return text;
    }
};

class StreamChat : public ::testing::Test {
protected:
    // An empty base means the scripted server's own v1 path. A test passes another spelling to
    // check that it counts as the same server.
    Endpoint openai(std::string base = {}) const {
        return {*core::parse_url(base.empty() ? server.base_url() + "v1" : base), std::nullopt, ProviderKind::OpenAiCompatible};
    }
    Endpoint ollama() const { return {*core::parse_url(server.base_url()), std::nullopt, ProviderKind::Ollama}; }

    static ChatRequest request(ThinkingLevel thinking = ThinkingLevel::Default) {
        ChatRequest r;
        r.model = "m";
        r.messages = {RequestMessage{"hi", {}, std::nullopt, MessageRole::User}};
        r.thinking = thinking;
        return r;
    }

    // Runs one request; `watch` sees every event after it is recorded.
    Outcome run(const Endpoint& endpoint, const ChatRequest& req, core::CancelToken cancel = {},
                std::function<void(const StreamEvent&)> watch = {}) {
        Outcome out;
        // The callback refers to locals of this call, which is sound because block_on returns only
        // after the task has ended: no event can arrive once `out` is gone.
        EventCallback on_event = [&](const StreamEvent& e) {
            out.events.push_back(e);
            if (watch) watch(e);
        };
        out.reply = core::block_on<std::expected<ChatReply, ProviderError>>(
            [&] { return stream_chat(context, endpoint, req, cancel, on_event); });
        return out;
    }

    // The JSON bodies sent to one path. A request without JSON still adds a null entry, so the
    // size counts requests and an index names an attempt.
    std::vector<json> bodies(const std::string& path) const {
        std::vector<json> out;
        for (const auto& r : server.requests())
            if (r.path == path) out.push_back(r.json.value_or(json()));
        return out;
    }

    // Declared before the context, and so destroyed after it.
    ScriptedServer server;
    ProviderContext context{ProviderLimits{}, core::loopback_only_guard()};
};

const scripted::RouteKey kCompletions{"POST", "/v1/chat/completions", std::nullopt};
const scripted::RouteKey kOllamaChat{"POST", "/api/chat", std::nullopt};

// The only line has done set to false, so the end of the body is a failure. "Hi" was still held
// while the splitter was deciding, and it has to appear as an event although the call returns an
// error.
TEST_F(StreamChat, AnOllamaStreamWithoutItsDoneLineIsLostAfterTheHeldTextIsReleased) {
    server.enqueue(kOllamaChat, scripted::ollama_lines_answer({ollama_line("Hi")}));
    const Outcome out = run(ollama(), request());
    EXPECT_EQ(out.error(), "the connection to the server was lost");
    EXPECT_EQ(out.events, (std::vector<StreamEvent>{kAccepted, kDeciding, C("Hi")}));
}

TEST_F(StreamChat, AnEventStreamWithoutDoneEndsNormallyOnlyAfterAFinishReason) {
    // With the start known to be plain nothing is held back, which is why neither list of events
    // below contains kDeciding.
    remember_think_start(*context.think_starts, openai().base_url, "m", ThinkStart::Plain);
    // Both answers lack the closing [DONE]; they differ only in the finish reason. The first
    // therefore ends normally with "stop", while the second counts as a lost connection.
    server.enqueue(kCompletions, scripted::openai_stream_answer({openai_chunk("Hi"), openai_chunk("", "stop")}, false));
    server.enqueue(kCompletions, scripted::openai_stream_answer({openai_chunk("Hi")}, false));

    const Outcome finished = run(openai(), request());
    ASSERT_TRUE(finished.reply) << finished.error();
    EXPECT_EQ(finished.reply->finish_reason, "stop");
    EXPECT_EQ(finished.events, (std::vector<StreamEvent>{kAccepted, C("Hi")}));

    const Outcome cut = run(openai(), request());
    EXPECT_EQ(cut.error(), "the connection to the server was lost");
    EXPECT_EQ(cut.events, (std::vector<StreamEvent>{kAccepted, C("Hi")}));
}

TEST_F(StreamChat, LinesAfterTheEndMarkerInTheSamePieceAreNotParsed) {
    // Each body is one write: a parsed third line would fail the reply with the server's error.
    server.enqueue(kOllamaChat, ScriptedAnswer::text(200,
                                                     ollama_line("A").dump() + "\n" + ollama_line("", true).dump() +
                                                         "\n{\"error\":\"boom\"}\n",
                                                     "application/x-ndjson"));
    server.enqueue(kCompletions,
                   ScriptedAnswer::text(200, "data: " + openai_chunk("A").dump() + "\n\ndata: [DONE]\n\ndata: {\"error\":{\"message\":\"boom\"}}\n\n",
                                        "text/event-stream"));
    for (const Endpoint& endpoint : {ollama(), openai()}) {
        const Outcome out = run(endpoint, request());
        ASSERT_TRUE(out.reply) << out.error();
        // The event stream gave no finish reason at all, as its only chunk carries null: [DONE]
        // alone makes it "stop". The Ollama reply takes the word from its done_reason.
        EXPECT_EQ(out.reply->finish_reason, "stop");
        EXPECT_EQ(out.content(), "A");
    }
}

// Three calls arrive. Index 0 has arguments but no name and vanishes, index 1 has only white space
// as arguments and yields "{}", and index 2 keeps "x" as it is, although that is not JSON.
TEST_F(StreamChat, EventStreamCallsWithoutANameAreDroppedAndBlankArgumentsBecomeAnEmptyObject) {
    const auto call_chunk = [](json call) {
        return json{{"choices", json::array({{{"index", 0}, {"delta", {{"tool_calls", json::array({call})}}}}})}};
    };
    server.enqueue(kCompletions,
                   scripted::openai_stream_answer(
                       {call_chunk({{"index", 0}, {"function", {{"arguments", "{\"a\":1}"}}}}),
                        call_chunk({{"index", 1}, {"id", "c2"}, {"function", {{"name", "read"}, {"arguments", " \n "}}}}),
                        call_chunk({{"index", 2}, {"id", "c3"}, {"function", {{"name", "list"}, {"arguments", "x"}}}}),
                        openai_chunk("", "tool_calls")}));
    const Outcome out = run(openai(), request());
    ASSERT_TRUE(out.reply) << out.error();
    EXPECT_EQ(out.reply->tool_calls, (std::vector<ToolCall>{{"c2", "read", "{}"}, {"c3", "list", "x"}}));
}

TEST_F(StreamChat, ARefusedStreamOptionsIsDroppedOnceAndRememberedForTheServer) {
    // The field name is spelled with capitals here, so the refusal is recognised only if case is
    // ignored.
    const json refusal = {{"error", {{"message", "Unknown field: Stream_Options"}, {"type", "x"}}}};
    server.enqueue(kCompletions, ScriptedAnswer::json(400, refusal));
    // The queued refusal is used up by the first attempt; this default then answers the re-send
    // and the later run.
    server.set_default(kCompletions, scripted::openai_stream_answer({openai_chunk("ok", "stop")}));

    const Outcome first = run(openai(), request());
    ASSERT_TRUE(first.reply) << first.error();
    auto sent = bodies("/v1/chat/completions");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].contains("stream_options"));
    EXPECT_FALSE(sent[1].contains("stream_options"));
    // The refused attempt must not report `accepted`: the caller sees one such event for the whole
    // call, however many requests it took.
    EXPECT_EQ(std::count(first.events.begin(), first.events.end(), kAccepted), 1);
    EXPECT_EQ(first.events.front(), kAccepted);

    // The trailing slash makes a different string of the same server. Three bodies in total, two
    // from the first run and one from this, show that the field was left out from the start and
    // not refused again.
    const Outcome later = run(openai(server.base_url() + "v1/"), request());
    ASSERT_TRUE(later.reply) << later.error();
    sent = bodies("/v1/chat/completions");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_FALSE(sent[2].contains("stream_options"));
}

// The byte 0xFF cannot occur in UTF-8, and nlohmann::json by default throws when it has to dump
// such a string. The server must receive U+FFFD in its place, the bytes EF BF BD.
TEST_F(StreamChat, MessageBytesThatAreNotUtf8GoOutReplacedInsteadOfFailingTheSend) {
    server.enqueue(kOllamaChat, scripted::ollama_lines_answer({ollama_line("ok", true)}));
    ChatRequest req = request();
    req.messages[0].content = "a\xff";
    const Outcome out = run(ollama(), req);
    ASSERT_TRUE(out.reply) << out.error();
    ASSERT_EQ(bodies("/api/chat").size(), 1u);
    EXPECT_EQ(bodies("/api/chat")[0]["messages"][0]["content"], "a\xef\xbf\xbd");
}

// The message is the one that leads to a re-send with status 400, so only the status can make the
// difference. No event is expected, since the server never took the request.
TEST_F(StreamChat, OnlyA400Or422RefusalLeadsToAResend) {
    server.enqueue(kCompletions,
                   ScriptedAnswer::json(500, {{"error", {{"message", "Unknown field: Stream_Options"}, {"type", "x"}}}}));
    const Outcome out = run(openai(), request());
    EXPECT_EQ(out.error(), "the server answered 500: Unknown field: Stream_Options");
    EXPECT_TRUE(out.events.empty());
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(StreamChat, RefusedThinkingParametersAreDroppedWhenTheRequestSetThem) {
    // Names just one of the thinking parameters, yet the re-send has to leave out both
    // reasoning_effort and chat_template_kwargs.
    const json refusal = {{"error", {{"message", "extra field enable_thinking not permitted"}, {"type", "x"}}}};
    server.enqueue(kCompletions, ScriptedAnswer::json(422, refusal));
    server.enqueue(kCompletions, scripted::openai_stream_answer({openai_chunk("ok", "stop")}));
    const Outcome low = run(openai(), request(ThinkingLevel::Low));
    ASSERT_TRUE(low.reply) << low.error();
    EXPECT_TRUE(low.reply->thinking_dropped);
    auto sent = bodies("/v1/chat/completions");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["reasoning_effort"], "low");
    EXPECT_FALSE(sent[1].contains("reasoning_effort"));
    EXPECT_FALSE(sent[1].contains("chat_template_kwargs"));
    // Only what was refused is dropped; the unrelated optional field stays in the second request.
    EXPECT_TRUE(sent[1].contains("stream_options"));

    // The same refusal for a request that set no thinking level: there is nothing to drop, so the
    // error goes to the caller. The count rises from two to three, which means a single attempt.
    server.enqueue(kCompletions, ScriptedAnswer::json(422, refusal));
    const Outcome by_default = run(openai(), request());
    EXPECT_EQ(by_default.error(), "the server answered 422: extra field enable_thinking not permitted");
    EXPECT_EQ(bodies("/v1/chat/completions").size(), 3u);
}

TEST_F(StreamChat, OllamaThatCannotThinkGetsTheRequestWithoutThink) {
    // Ollama's error is a plain string here, not an object with a message. The re-send lacks
    // `think`, and thinking_dropped tells the caller that the level did not apply.
    server.enqueue(kOllamaChat, ScriptedAnswer::json(400, {{"error", "\"m\" does not support thinking"}}));
    server.enqueue(kOllamaChat, scripted::ollama_lines_answer({ollama_line("ok"), ollama_line("", true)}));
    const Outcome out = run(ollama(), request(ThinkingLevel::Low));
    ASSERT_TRUE(out.reply) << out.error();
    EXPECT_TRUE(out.reply->thinking_dropped);
    const auto sent = bodies("/api/chat");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["think"], "low");
    EXPECT_FALSE(sent[1].contains("think"));
}

// The server is recognised by the Server header of an answer, so its first request cannot ask for
// progress yet and the second does. "foo llama.cpp" contains the name but does not begin with it,
// and is never asked.
TEST_F(StreamChat, AServerThatNamesItselfLlamaCppIsAskedForProgressFromItsNextRequestOn) {
    ScriptedServer other;
    for (auto [srv, header] : {std::pair{&server, "llama.cpp b4000"}, std::pair{&other, "foo llama.cpp"}}) {
        auto answer = scripted::openai_stream_answer({openai_chunk("ok", "stop")});
        answer.headers.emplace_back("Server", header);
        srv->set_default(kCompletions, answer);
        const Endpoint endpoint{*core::parse_url(srv->base_url() + "v1"), std::nullopt, ProviderKind::OpenAiCompatible};
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(run(endpoint, request()).reply);
    }
    // For each request, in order, whether the field was present; its value is not looked at.
    const auto asked = [](const ScriptedServer& s) {
        std::vector<bool> out;
        for (const auto& r : s.requests()) out.push_back(r.json && r.json->contains("return_progress"));
        return out;
    };
    EXPECT_EQ(asked(server), (std::vector<bool>{false, true}));
    EXPECT_EQ(asked(other), (std::vector<bool>{false, false}));
}

// The first-data limit is four times the line limit, so a pause between 100 ms and 400 ms shows
// which of the two is in force.
class StreamChatLimits : public StreamChat {
protected:
    StreamChatLimits() {
        ProviderLimits limits;
        limits.first_data_timeout = 400ms;
        limits.line_timeout = 100ms;
        context = ProviderContext(limits, core::loopback_only_guard());
    }
};

TEST_F(StreamChatLimits, LinesWithoutOutputKeepTheFirstDataLimit) {
    ScriptedAnswer answer = scripted::openai_stream_answer({});
    // Keeps the status and headers of an event-stream answer but replaces its body with timed
    // steps.
    answer.body.clear();
    for (int i = 0; i < 4; ++i) {
        answer.body.push_back(BodyAction::write(": waiting\n\n"));
        answer.body.push_back(BodyAction::sleep(50ms));
    }
    // The last silence is 50 + 300 = 350 ms: too long for the line limit, short enough for the
    // first-data limit. The whole wait of about 500 ms exceeds both, so the limit must apply to
    // each piece and not to the sum.
    answer.body.push_back(BodyAction::sleep(300ms));
    answer.body.push_back(BodyAction::write("data: " + openai_chunk("late", "stop").dump() + "\n\ndata: [DONE]\n\n"));
    server.enqueue(kCompletions, answer);
    const Outcome out = run(openai(), request());
    ASSERT_TRUE(out.reply) << out.error();
    EXPECT_EQ(out.content(), "late");
}

TEST_F(StreamChatLimits, AfterTheFirstOutputTheLineLimitHolds) {
    ScriptedAnswer answer = scripted::openai_stream_answer({openai_chunk("Hi")});
    answer.body.pop_back();  // no [DONE]
    // 250 ms would pass under the first-data limit of 400 ms, so the timeout proves that "Hi"
    // switched the reader to the 100 ms limit.
    answer.body.push_back(BodyAction::sleep(250ms));
    answer.body.push_back(BodyAction::write("data: " + openai_chunk("", "stop").dump() + "\n\ndata: [DONE]\n\n"));
    server.enqueue(kCompletions, answer);
    // Known beforehand so that the first line brings "Hi" out at once instead of leaving it held
    // for a decision.
    remember_think_start(*context.think_starts, openai().base_url, "m", ThinkStart::Plain);
    const Outcome out = run(openai(), request());
    EXPECT_EQ(out.error(), "the server did not respond in time");
    EXPECT_EQ(out.content(), "Hi");
}

// A provider row pointing at the scripted server, and the database the learned starts go to.
class StreamChatLearning : public StreamChat {
protected:
    StreamChatLearning() {
        auto opened = storage::open_database(dir.path() / "tavlen.sqlite");
        EXPECT_TRUE(opened) << opened.error().text();
        db = std::make_unique<core::Guarded<storage::Database>>(std::move(*opened));
        // The id is the one learn() passes, and the base URL equals that of openai().
        auto r = db->lock()->connection.execute(
            "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) "
            "VALUES ('p', 'p', 'open_ai_compatible', ?1, 'loopback', 't', 't')",
            server.base_url() + "v1");
        EXPECT_TRUE(r);
    }

    // A count that cannot be read becomes -1 and, as a size_t, a huge number, so it matches
    // neither 0 nor 1.
    std::size_t stored_rows() {
        auto st = storage::Statement::prepare(db->lock()->connection, "SELECT count(*) FROM model_think_start");
        EXPECT_TRUE(st && st->step().value_or(false));
        return std::size_t(st->row().i64(0).value_or(-1));
    }

    // Called after a run, to store what that run left in the context's think starts, if anything.
    void learn() { learn_think_start(*context.think_starts, *db, "p", openai(), "m"); }

    // Declared before the database, so the database is closed before its directory goes away.
    scripted::TempDir dir;
    std::unique_ptr<core::Guarded<storage::Database>> db;
};

TEST_F(StreamChatLearning, ACancelledReplyTeachesNothingAndReturnsWhatWasSent) {
    ScriptedAnswer answer = scripted::openai_stream_answer({openai_chunk("Hi")});
    answer.body.pop_back();
    // The connection stays open and silent, so the reply can end early only through the token.
    answer.body.push_back(BodyAction::stall());
    server.enqueue(kCompletions, answer);
    core::CancelToken cancel;
    // Fires the token at the first event after `accepted`, which is kDeciding. "Hi" is held at
    // that moment and still has to be delivered. run() has its own copy of the token, so copies
    // must share their state.
    const Outcome out = run(openai(), request(), cancel, [&](const StreamEvent& e) {
        if (e != kAccepted) cancel.cancel();
    });
    ASSERT_TRUE(out.reply) << out.error();
    EXPECT_TRUE(out.reply->cancelled);
    EXPECT_EQ(out.events, (std::vector<StreamEvent>{kAccepted, kDeciding, C("Hi")}));
    learn();
    EXPECT_EQ(stored_rows(), 0u);
}

// A reply cut off by "length" is returned as a reply, not as an error, and its text is delivered,
// but it stores no row. The same text ending in "stop" stores one.
TEST_F(StreamChatLearning, OnlyACompleteReplyTeachesPlain) {
    server.enqueue(kCompletions, scripted::openai_stream_answer({openai_chunk("Hello", "length")}));
    const Outcome cut = run(openai(), request());
    ASSERT_TRUE(cut.reply) << cut.error();
    EXPECT_EQ(cut.content(), "Hello");
    learn();
    EXPECT_EQ(stored_rows(), 0u);

    server.enqueue(kCompletions, scripted::openai_stream_answer({openai_chunk("Hello", "stop")}));
    ASSERT_TRUE(run(openai(), request()).reply);
    learn();
    EXPECT_EQ(stored_rows(), 1u);
}

TEST(ContextOverflow, TheListedWordsInAnyCase) {
    EXPECT_TRUE(is_context_overflow("Context Window exceeded"));
    EXPECT_TRUE(is_context_overflow("request (5000 tokens) EXCEEDS THE AVAILABLE CONTEXT SIZE (4096 tokens)"));
    EXPECT_TRUE(is_context_overflow("the server answered 400: code context_length_exceeded"));
    // Speaking of the context size is not enough by itself; the message has to contain one of the
    // listed phrases.
    EXPECT_FALSE(is_context_overflow("context size too small"));
}

}  // namespace
}  // namespace tavlen::providers
