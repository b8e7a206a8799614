/*
 * Checks how single lines of a chat completion event stream become stream events and accumulated
 * reply state. The tests feed lines to parse_sse_line through a RecordedReply, which holds the
 * StreamState and the events delivered so far, and then compare outcome, events and state. State
 * carries over from line to line within one reply, so the order of lines matters there, while each
 * table row starts from a fresh reply. The size limit on arguments is tested by calling
 * merge_tool_fragment directly. The recorded tests play whole response bodies through Replay,
 * which stops at the first error or at the end marker.
 */
#include "providers/sse_stream.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "providers/stream_test_support.hpp"

namespace tavlen::providers {
namespace {

using namespace testing;
// Wraps JSON fragments in a complete data line with one choice. Several fragments separated by
// commas end up in the same chunk. The text is pasted in unescaped, so a case has to supply valid
// JSON itself.
std::string tool_line(std::string_view fragments) {
    return "data: {\"choices\":[{\"delta\":{\"tool_calls\":[" + std::string(fragments) + "]}}]}";
}

// The prefix and the end marker are both case-sensitive: "DATA:" is passed over, and "[done]" is
// read as a chunk and fails. White space around the marker is trimmed, including the non-ASCII
// U+00A0 and U+2003. A line without the prefix is still tried as JSON but is ignored when it does
// not read as a chunk, so "{bad" gives Nothing while "data: {bad" is an error.
TEST(SseLine, PrefixesCommentsAndTheEndOfTheStream) {
    struct Case {
        std::string line;
        std::optional<LineOutcome> outcome;  // none: fails with bad stream chunk
        std::vector<StreamEvent> events;
    };
    const std::string chunk = R"({"choices":[{"delta":{"content":"hi"}}]})";
    const std::vector<Case> cases = {
        {"data:[DONE]", LineOutcome::Done, {}},
        {"data: [DONE]", LineOutcome::Done, {}},
        {"data:  [DONE]  ", LineOutcome::Done, {}},
        {"data:\u00a0[DONE]\u2003", LineOutcome::Done, {}},
        {"data: [done]", std::nullopt, {}},
        {"data:", LineOutcome::Nothing, {}},
        {"data:   ", LineOutcome::Nothing, {}},
        {"DATA: " + chunk, LineOutcome::Nothing, {}},
        {": ping", LineOutcome::Nothing, {}},
        {"event: x", LineOutcome::Nothing, {}},
        {"id: 1", LineOutcome::Nothing, {}},
        {"retry: 5", LineOutcome::Nothing, {}},
        {"", LineOutcome::Nothing, {}},
        {"data: " + chunk, LineOutcome::Output, {C("hi")}},
        {"data:" + chunk, LineOutcome::Output, {C("hi")}},
        {"  " + chunk, LineOutcome::Output, {C("hi")}},
        {"{bad", LineOutcome::Nothing, {}},
        {R"({"choices":null})", LineOutcome::Nothing, {}},
        {"data: {bad", std::nullopt, {}},
        {"data: [1]", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        RecordedReply reply;
        const Outcome got = parse_sse_line(c.line, reply.state);
        // The assertion leaves the whole test, because the next line dereferences the result and
        // needs a value there.
        if (c.outcome) {
            ASSERT_TRUE(got) << described(got);
            EXPECT_EQ(*got, *c.outcome);
        } else {
            EXPECT_TRUE(described(got).starts_with(kBadChunk)) << described(got);
        }
        EXPECT_EQ(reply.events, c.events);
        // None of these chunks names a finish reason, so the end marker alone sets one, and it
        // fills in "stop".
        EXPECT_EQ(reply.state.finish_reason,
                  c.outcome == LineOutcome::Done ? std::optional<std::string>("stop") : std::nullopt);
    }
}

// The "stop" that the end marker supplies is only a default: a reason from an earlier chunk, here
// "length", must survive it, or a truncated reply would look complete.
TEST(SseLine, DoneKeepsAFinishReasonThatCame) {
    RecordedReply reply;
    ASSERT_EQ(parse_sse_line(R"(data: {"choices":[{"delta":{},"finish_reason":"length"}]})", reply.state),
              Outcome(LineOutcome::Output));
    ASSERT_EQ(parse_sse_line("data: [DONE]", reply.state), Outcome(LineOutcome::Done));
    EXPECT_EQ(reply.state.finish_reason, "length");
}

TEST(SseLine, BadChunkCarriesTheReadersDescription) {
    RecordedReply reply;
    // Columns count from the start of the JSON, not of the line. The second key occupies columns
    // 15 to 23, and the error is placed at its closing quote.
    EXPECT_EQ(described(parse_sse_line(R"(data: {"choices":[],"choices":[]})", reply.state)),
              kBadChunk + "duplicate field `choices` at line 1 column 23");
    // The number 1.5 occupies columns 27 to 29 of the JSON, so the error is placed at its last
    // digit.
    EXPECT_EQ(described(parse_sse_line(R"(data: {"usage":{"prompt_tokens":1.5}})", reply.state)),
              kBadChunk + "invalid type: floating point `1.5`, expected u32 at line 1 column 29");
}

TEST(SseLine, ToolFragmentsMergeIntoCalls) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<ToolCall> calls;
        // One event is expected per fragment, not per call or per line: joining two fragments into
        // one call gives 2, and an index that creates three calls at once gives 1.
        std::size_t tool_call_events;
    };
    // The longest name that is accepted; ToolCallLimits shows that 257 bytes fail.
    const std::string long_name(256, 'n');
    // A call that never receives an id is named after its position, as in "call_1". Without an
    // index, a name opens a new call and bare arguments go to the latest one. Under an index
    // already in use, a different id opens a new call, and so does a second name once the
    // arguments are complete. An id also finds its call again: in the case with x and y, the last
    // fragment says index 0 and id x, so its "1" joins the first call, not the newer y.
    const std::vector<Case> cases = {
        {"fragments of one index join",
         {tool_line(R"({"index":0,"id":"a","function":{"name":"f","arguments":"ab"}})"),
          tool_line(R"({"index":0,"function":{"arguments":"cd"}})")},
         {{"a", "f", "abcd"}},
         2},
        {"fragments without index follow the names",
         {tool_line(R"({"function":{"name":"f"}})"), tool_line(R"({"function":{"arguments":"x"}})"),
          tool_line(R"({"function":{"name":"g"}})"), tool_line(R"({"function":{"arguments":"y"}})")},
         {{"call_0", "f", "x"}, {"call_1", "g", "y"}},
         4},
        {"an index that skips positions fills them",
         {tool_line(R"({"index":2,"function":{"name":"h","arguments":"{}"}})")},
         {{"call_0", "", ""}, {"call_1", "", ""}, {"call_2", "h", "{}"}},
         1},
        {"arguments given as JSON stand for their compact text",
         {tool_line(R"({"index":0,"function":{"name":"f","arguments":{"b": 1, "a": [true, null]}}})")},
         {{"call_0", "f", R"({"b":1,"a":[true,null]})"}},
         1},
        {"two complete calls under one index are two calls",
         {tool_line(R"({"index":0,"function":{"name":"f","arguments":"1"}})"),
          tool_line(R"({"index":0,"function":{"name":"g","arguments":"2"}})")},
         {{"call_0", "f", "1"}, {"call_1", "g", "2"}},
         2},
        {"a whole name repeated with its id is not doubled",
         {tool_line(R"({"index":0,"id":"x","function":{"name":"read","arguments":"{\"a\""}})"),
          tool_line(R"({"index":0,"id":"x","function":{"name":"read","arguments":":1}"}})")},
         {{"x", "read", R"({"a":1})"}},
         2},
        {"a new id under a used index starts a new call",
         {tool_line(R"({"index":0,"id":"x","function":{"name":"f"}})"),
          tool_line(R"({"index":0,"id":"y","function":{"name":"g"}})"),
          tool_line(R"({"index":0,"id":"x","function":{"arguments":"1"}})")},
         {{"x", "f", "1"}, {"y", "g", ""}},
         3},
        {"several fragments in one chunk", {tool_line(R"({"index":0,"function":{"name":"f"}},{"index":1,"function":{"name":"g"}})")},
         {{"call_0", "f", ""}, {"call_1", "g", ""}},
         2},
        {"a name of 256 bytes passes", {tool_line(R"({"function":{"name":")" + long_name + "\"}}")},
         {{"call_0", long_name, ""}},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedReply reply;
        for (const std::string& line : c.lines) {
            const Outcome got = parse_sse_line(line, reply.state);
            ASSERT_EQ(got, Outcome(LineOutcome::Output)) << described(got);
        }
        EXPECT_EQ(reply.state.tool_calls, c.calls);
        // Comparing the whole list also proves that fragments send no other kind of event.
        EXPECT_EQ(reply.events, std::vector<StreamEvent>(c.tool_call_events, Call()));
    }
}

TEST(SseLine, ToolCallLimits) {
    RecordedReply reply;
    // Each fragment has a name and no index, so each opens a call, filling positions 0 to 63. The
    // next one would take position 64 and is refused, leaving the stored calls and the delivered
    // events at 64.
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(parse_sse_line(tool_line(R"({"function":{"name":"f)" + std::to_string(i) + "\"}}"), reply.state));
    EXPECT_EQ(described(parse_sse_line(tool_line(R"({"function":{"name":"late"}})"), reply.state)),
              "unexpected response from the server: tool call index 64 is out of range");
    EXPECT_EQ(reply.state.tool_calls.size(), 64u);
    EXPECT_EQ(reply.events.size(), 64u);

    RecordedReply named;
    EXPECT_EQ(described(parse_sse_line(tool_line(R"({"function":{"name":")" + std::string(257, 'n') + "\"}}"),
                                       named.state)),
              "unexpected response from the server: a tool call is too long");

    // Straight to the merge: a 32 MiB line would only cost the sanitizers time.
    RecordedReply sized;
    const std::size_t limit = 32 * 1024 * 1024;
    // The braces follow the field order of ToolFragment: index, id, name, arguments. The first
    // piece stops one byte short, "b" brings the total to exactly 33554432 bytes, which is still
    // accepted, and "c" goes over. The limit therefore applies to the joined text, not to a single
    // piece.
    ASSERT_TRUE(merge_tool_fragment({0, {}, "f", std::string(limit - 1, 'a')}, sized.state));
    ASSERT_TRUE(merge_tool_fragment({0, {}, {}, "b"}, sized.state));
    EXPECT_EQ(sized.state.tool_calls.at(0).arguments.size(), limit);
    const auto over = merge_tool_fragment({0, {}, {}, "c"}, sized.state);
    ASSERT_FALSE(over);
    EXPECT_EQ(describe_provider_error(over.error()), "unexpected response from the server: a tool call is too long");
}

// A chunk is not merged as a unit. The first fragment is stored and its event delivered before the
// second fails on index 64, and the third, though valid, is never merged. Nothing is rolled back,
// so a caller may already have seen events from a chunk that ends in an error.
TEST(SseLine, FragmentsBeforeAFailingOneInTheSameChunkStay) {
    RecordedReply reply;
    const Outcome got = parse_sse_line(
        tool_line(R"({"index":0,"function":{"name":"f"}},{"index":64,"function":{"name":"g"}},{"index":1,"function":{"name":"h"}})"),
        reply.state);
    EXPECT_EQ(described(got), "unexpected response from the server: tool call index 64 is out of range");
    EXPECT_EQ(reply.state.tool_calls, (std::vector<ToolCall>{{"call_0", "f", ""}}));
    EXPECT_EQ(reply.events, std::vector{Call()});
}

TEST(SseLine, OutcomeAndEventsOfAChunk) {
    struct Case {
        std::string chunk;
        // What the splitter is told about the start of the reply. With Plain, content passes
        // through at once; with Unknown, it is held and a deciding event is sent instead.
        ThinkStart known;
        LineOutcome outcome;
        std::vector<StreamEvent> events;
    };
    // Output does not mean that an event was sent: usage or a finish reason counts without one,
    // while prompt progress sends an event and still gives Nothing. Progress is expected as
    // processed, total, cache, with a missing cache read as 0. The message is used only when the
    // delta has no fields: nulls count as absent, but an empty content string is a field and
    // blocks it. When both reasoning fields are present, reasoning_content wins, and reasoning is
    // delivered before content.
    const std::vector<Case> cases = {
        {R"({"prompt_progress":{"total":100,"processed":40,"cache":10}})", ThinkStart::Plain, LineOutcome::Nothing,
         {StreamEvent::prompt_progress({40, 100, 10})}},
        {R"({"prompt_progress":{"processed":40,"total":100}})", ThinkStart::Plain, LineOutcome::Nothing,
         {StreamEvent::prompt_progress({40, 100, 0})}},
        {R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})", ThinkStart::Plain, LineOutcome::Output, {}},
        {R"({"choices":[]})", ThinkStart::Plain, LineOutcome::Nothing, {}},
        {R"({"timings":{"predicted_per_second":3}})", ThinkStart::Plain, LineOutcome::Nothing, {}},
        {R"({"choices":[{"delta":{"content":""}}]})", ThinkStart::Plain, LineOutcome::Nothing, {}},
        {R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", ThinkStart::Plain, LineOutcome::Output, {}},
        {R"({"choices":[{"delta":{"role":"assistant"},"message":{"content":"hi"}}]})", ThinkStart::Plain,
         LineOutcome::Output, {C("hi")}},
        {R"({"choices":[{"delta":{"content":""},"message":{"content":"hi"}}]})", ThinkStart::Plain,
         LineOutcome::Nothing, {}},
        {R"({"choices":[{"delta":{"content":null,"reasoning":null},"message":{"content":"hi"}}]})", ThinkStart::Plain,
         LineOutcome::Output, {C("hi")}},
        {R"({"choices":[{"delta":{"reasoning_content":"a","reasoning":"b"}}]})", ThinkStart::Plain,
         LineOutcome::Output, {R("a")}},
        {R"({"choices":[{"delta":{"content":"c","reasoning":"r"}}]})", ThinkStart::Plain, LineOutcome::Output,
         {R("r"), C("c")}},
        {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"},"finish_reason":"stop"}]})",
         ThinkStart::Plain, LineOutcome::Output, {C("a"), C("b")}},
        // Output although the think splitter holds the text back.
        {R"({"choices":[{"delta":{"content":"Hello"}}]})", ThinkStart::Unknown, LineOutcome::Output,
         {StreamEvent::deciding()}},
        {R"({"id":"x","choices":[{"index":0,"delta":{"content":"a","extra":{"deep":[1]}},"logprobs":null}],"usage":null})",
         ThinkStart::Plain, LineOutcome::Output, {C("a")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk);
        RecordedReply reply(c.known);
        const Outcome got = parse_sse_line("data: " + c.chunk, reply.state);
        ASSERT_TRUE(got) << described(got);
        EXPECT_EQ(*got, c.outcome);
        EXPECT_EQ(reply.events, c.events);
    }
}

TEST(SseLine, ErrorsAndInvalidChunks) {
    struct Case {
        std::string chunk;
        std::string error;  // a bad chunk when empty
    };
    // The error text is the string itself, else the message inside the object, else the compact
    // JSON of the whole value, as for the null message. An error takes precedence over choices in
    // the same chunk. Among the invalid chunks, 4294967296 is one more than 32 bits can hold, and
    // the nulls sit in fields that have no absent form.
    const std::vector<Case> cases = {
        {R"({"error":"x"})", "the server reported an error: x"},
        {R"({"error":{"message":"m","code":1}})", "the server reported an error: m"},
        {R"({"error":{"code":1,"type":"t","message":null}})", R"(the server reported an error: {"code":1,"type":"t","message":null})"},
        {R"({"error":7,"choices":[{"delta":{"content":"a"}}]})", "the server reported an error: 7"},
        {R"({"object":"error"})", "the server reported an error: no details"},
        {R"({"object":"error","message":"boom"})", "the server reported an error: boom"},
        {R"({"choices":[],"choices":[]})", ""},
        {R"({"choices":null})", ""},
        {R"({"choices":[{"delta":null}]})", ""},
        {R"({"prompt_progress":{"processed":1}})", ""},
        {R"({"prompt_progress":{"total":null,"processed":1}})", ""},
        {R"({"prompt_progress":{"total":2,"processed":1,"cache":null}})", ""},
        {R"({"usage":{"prompt_tokens":1.5}})", ""},
        {R"({"usage":{"prompt_tokens":-1}})", ""},
        {R"({"usage":{"completion_tokens":4294967296}})", ""},
        {R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})", ""},
        {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", ""},
        {R"({"object":1})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk);
        RecordedReply reply;
        const std::string got = described(parse_sse_line("data: " + c.chunk, reply.state));
        // An empty expectation checks only the prefix; the exact wording is covered by
        // BadChunkCarriesTheReadersDescription.
        if (c.error.empty())
            EXPECT_TRUE(got.starts_with(kBadChunk)) << got;
        else
            EXPECT_EQ(got, c.error);
        // This matters most for the row that has both an error and content: its "a" must not reach
        // the caller.
        EXPECT_TRUE(reply.events.empty());
    }
}

TEST(SseLine, UsageAndTimingsReplaceWhatCameBefore) {
    RecordedReply reply;
    ASSERT_TRUE(parse_sse_line(R"(data: {"usage":{"prompt_tokens":4294967295,"completion_tokens":0}})", reply.state));
    EXPECT_EQ(reply.state.usage, (UsageCounts{4294967295u, 0u}));
    // The new counts replace the old ones as a whole, so the prompt count becomes absent instead
    // of keeping 4294967295.
    ASSERT_TRUE(parse_sse_line(R"(data: {"usage":{"completion_tokens":2}})", reply.state));
    EXPECT_EQ(reply.state.usage, (UsageCounts{std::nullopt, 2u}));

    // A speed of 0 is treated as no reading, while 12.5 is kept.
    ASSERT_TRUE(parse_sse_line(R"(data: {"timings":{"prompt_per_second":0,"predicted_per_second":12.5}})", reply.state));
    EXPECT_EQ(reply.state.timings, (SpeedReadings{std::nullopt, 12.5f}));
    // Finite as a double, infinite as a float: left absent.
    ASSERT_TRUE(parse_sse_line(R"(data: {"timings":{"prompt_per_second":1e300,"predicted_per_second":-3}})", reply.state));
    // Both readings are absent, yet the timings themselves are present: the stored optional holds
    // an empty value, which differs from never having received any.
    EXPECT_EQ(reply.state.timings, (SpeedReadings{}));
    ASSERT_TRUE(parse_sse_line(R"(data: {"choices":[]})", reply.state));
    EXPECT_EQ(reply.state.timings, (SpeedReadings{})) << "a chunk without timings leaves them";
}

// Recorded replies, one line at a time.
struct Replay {
    RecordedReply reply;
    // Outcome of the last line that was parsed without an error; empty if there was none.
    std::optional<LineOutcome> last;
    std::size_t output_lines = 0;

    // A fatal assertion cannot be used in a constructor, so a failure is recorded with EXPECT and
    // the explicit return ends the replay.
    explicit Replay(std::string_view body, ThinkStart known = ThinkStart::Plain) : reply(known) {
        for (const std::string& line : lines_of(body)) {
            const Outcome got = parse_sse_line(line, reply.state);
            EXPECT_TRUE(got) << line << ": " << described(got);
            if (!got) return;
            last = *got;
            if (*got == LineOutcome::Output) ++output_lines;
            // Lines after the end marker are not parsed, just as read_body stops there.
            if (*got == LineOutcome::Done) return;
        }
    }

    // Joins the text of one kind of event, so that a test does not depend on how the text was cut
    // into pieces.
    std::string text_of(StreamEvent::Kind kind) const {
        std::string text;
        for (const StreamEvent& e : reply.events)
            if (e.kind == kind) text += e.text;
        return text;
    }
};

TEST(SseRecorded, OpenAiToolCallWithUsage) {
    Replay replay(read_fixture("openai-stream-tool-call-usage.sse"));
    EXPECT_EQ(replay.last, LineOutcome::Done);
    EXPECT_EQ(replay.reply.state.tool_calls,
              (std::vector<ToolCall>{{"call_ZR5UUuTt3pf61kjwAJIYdVMj", "get_capital", R"({"country":"UK"})"}}));
    // Six fragments were merged into the single call above, and no content event came between
    // them.
    EXPECT_EQ(replay.reply.events, std::vector<StreamEvent>(6, Call()));
    EXPECT_EQ(replay.reply.state.finish_reason, "tool_calls");
    EXPECT_EQ(replay.reply.state.usage, (UsageCounts{53u, 15u}));
    EXPECT_EQ(replay.reply.state.timings, std::nullopt);
}

TEST(SseRecorded, OpenAiReplyCutAtTheTokenLimit) {
    Replay replay(read_fixture("openai-stream-length-usage.sse"), ThinkStart::Unknown);
    EXPECT_EQ(replay.last, LineOutcome::Done);
    // Held while the splitter decides; the caller's finish releases it.
    for (const StreamEvent& e : replay.reply.state.splitter.finish_think_split(false)) replay.reply.events.push_back(e);
    // The splitter was finished with false, the value stream_chat also passes for a reply that
    // ended with "length".
    EXPECT_EQ(replay.text_of(StreamEvent::Kind::Content), "Paris, the capital of");
    EXPECT_EQ(replay.reply.state.finish_reason, "length");
    EXPECT_EQ(replay.reply.state.usage, (UsageCounts{16u, 5u}));
    // Lines count as output even while the splitter holds their text, so this number cannot be
    // derived from the events.
    EXPECT_EQ(replay.output_lines, 7u);
}

TEST(SseRecorded, VllmToolCallWithoutArgumentsKeyAtFirst) {
    Replay replay(read_fixture("vllm-stream-tool-call.sse"));
    EXPECT_EQ(replay.last, LineOutcome::Done);
    // The space after the colon stays because arguments sent as a string are joined verbatim; only
    // arguments sent as a JSON value are made compact.
    EXPECT_EQ(replay.reply.state.tool_calls,
              (std::vector<ToolCall>{{"chatcmpl-tool-ca99dda515524c6abe47d1ea22813507", "run_command", R"({"command": "ls"})"}}));
    EXPECT_EQ(replay.reply.state.finish_reason, "tool_calls");
    EXPECT_EQ(replay.text_of(StreamEvent::Kind::Content), "");
}

TEST(SseRecorded, LlamaCppReasoningWithTimingsOnEveryChunk) {
    std::string body = read_fixture("llamacpp-stream-reasoning-timings-excerpt.sse");
    // The excerpt needs an ending, so a finish reason and the end marker are added. The added
    // chunk has no timings and so leaves the last recorded ones in place for the check below.
    body += "data: {\"choices\":[{\"finish_reason\":\"stop\",\"index\":0,\"delta\":{}}]}\n\ndata: [DONE]\n\n";
    Replay replay(body, ThinkStart::Unknown);
    EXPECT_EQ(replay.last, LineOutcome::Done);
    EXPECT_EQ(replay.text_of(StreamEvent::Kind::Reasoning), "word \" if the it handles*   ");
    // The replay began with Unknown, so the splitter reached this answer from the stream itself,
    // before being finished.
    EXPECT_EQ(replay.reply.state.splitter.learned(), ThinkStart::Plain);
    EXPECT_EQ(replay.reply.state.timings, (SpeedReadings{39.75985050296211f, 59.93502553965986f}));
    EXPECT_EQ(replay.reply.state.finish_reason, "stop");
}

}  // namespace
}  // namespace tavlen::providers
