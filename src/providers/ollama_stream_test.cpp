/*
 * Checks parse_ollama_line by its result, the events it sends and what it leaves in the stream
 * state. The table tests build a new RecordedReply for each row, so no row sees what another left
 * behind. Tests of behaviour across lines feed several lines to one RecordedReply instead. The two
 * tests at the end replay replies kept in fixture files.
 */
#include "providers/ollama_stream.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "providers/stream_test_support.hpp"

namespace tavlen::providers {
namespace {

using namespace testing;
TEST(OllamaLine, TheDoneLineGivesCountsSpeedsAndFinish) {
    struct Case {
        std::string line;
        // An empty optional here is a demand of its own: the field must be unset after the call,
        // although the loop fills it beforehand.
        std::optional<UsageCounts> usage;
        std::optional<SpeedReadings> timings;
        std::optional<std::string> finish;
    };
    // In the first row 20 tokens in half a second give 40 per second, and 10 in two seconds give
    // 5. A count of zero stays in the usage but yields no speed, and so does a duration of zero or
    // a missing one. The last row puts the largest 32-bit count over a single nanosecond, which
    // still fits a float.
    const std::vector<Case> cases = {
        {R"({"done":true,"done_reason":"stop","prompt_eval_count":20,"prompt_eval_duration":500000000,"eval_count":10,"eval_duration":2000000000})",
         UsageCounts{20u, 10u}, SpeedReadings{40.0f, 5.0f}, "stop"},
        {R"({"done":true,"done_reason":"stop","prompt_eval_count":20,"prompt_eval_duration":500000000,"eval_count":0,"eval_duration":2000000000})",
         UsageCounts{20u, 0u}, SpeedReadings{40.0f, std::nullopt}, "stop"},
        {R"({"done":true,"done_reason":"length","eval_count":7,"eval_duration":0})", UsageCounts{std::nullopt, 7u},
         SpeedReadings{}, "length"},
        {R"({"done":true,"done_reason":"stop"})", std::nullopt, std::nullopt, "stop"},
        {R"({"done":true,"prompt_eval_count":3})", UsageCounts{3u, std::nullopt}, SpeedReadings{}, std::nullopt},
        {R"({"done":true,"eval_count":4294967295,"eval_duration":1})", UsageCounts{std::nullopt, 4294967295u},
         SpeedReadings{std::nullopt, 4294967295e9f}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        RecordedReply reply;
        // What an earlier line or an earlier try left is replaced.
        reply.state.usage = UsageCounts{1u, 1u};
        reply.state.timings = SpeedReadings{1.0f, 1.0f};
        reply.state.finish_reason = "earlier";
        const Outcome got = parse_ollama_line(c.line, reply.state);
        // A failed ASSERT leaves the whole test, so later rows do not run; the trace above tells
        // which line it was.
        ASSERT_EQ(got, Outcome(LineOutcome::Done)) << described(got);
        EXPECT_EQ(reply.state.usage, c.usage);
        EXPECT_EQ(reply.state.timings, c.timings);
        EXPECT_EQ(reply.state.finish_reason, c.finish);
        EXPECT_TRUE(reply.events.empty());
    }
}

TEST(OllamaLine, MessagesAndTheirOutcome) {
    struct Case {
        std::string line;
        LineOutcome outcome;
        std::vector<StreamEvent> events;
        std::vector<ToolCall> calls;
    };
    // Several rows pin down less obvious rules. The no-break space is not JSON white space, so it
    // has to be trimmed before parsing. Reasoning goes out before content even where the JSON has
    // them the other way round. An empty function name is kept, since only its type is checked. In
    // the row with six list elements the first five are skipped and use up no number, so "g"
    // becomes "call_0".
    const std::vector<Case> cases = {
        {"   \t", LineOutcome::Nothing, {}, {}},
        {"", LineOutcome::Nothing, {}, {}},
        {R"({"done":false})", LineOutcome::Nothing, {}, {}},
        {R"({"message":{"role":"assistant","content":"","thinking":""},"done":false})", LineOutcome::Nothing, {}, {}},
        {R"({"message":{"role":"assistant"}})", LineOutcome::Nothing, {}, {}},
        {"\u00a0" R"({"message":{"content":"hi"}})" " \r", LineOutcome::Output, {C("hi")}, {}},
        {R"({"message":{"content":"answer","thinking":"why"}})", LineOutcome::Output, {R("why"), C("answer")}, {}},
        {R"({"message":{"content":"x"},"done":true,"done_reason":"stop"})", LineOutcome::Done, {C("x")}, {}},
        {R"({"message":{"tool_calls":[{"function":{"name":"f","arguments":{"b": 1, "a": "s"}}}]}})", LineOutcome::Output,
         {Call()}, {{"call_0", "f", R"({"b":1,"a":"s"})"}}},
        {R"({"message":{"tool_calls":[{"function":{"name":"f","arguments":"{not json"}}]}})", LineOutcome::Output,
         {Call()}, {{"call_0", "f", "{not json"}}},
        {R"({"message":{"tool_calls":[{"function":{"name":"f","arguments":""}},{"function":{"name":"","arguments":null}}]}})",
         LineOutcome::Output, {Call(), Call()}, {{"call_0", "f", ""}, {"call_1", "", "{}"}}},
        {R"({"message":{"tool_calls":[{"function":{"name":"f"}}]}})", LineOutcome::Output, {Call()},
         {{"call_0", "f", "{}"}}},
        {R"({"message":{"tool_calls":[{"id":"x"},{"function":{}},{"function":{"name":5}},{"function":"f"},7,{"function":{"name":"g"}}]}})",
         LineOutcome::Output, {Call()}, {{"call_0", "g", "{}"}}},
        {R"({"message":{"tool_calls":[{"function":{"arguments":{}}}]}})", LineOutcome::Nothing, {}, {}},
        {R"({"model":"m","created_at":"t","message":{"role":"assistant","content":"a","images":null,"extra":{"x":[1]}},"done":false,"total_duration":5})",
         LineOutcome::Output, {C("a")}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        RecordedReply reply;
        const Outcome got = parse_ollama_line(c.line, reply.state);
        // Has to hold before the outcome is read through *got below, because an error result has
        // no value.
        ASSERT_TRUE(got) << described(got);
        EXPECT_EQ(*got, c.outcome);
        EXPECT_EQ(reply.events, c.events);
        EXPECT_EQ(reply.state.tool_calls, c.calls);
    }
}

TEST(OllamaLine, ToolCallIdsCountAcrossTheReply) {
    RecordedReply reply;
    ASSERT_TRUE(parse_ollama_line(R"({"message":{"tool_calls":[{"function":{"name":"a"}}]}})", reply.state));
    // The element with the numeric name is dropped without taking an id, so "b" gets "call_1".
    // Numbering by position in this line would give the same id, but restarting at the first kept
    // call would give "call_0".
    ASSERT_TRUE(parse_ollama_line(R"({"message":{"tool_calls":[{"function":{"name":5}},{"function":{"name":"b","arguments":{}}}]}})",
                                  reply.state));
    EXPECT_EQ(reply.state.tool_calls, (std::vector<ToolCall>{{"call_0", "a", "{}"}, {"call_1", "b", "{}"}}));
}

TEST(OllamaLine, HeldTextGoesOutBeforeTheToolCalls) {
    RecordedReply reply(ThinkStart::Unknown);
    ASSERT_TRUE(parse_ollama_line(R"({"message":{"content":"Let me look"}})", reply.state));
    ASSERT_TRUE(parse_ollama_line(R"({"message":{"tool_calls":[{"function":{"name":"read"}}]}})", reply.state));
    // No further content follows the first line, so its text can come before the call event only
    // if the tool call line itself pushes it out.
    EXPECT_EQ(reply.events, (std::vector{StreamEvent::deciding(), C("Let me look"), Call()}));
}

TEST(OllamaLine, ErrorsAndInvalidLines) {
    struct Case {
        std::string line;
        std::string error;  // a bad chunk when empty
    };
    // The first three rows are errors sent by the server, and the third shows that the error wins
    // over content in the same line. The rest must fail as bad chunks: wrong types, null where a
    // field may only be missing, a second object or stray text after the first, and a repeated
    // key. 4294967296 is one more than a 32-bit count can hold, and 1.0 is not accepted as an
    // integer.
    const std::vector<Case> cases = {
        {R"({"error":"boom"})", "the server reported an error: boom"},
        {R"({"error":""})", "the server reported an error: "},
        {R"({"message":{"content":"a"},"error":"late"})", "the server reported an error: late"},
        {R"({"error":{"message":"boom"}})", ""},
        {R"({"done":null})", ""},
        {R"({"message":{"content":null}})", ""},
        {R"({"message":{"tool_calls":null}})", ""},
        {R"({"message":{"content":"a"}} {"message":{"content":"b"}})", ""},
        {R"({"message":{"content":"a"}}x)", ""},
        {R"({"done":true,"done":false})", ""},
        {R"({"done":true,"eval_count":4294967296})", ""},
        {R"({"done":true,"eval_duration":-1})", ""},
        {R"({"done":true,"eval_count":1.0})", ""},
        {"data: {}", ""},
        {"[]", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        RecordedReply reply;
        const std::string got = described(parse_ollama_line(c.line, reply.state));
        // Only the beginning is compared for bad chunks, which leaves the rest of the message free
        // to change. Server errors must match in full, so an empty error text still shows its
        // prefix.
        if (c.error.empty())
            EXPECT_TRUE(got.starts_with(kBadChunk)) << got;
        else
            EXPECT_EQ(got, c.error);
        // Holds even for the rows whose message has content, because the line is read and checked
        // as a whole before anything is delivered.
        EXPECT_TRUE(reply.events.empty());
    }
}

TEST(OllamaLine, AFailingLineLeavesWhatEarlierLinesBuilt) {
    RecordedReply reply;
    ASSERT_TRUE(parse_ollama_line(R"({"message":{"content":"a","tool_calls":[{"function":{"name":"f"}}]}})", reply.state));
    // The error is returned without undoing anything: the content, the event and the call of the
    // line before stay for the caller.
    EXPECT_FALSE(parse_ollama_line(R"({"error":"gone"})", reply.state));
    EXPECT_EQ(reply.events, (std::vector{C("a"), Call()}));
    EXPECT_EQ(reply.state.tool_calls.size(), 1u);
}

TEST(OllamaRecorded, ThinkingStreamCutAtTheTokenLimit) {
    RecordedReply reply(ThinkStart::Unknown);
    std::vector<LineOutcome> outcomes;
    // All lines go through one state, as in a live reply; the order of the outcomes is compared
    // after the loop.
    for (const std::string& line : lines_of(read_fixture("ollama-chat-stream-thinking-length.ndjson"))) {
        const Outcome got = parse_ollama_line(line, reply.state);
        ASSERT_TRUE(got) << described(got);
        outcomes.push_back(*got);
    }
    EXPECT_EQ(outcomes, (std::vector{LineOutcome::Output, LineOutcome::Output, LineOutcome::Done}));
    EXPECT_EQ(reply.events, (std::vector{R("Okay"), R(",")}));
    EXPECT_EQ(reply.state.finish_reason, "length");
    EXPECT_EQ(reply.state.usage, (UsageCounts{15u, 20u}));
    // The expected speeds are worked out in double and narrowed to float last, as the parser does,
    // because they are compared for equality. They are about 443.1 and 71.6 tokens per second.
    EXPECT_EQ(reply.state.timings,
              (SpeedReadings{static_cast<float>(15 * 1e9 / 33848612), static_cast<float>(20 * 1e9 / 279354534)}));
    // The splitter began with an unknown start and must have settled by the end of the reply.
    EXPECT_EQ(reply.state.splitter.learned(), ThinkStart::Plain);
}

TEST(OllamaRecorded, FiveWholeToolCallsInOneLine) {
    RecordedReply reply;
    const Outcome got = parse_ollama_line(read_fixture("ollama-chat-tool-calls-multi.json"), reply.state);
    // The line brings output and the end of the reply together, and Done takes precedence over
    // Output.
    ASSERT_EQ(got, Outcome(LineOutcome::Done)) << described(got);
    // Argument values keep their JSON types: the age given as the string "36" is not turned into a
    // number.
    EXPECT_EQ(reply.state.tool_calls, (std::vector<ToolCall>{
                                          {"call_0", "MyPlugin-GetCurrentWeather", R"({"location":"Boston, MA"})"},
                                          {"call_1", "MyPlugin-FunctionWithException", R"({"argument":"value"})"},
                                          {"call_2", "MyPlugin-NonExistentFunction", R"({"argument":"value"})"},
                                          {"call_3", "MyPlugin-InvalidArguments", "{}"},
                                          {"call_4", "MyPlugin-IntArguments", R"({"age":"36"})"},
                                      }));
    // Each call sends an event of its own, even when all arrive in one line.
    EXPECT_EQ(reply.events, std::vector<StreamEvent>(5, Call()));
    EXPECT_EQ(reply.state.usage, (UsageCounts{152u, 22u}));
    EXPECT_EQ(reply.state.finish_reason, "stop");
}

}  // namespace
}  // namespace tavlen::providers
