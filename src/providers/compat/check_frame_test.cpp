/*
 * Exercises what the checks share: turning a failed request into a verdict or a failed attempt,
 * counting attempts and wording the last failure, counting streamed output, and the timed request
 * as a whole. The first four tests call plain functions on literal values. The TimedRequest tests
 * stream from a local scripted server through a real CheckRun, so each of them queues its answers
 * before it sends, and the outcome depends on which token stopped the reply or what the server put
 * in it.
 */
#include "providers/compat/check_frame.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "providers/think_start_map.hpp"
#include "testing/scripted_server.hpp"

namespace tavlen::providers {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using storage::CheckId;
using storage::CheckState;
using tavlen::testing::BodyAction;
using tavlen::testing::RouteKey;
using tavlen::testing::ScriptedAnswer;
using tavlen::testing::ScriptedServer;

// The rows fall into four groups. Cancellation ends the run without a verdict. A 404 takes the
// check's own failure state and lets the run go on. The other statuses, the timeout, the lost
// connection and the unreachable server are Unknown even where the check's failure state is
// Missing, and they stop the run. An error reported by the server or an unexpected response leaves
// the verdict empty and gives only a text, so it counts as one failed attempt.
TEST(CompatErrorClassification, StatusAndTransportErrorsByTable) {
    const struct {
        ProviderError error;
        CheckState failure_state;
        // Filled in the order cancelled, verdict, failure text; in each row just one of the three
        // says something.
        ErrorMeaning expected;
    } cases[] = {
        {ProviderError::cancelled(), CheckState::Missing, {true, std::nullopt, ""}},
        {ProviderError::status_error(404, "nope", false, false),
         CheckState::Missing,
         {false, CheckVerdict{CheckState::Missing, "the server refused (404): nope", false}, ""}},
        {ProviderError::status_error(404, "nope", false, false),
         CheckState::Unknown,
         {false, CheckVerdict{CheckState::Unknown, "the server refused (404): nope", false}, ""}},
        {ProviderError::status_error(429, "busy", false, false),
         CheckState::Missing,
         {false, CheckVerdict{CheckState::Unknown, "the server is busy (429): busy", true}, ""}},
        {ProviderError::status_error(401, "who", false, false),
         CheckState::Missing,
         {false, CheckVerdict{CheckState::Unknown, "the server could not be used (401): who", true}, ""}},
        {ProviderError::status_error(403, "no", false, false),
         CheckState::Missing,
         {false, CheckVerdict{CheckState::Unknown, "the server could not be used (403): no", true}, ""}},
        {ProviderError::status_error(302, "", false, false),
         CheckState::Missing,
         {false, CheckVerdict{CheckState::Unknown, "the server could not be used (302): ", true}, ""}},
        {ProviderError::status_error(503, "down", false, false),
         CheckState::Missing,
         {false, CheckVerdict{CheckState::Unknown, "the server could not be used (503): down", true}, ""}},
        {ProviderError::timeout(),
         CheckState::Missing,
         {false, CheckVerdict{CheckState::Unknown, "the server did not respond in time", true}, ""}},
        {ProviderError::connection_lost(),
         CheckState::Missing,
         {false, CheckVerdict{CheckState::Unknown, "the connection to the server was lost", true}, ""}},
        {ProviderError::unreachable("refused"),
         CheckState::Missing,
         {false, CheckVerdict{CheckState::Unknown, "could not reach the server: refused", true}, ""}},
        {ProviderError::server_error("oops"),
         CheckState::Missing,
         {false, std::nullopt, "the server reported an error: oops"}},
        {ProviderError::unexpected_response("junk"),
         CheckState::Missing,
         {false, std::nullopt, "unexpected response from the server: junk"}},
    };
    // The verdicts compare state, detail and stop together, so a right text with a wrong stop flag
    // still fails. The described error names the row, since the loop has no other label.
    for (const auto& c : cases) {
        const auto got = classify_provider_error(c.error, c.failure_state);
        EXPECT_EQ(got.cancelled, c.expected.cancelled) << describe_provider_error(c.error);
        EXPECT_EQ(got.verdict, c.expected.verdict) << describe_provider_error(c.error);
        EXPECT_EQ(got.failure, c.expected.failure) << describe_provider_error(c.error);
    }
}

// Reasoning is the check whose attempts depend on the listing: a model said to think gets 3
// attempts and fails as Missing, while one said not to think gets 1 and fails as Unknown, because
// it broke no promise.
TEST(CompatAttempts, CountsAndExhaustedTexts) {
    EXPECT_EQ(attempts_for(CheckId::TokenCounts, Capability::Unknown).allowed, 1);
    EXPECT_EQ(attempts_for(CheckId::Reasoning, Capability::Yes).allowed, 3);
    EXPECT_EQ(attempts_for(CheckId::Reasoning, Capability::Yes).failure_state, CheckState::Missing);
    EXPECT_EQ(attempts_for(CheckId::Reasoning, Capability::No).allowed, 1);
    EXPECT_EQ(attempts_for(CheckId::Reasoning, Capability::No).failure_state, CheckState::Unknown);
    EXPECT_EQ(attempts_for(CheckId::Speed, Capability::Unknown).failure_state, CheckState::Unknown);

    // No attempt is run here, so the 3 in the expected text comes from the number allowed, not
    // from attempts that were counted.
    Attempts three = attempts_for(CheckId::StreamedToolCalls, Capability::Unknown);
    three.last_failure = "streamed: nothing";
    EXPECT_EQ(attempts_exhausted(three),
              (CheckVerdict{CheckState::Missing, "streamed: nothing (tried 3 times)", false}));
    // With a single attempt allowed the last text stands alone, without the count.
    Attempts one = attempts_for(CheckId::TokenCounts, Capability::Unknown);
    one.last_failure = "no usage";
    EXPECT_EQ(attempts_exhausted(one), (CheckVerdict{CheckState::Missing, "no usage", false}));
}

// The five events are seen at 1 to 5 seconds. The first two are not output, so the clock reading
// is taken at the third, 3 seconds after sending.
TEST(CompatTimedCounter, CountsOutputAndStartsTheClockAtTheFirstOutput) {
    TimedCounter counter;
    const StreamEvent events[] = {StreamEvent::accepted(), StreamEvent::prompt_progress({5, 10, 0}),
                                  StreamEvent::content("héllo"), StreamEvent::content(""),
                                  StreamEvent::reasoning("ab")};
    Seconds at{0};
    for (const auto& e : events) {
        at += 1s;
        // Without an output cap, count never asks for the reply to be stopped.
        EXPECT_FALSE(counter.count(e, at));
    }
    // "héllo" is 5 characters although it takes 6 bytes in UTF-8, the empty piece adds nothing,
    // and the reasoning "ab" adds 2: 7 characters in 2 pieces. Reasoning counts as output but
    // stays out of the collected text.
    EXPECT_EQ(counter.characters, 7u);
    EXPECT_EQ(counter.pieces, 2u);
    EXPECT_EQ(counter.first_output, Seconds(3));
    EXPECT_EQ(counter.text, "héllo");
}

// The boundary is the average piece length. Two pieces of 8 are still 2 tokens, two of 9 are 18
// characters and 18 / 4 rounds down to 4, and a single piece of 40 gives 10.
TEST(CompatTimedCounter, EstimatesTokensFromPiecesUnlessTheyAreLong) {
    const struct {
        std::vector<std::string> pieces;
        std::uint64_t tokens;
    } cases[] = {
        {{}, 0},
        {{"abc", "def"}, 2},                              // 3 characters a piece: one token each
        {{std::string(8, 'a'), std::string(8, 'a')}, 2},  // 8 a piece still counts pieces
        {{std::string(9, 'a'), std::string(9, 'a')}, 4},  // above 8: characters / 4
        {{std::string(40, 'a')}, 10},
    };
    for (const auto& c : cases) {
        TimedCounter counter;
        // The time is the same for every piece because the estimate uses only characters and
        // pieces.
        for (const auto& p : c.pieces) counter.count(StreamEvent::content(p), Seconds(0));
        EXPECT_EQ(counter.estimated_tokens(), c.tokens) << c.pieces.size();
    }
    // The one piece is estimated at 40 / 4 = 10 tokens, which reaches the cap of 8 at once;
    // counted as a piece it would be 1 and the reply would run on.
    TimedCounter capped;
    capped.output_cap = 8;
    EXPECT_TRUE(capped.count(StreamEvent::content(std::string(40, 'x')), Seconds(0)));
}

json content_chunk(const std::string& text) {
    return json{{"choices", json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}};
}

// A stream of pieces with a pause between them, so a client that leaves early is seen doing so.
ScriptedAnswer slow_pieces(int count, std::size_t size) {
    ScriptedAnswer a;
    a.headers.emplace_back("Content-Type", "text/event-stream");
    a.framing = ScriptedAnswer::Framing::Chunked;
    for (int i = 0; i < count; ++i) {
        // The first piece goes out at once. The 300 ms before each later one give the client time
        // to close the connection before the server writes again.
        if (i > 0) a.body.push_back(BodyAction::sleep(300ms));
        // Each piece is an event of its own, filled with its own letter: a, b, c and so on, which
        // holds for the small counts used here.
        a.body.push_back(
            BodyAction::write("data: " + content_chunk(std::string(size, 'a' + i)).dump() + "\n\n"));
    }
    // The normal end of a stream, reached only by a client that stays to the last piece.
    a.body.push_back(BodyAction::write(
        "data: " +
        json{{"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}})}}
            .dump() +
        "\n\ndata: [DONE]\n\n"));
    return a;
}

// Each test gets its own server, context and token. The context has to outlive the runs made in
// send, because CheckRun keeps only a reference to it.
class TimedRequest : public ::testing::Test {
  protected:
    ScriptedServer server;
    const ProviderContext ctx{ProviderLimits{}, core::loopback_only_guard()};
    core::CancelToken cancel;

    // Builds a new run for every call but hands each the fixture's token, so cancelling that
    // member reaches a request under way.
    TimedResult send(std::optional<std::uint64_t> cap) {
        const Endpoint target{*core::parse_url(server.base_url() + "v1"), std::nullopt,
                              ProviderKind::OpenAiCompatible};
        // As after the run's earlier replies: the model is known to answer without a think block, so
        // its text is not held back.
        remember_think_start(*ctx.think_starts, target.base_url, "m", ThinkStart::Plain);
        CheckRun run(
            ctx, target, "m", cancel, [] { return false; }, [](CheckId) {});
        ChatRequest request =
            run.request({RequestMessage{"hi", {}, std::nullopt, MessageRole::User}}, false, false);
        // The coroutine works on references to run and request, both locals here; that holds
        // because block_on returns only when the result is there.
        return core::block_on<TimedResult>([&] { return send_timed_request(run, request, cap); });
    }
};

// The first piece of 40 characters is estimated at 10 tokens, above the cap of 8, so the reply
// ends there with 4 of the 5 pieces unread.
TEST_F(TimedRequest, OutputCapStopsTheReplyThroughItsOwnToken) {
    server.enqueue({"POST", "/v1/chat/completions", std::nullopt}, slow_pieces(5, 40));
    auto result = send(8);
    ASSERT_TRUE(std::holds_alternative<TimedReply>(result));
    const auto& timed = std::get<TimedReply>(result);
    // A reply cut by the cap is still a TimedReply with its counts and is marked cancelled; only
    // the run's own token turns it into an error.
    EXPECT_TRUE(timed.reply.cancelled);
    EXPECT_EQ(timed.characters, 40u);
    EXPECT_EQ(timed.pieces, 1u);
    EXPECT_TRUE(timed.first_output);
    EXPECT_GE(timed.elapsed, *timed.first_output);
    EXPECT_FALSE(cancel.is_cancelled());
    // The server notices the closed connection some time after the client has left, so its record
    // is read once it is idle.
    ASSERT_TRUE(server.wait_for_idle());
    EXPECT_TRUE(server.requests().at(0).client_closed_early);
}

// The three answers share a route and are served in the order queued. The first two fail inside a
// stream that had started and become texts; the status 500 stays a ProviderError with its number,
// which classify_provider_error needs to judge it.
TEST_F(TimedRequest, FailuresBecomeTextsOrStayErrors) {
    const RouteKey route{"POST", "/v1/chat/completions", std::nullopt};
    server.enqueue(
        route, tavlen::testing::openai_stream_answer({json{
                   {"choices",
                    json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "error"}}})}}}));
    server.enqueue(route,
                   tavlen::testing::openai_stream_answer({json{{"error", {{"message", "model crashed"}}}}}));
    server.enqueue(route, ScriptedAnswer::text(500, "down"));

    auto gave_up = send(std::nullopt);
    ASSERT_TRUE(std::holds_alternative<TimedFailure>(gave_up));
    EXPECT_EQ(std::get<TimedFailure>(gave_up).text, "the server gave up on the reply");
    auto reported = send(std::nullopt);
    ASSERT_TRUE(std::holds_alternative<TimedFailure>(reported));
    EXPECT_EQ(std::get<TimedFailure>(reported).text, "the server reported an error: model crashed");
    auto status = send(std::nullopt);
    ASSERT_TRUE(std::holds_alternative<ProviderError>(status));
    EXPECT_EQ(std::get<ProviderError>(status).status, 500);
}

TEST_F(TimedRequest, TheRunsTokenMakesItCancelled) {
    ScriptedAnswer stalled = slow_pieces(1, 10);
    // The body is the piece followed by the closing event. The stall goes between them, so the
    // client has output in hand and then waits for an end that does not come.
    stalled.body.insert(stalled.body.begin() + 1, BodyAction::stall());
    server.enqueue({"POST", "/v1/chat/completions", std::nullopt}, stalled);
    // Cancelling waits for the request to arrive, then 100 ms more for the piece to be read, so
    // the token fires during the reply and not before sending.
    std::thread canceller([&] {
        server.wait_for_requests(1);
        std::this_thread::sleep_for(100ms);
        cancel.cancel();
    });
    auto result = send(std::nullopt);
    // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
    // joinable thread ends the program.
    canceller.join();
    ASSERT_TRUE(std::holds_alternative<ProviderError>(result));
    EXPECT_EQ(std::get<ProviderError>(result).kind, ProviderError::Kind::Cancelled);
}

}  // namespace
}  // namespace tavlen::providers
