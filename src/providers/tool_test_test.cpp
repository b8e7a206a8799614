/*
 * Checks the tool-call verdicts and reference codes directly, and both experiments against a
 * scripted HTTP server. Such a test first queues answers for a method and path, then runs the
 * coroutine to its end with block_on, and last compares the result and the requests the server
 * recorded. Queued answers are used up in order, so the order of enqueue calls has to match the
 * order of the calls under test. Answers that stall stand for servers that hold their reply back,
 * which shows whether the time limit or the probe's own stop ends the request.
 */
#include "providers/tool_test.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "providers/think_start_map.hpp"
#include "testing/scripted_server.hpp"

namespace tavlen::providers {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavlen::testing::BodyAction;
using tavlen::testing::ScriptedAnswer;
using tavlen::testing::ScriptedServer;

TEST(CheckToolCall, FirstMatchingCaseDecides) {
    // Verdict and detail text are both pinned. Several rows have two things to complain about or a
    // right city under a wrong name, which fixes the order of the checks: name present, name
    // right, arguments usable, city right.
    const struct {
        std::optional<std::string> name;
        json arguments;
        ToolTestOutcome expected;
    } cases[] = {
        {"get_weather", json::parse(R"({"city":"OSLO"})"), {true, R"(called get_weather with city "OSLO")"}},
        {"get_weather", json{{"city", "Oslo, Norway"}, {"unit", "c"}}, {true, R"(called get_weather with city "Oslo, Norway")"}},
        {"get_weather", json{{"city", "Bergen"}}, {false, R"(called get_weather but with city "Bergen")"}},
        {"get_weather", json{{"city", ""}}, {false, R"(called get_weather but with city "")"}},
        // The city is shown as sent, without escaping.
        {"get_weather", json{{"city", "Os\"lo"}}, {false, R"(called get_weather but with city "Os"lo")"}},
        {"get_weather", nullptr, {false, "called get_weather with unusable arguments: null"}},
        {"get_weather", json{{"city", 5}}, {false, R"(called get_weather with unusable arguments: {"city":5})"}},
        {"get_weather", json{{"town", "Oslo"}}, {false, R"(called get_weather with unusable arguments: {"town":"Oslo"})"}},
        {"get_weather", json::array({"Oslo"}), {false, R"(called get_weather with unusable arguments: ["Oslo"])"}},
        {"Get_weather", json{{"city", "Oslo"}}, {false, R"(called an unknown tool "Get_weather")"}},
        {"", json{{"city", "Oslo"}}, {false, R"(called an unknown tool "")"}},
        {std::nullopt, json{{"city", "Oslo"}}, {false, "the model answered in text instead of calling the tool"}},
    };
    for (const auto& c : cases) EXPECT_EQ(check_tool_call(c.name, c.arguments), c.expected) << c.arguments.dump();
}

TEST(ReferenceCode, IsSixDigitsDrawnAfresh) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const auto code = random_reference_code();
        // A size of six also proves the zero padding, since a draw below 100000 has fewer digits
        // of its own.
        ASSERT_EQ(code.size(), 6u) << code;
        for (const char c : code) ASSERT_TRUE(c >= '0' && c <= '9') << code;
        seen.insert(code);
    }
    // Repeats are allowed but rare: 50 draws make 1225 pairs, each equal once in a million. The
    // bound of 40 leaves ample slack and still catches a generator that repeats itself.
    EXPECT_GT(seen.size(), 40u);
}

// Gives each test its own server and limits. The context is built inside each call from the limits
// of that moment, so a test changes a limit before it calls test or probe.
class ToolTestServer : public ::testing::Test {
protected:
    ProviderLimits limits;
    ScriptedServer server;

    // "v1" is appended directly, which relies on the server's base URL ending in a slash.
    Endpoint openai() const { return {*core::parse_url(server.base_url() + "v1"), std::nullopt, ProviderKind::OpenAiCompatible}; }
    Endpoint ollama() const { return {*core::parse_url(server.base_url()), std::nullopt, ProviderKind::Ollama}; }

    std::expected<ToolTestOutcome, ProviderError> test(const Endpoint& endpoint, const std::string& model = "m") {
        // A local that lives until block_on returns, as run_tool_test needs its context and
        // endpoint to outlive it.
        const ProviderContext ctx(limits, core::loopback_only_guard());
        return core::block_on<std::expected<ToolTestOutcome, ProviderError>>(
            [&] { return run_tool_test(ctx, endpoint, model); });
    }
    std::expected<bool, ProviderError> probe(const Endpoint& endpoint) {
        const ProviderContext ctx(limits, core::loopback_only_guard());
        return core::block_on<std::expected<bool, ProviderError>>([&] { return probe_think_start(ctx, endpoint, "m"); });
    }
    // Returns the earliest recorded request with this path, so after several calls it still shows
    // the first one.
    std::optional<tavlen::testing::RecordedRequest> request_to(const std::string& path) const {
        for (auto& r : server.requests())
            if (r.path == path) return r;
        return std::nullopt;
    }
};

// A complete answer around the given tool calls. Its content is null, as the message carries calls
// instead of text.
json openai_reply(json tool_calls) {
    return json{{"id", "chatcmpl-1"},
                {"object", "chat.completion"},
                {"choices", json::array({{{"index", 0},
                                          {"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", tool_calls}}},
                                          {"finish_reason", "tool_calls"}}})}};
}

// A null name leaves the member out altogether, while any other value, even a number, is sent as
// it is. Arguments given as a string go out as JSON text, the OpenAI-compatible form.
json openai_call(json name, json arguments) {
    json function = json::object();
    if (!name.is_null()) function["name"] = name;
    function["arguments"] = arguments;
    return json{{"id", "call_1"}, {"type", "function"}, {"function", function}};
}

TEST_F(ToolTestServer, OpenAiCompatibleAsksOnceWithTheWeatherToolAndJudgesTheFirstCall) {
    server.enqueue({"POST", "/v1/chat/completions"},
                   ScriptedAnswer::json(200, openai_reply(json::array({openai_call("get_weather", R"({"city": "Oslo"})")}))));
    const auto outcome = test(openai(), "qwen3:8b");
    ASSERT_TRUE(outcome) << describe_provider_error(outcome.error());
    EXPECT_EQ(*outcome, (ToolTestOutcome{true, R"(called get_weather with city "Oslo")"}));

    const auto sent = request_to("/v1/chat/completions");
    ASSERT_TRUE(sent && sent->json);
    // Compares the raw body, so the order of the members is pinned along with their values.
    EXPECT_EQ(sent->body,
              R"({"model":"qwen3:8b","messages":[{"role":"user","content":"What is the weather in Oslo right now? Use the get_weather tool to find out."}],)"
              R"("tools":[{"type":"function","function":{"name":"get_weather","description":"Get the current weather for a city.",)"
              R"("parameters":{"type":"object","properties":{"city":{"type":"string","description":"City name"}},"required":["city"]}}}],)"
              R"("tool_choice":"auto","stream":false})");
    EXPECT_EQ(sent->header("Content-Type"), "application/json");
}

TEST_F(ToolTestServer, RepliesWithoutAUsableFirstCallFail) {
    // These replies are all well-formed JSON with status 200, so each must end in a failed verdict
    // and not in a ProviderError. They break the path to the call at different depths: the name,
    // the tool calls, the choices, the top level and the arguments.
    const struct {
        json reply;
        std::string detail;
    } cases[] = {
        // A later right call does not make up for a first one without a string name.
        {openai_reply(json::array({openai_call(nullptr, "{}"), openai_call("get_weather", R"({"city":"Oslo"})")})),
         "the model answered in text instead of calling the tool"},
        {openai_reply(json::array({openai_call(7, R"({"city":"Oslo"})")})), "the model answered in text instead of calling the tool"},
        {json{{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", "It is sunny."}}}}})}},
         "the model answered in text instead of calling the tool"},
        {json{{"choices", json::object()}}, "the model answered in text instead of calling the tool"},
        {json::array(), "the model answered in text instead of calling the tool"},
        {openai_reply(json::array({openai_call("get_weather", "{city: Oslo}")})), "called get_weather with unusable arguments: null"},
        {openai_reply(json::array({openai_call("get_weather", R"({"city":"Oslo","city":"Bergen"})")})),
         "called get_weather with unusable arguments: null"},
        {openai_reply(json::array({{{"function", {{"name", "get_weather"}}}}})), "called get_weather with unusable arguments: null"},
        {openai_reply(json::array({openai_call("get_weather", R"({"city":"Bergen"})")})), R"(called get_weather but with city "Bergen")"},
    };
    // All the answers are queued before the first call; the next loop goes through the cases in
    // the same order, so each call meets its own reply.
    for (const auto& c : cases) server.enqueue({"POST", "/v1/chat/completions"}, ScriptedAnswer::json(200, c.reply));
    for (const auto& c : cases) {
        const auto outcome = test(openai());
        ASSERT_TRUE(outcome) << describe_provider_error(outcome.error());
        EXPECT_EQ(*outcome, (ToolTestOutcome{false, c.detail})) << c.reply.dump();
    }
}

TEST_F(ToolTestServer, OllamaAsksApiChatWithTheModelsWindowAndTakesArgumentObjects) {
    // The two numbers differ on purpose: the request below must carry 16384 from the parameters,
    // not the 65536 of the model info.
    server.enqueue({"POST", "/api/show"},
                   ScriptedAnswer::json(200, json{{"model_info", {{"llama.context_length", 65536}}}, {"parameters", "num_ctx 16384"}}));
    const json reply{{"model", "m"},
                     {"message", {{"role", "assistant"}, {"content", ""}, {"tool_calls", json::array({{{"function", {{"name", "get_weather"}, {"arguments", {{"city", "oslo"}}}}}}})}}},
                     {"done", true}};
    // The chat answer repeats because two calls follow, while api/show is scripted once, so the
    // second lookup finds nothing.
    server.set_default({"POST", "/api/chat"}, [&] {
        auto a = ScriptedAnswer::json(200, reply);
        a.repeat = true;
        return a;
    }());
    auto outcome = test(ollama());
    ASSERT_TRUE(outcome) << describe_provider_error(outcome.error());
    EXPECT_EQ(*outcome, (ToolTestOutcome{true, R"(called get_weather with city "oslo")"}));
    auto sent = request_to("/api/chat");
    ASSERT_TRUE(sent && sent->json);
    // Both sides are dumps of parsed JSON, so members and values are compared but not the order in
    // which they were sent.
    EXPECT_EQ(sent->json->dump(), json::parse(R"({"model":"m","messages":[{"role":"user","content":"What is the weather in Oslo right now? Use the get_weather tool to find out."}],)"
                                              R"("tools":[{"type":"function","function":{"name":"get_weather","description":"Get the current weather for a city.",)"
                                              R"("parameters":{"type":"object","properties":{"city":{"type":"string","description":"City name"}},"required":["city"]}}}],)"
                                              R"("stream":false,"options":{"num_ctx":16384}})")
                                      .dump());
    // The lookup names the model and asks for nothing else.
    EXPECT_EQ(request_to("/api/show")->json->dump(), R"({"model":"m"})");

    // Without a window from api/show (here a 404) the request carries no options.
    outcome = test(ollama());
    ASSERT_TRUE(outcome);
    std::vector<json> chats;
    for (const auto& r : server.requests())
        if (r.path == "/api/chat") chats.push_back(*r.json);
    ASSERT_EQ(chats.size(), 2u);
    // The second chat is the one sent after the failed lookup; a missing window must drop the
    // whole options object, not send an empty or null one.
    EXPECT_FALSE(chats[1].contains("options")) << chats[1].dump();
    EXPECT_FALSE(chats[1].contains("tool_choice"));
}

TEST_F(ToolTestServer, RequestFailuresAreTheResult) {
    // Three failures in the order of the calls below: an error status, a 200 whose body is not
    // JSON, and a body that is too long.
    server.enqueue({"POST", "/v1/chat/completions"}, ScriptedAnswer::text(500, "boom"));
    server.enqueue({"POST", "/v1/chat/completions"}, ScriptedAnswer::text(200, "<html>sunny</html>", "text/html"));
    server.enqueue({"POST", "/v1/chat/completions"}, [] {
        ScriptedAnswer a = ScriptedAnswer::json(200, json::object());
        // 8388609 bytes is 8 * 1024 * 1024 + 1. The body is all blanks and would not parse either,
        // so the exact error compared below is what shows that its size was the reason.
        a.body = {BodyAction::generate(8388609, " ")};
        return a;
    }());
    auto outcome = test(openai());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(describe_provider_error(outcome.error()), "the server answered 500: boom");
    outcome = test(openai());
    ASSERT_FALSE(outcome);
    // Only the kind is compared for the HTML answer; the wording of the message is left open.
    EXPECT_EQ(outcome.error().kind, ProviderError::Kind::UnexpectedResponse);
    outcome = test(openai());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), ProviderError::unexpected_response("the server's answer is too large"));
}

TEST_F(ToolTestServer, TheTotalLimitCoversTheWholeAnswer) {
    // Set before test builds its context. It is far below the 300 seconds given to send_request,
    // so a timeout within the test's run comes from this limit.
    limits.tool_test_timeout = 300ms;
    // The head arrives at once; the body never ends.
    server.enqueue({"POST", "/v1/chat/completions"}, [] {
        ScriptedAnswer a = ScriptedAnswer::json(200, json::object());
        a.framing = ScriptedAnswer::Framing::Chunked;
        a.body = {BodyAction::write("{\"choices\":"), BodyAction::stall()};
        return a;
    }());
    // The second answer never sends a head, so the two rounds cover waiting for the response and
    // waiting for the rest of its body.
    server.enqueue({"POST", "/v1/chat/completions"}, ScriptedAnswer::never_answer());
    for (int i = 0; i < 2; ++i) {
        const auto outcome = test(openai());
        ASSERT_FALSE(outcome);
        // Both rounds must give the same error, wherever the time ran out.
        EXPECT_EQ(outcome.error(), ProviderError::timeout()) << i;
    }
}

// ---- Think probe ---------------------------------------------------------------------------------

json delta(json d) { return json{{"choices", json::array({{{"index", 0}, {"delta", d}}})}}; }

// Sends the events and then stalls without ending the stream, so a probe can return promptly only
// by stopping the reply itself.
ScriptedAnswer held_stream(std::vector<json> events) {
    auto a = tavlen::testing::openai_stream_answer(events, false);
    a.body.push_back(BodyAction::stall());
    return a;
}

TEST_F(ToolTestServer, TheProbeStopsAtTheFirstPieceThatShowsHowTheReplyStarts) {
    const json stop = json{{"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}})}};
    // held and reasoning are independent: a held reply proves that the probe stopped early, and
    // reasoning is the result it must give.
    const struct {
        bool known_plain;  // earlier replies of the model started plain
        std::vector<json> events;
        bool held;  // the server holds the rest of the reply back
        bool reasoning;
    } cases[] = {
        {false, {delta({{"role", "assistant"}}), delta({{"reasoning_content", "17 times 23"}})}, true, true},
        {true, {delta({{"content", "391"}})}, true, false},
        // A blank first piece decides nothing (so long that the splitter lets it through as content).
        {false, {delta({{"content", std::string(5000, ' ') + "\n"}}), delta({{"reasoning_content", "Let me multiply"}})}, true, true},
        // Not knowing the model yet, the splitter holds a short answer to its end.
        {false, {delta({{"content", "391"}}), stop}, false, false},
    };
    for (const auto& c : cases) {
        // The loop below puts a pause before each piece but the first. It runs from the back so
        // that an insertion does not shift the places still to be visited: A, B, C becomes A, B,
        // pause, C and then A, pause, B, pause, C.
        auto answer = c.held ? held_stream(c.events) : tavlen::testing::openai_stream_answer(c.events);
        // Each piece is read on its own, so a probe that stopped at the first would not see the second.
        for (std::size_t i = answer.body.size() - 1; i > 0; --i)
            answer.body.insert(answer.body.begin() + std::ptrdiff_t(i), BodyAction::sleep(50ms));
        server.enqueue({"POST", "/v1/chat/completions"}, answer);
    }
    for (const auto& c : cases) {
        // A new context for each case, so the Plain start remembered for the second case is not
        // known in the third and fourth.
        const ProviderContext ctx(limits, core::loopback_only_guard());
        const Endpoint endpoint = openai();
        // Has to happen before the probe starts. Knowing the model as plain, the splitter passes
        // "391" on at once; otherwise it would hold so short a text until the end, which this held
        // stream does not reach.
        if (c.known_plain) remember_think_start(*ctx.think_starts, endpoint.base_url, "m", ThinkStart::Plain);
        const auto seen = core::block_on<std::expected<bool, ProviderError>>([&] { return probe_think_start(ctx, endpoint, "m"); });
        ASSERT_TRUE(seen) << describe_provider_error(seen.error());
        EXPECT_EQ(*seen, c.reasoning) << c.events.back().dump();
    }
    // The probe can return before the server has noticed the closed connection, so the early-close
    // marks are read only once the server is idle.
    ASSERT_TRUE(server.wait_for_idle());
    const auto requests = server.requests();
    // One request for each case, which also makes the index shared by requests and cases valid
    // below.
    ASSERT_EQ(requests.size(), 4u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // The probe went away while the server still held the end of its reply.
        EXPECT_EQ(requests[i].client_closed_early, cases[i].held) << i;
        ASSERT_TRUE(requests[i].json);
        EXPECT_EQ((*requests[i].json)["messages"], json::parse(R"([{"role":"user","content":"What is 17 * 23?"}])"));
        // The probe offers no tools, so the model has nothing to call in place of answering.
        EXPECT_FALSE(requests[i].json->contains("tools"));
    }
}

TEST_F(ToolTestServer, TheProbeOnOllamaAsksForTheWindowAndReadsThinking) {
    // Without a parameters text the window comes from the model info, here 40960. The lookup is
    // scripted once, so only the first probe gets a window.
    server.enqueue({"POST", "/api/show"}, ScriptedAnswer::json(200, json{{"model_info", {{"qwen3.context_length", 40960}}}}));
    // The content is empty and the thinking is not, so the thinking field alone has to be reported
    // as reasoning.
    auto answer = tavlen::testing::ollama_lines_answer(
        {json{{"model", "m"}, {"message", {{"role", "assistant"}, {"content", ""}, {"thinking", "17 * 23"}}}, {"done", false}}});
    // The line is followed by a stall, so this probe too must end by its own stop.
    answer.body.push_back(BodyAction::stall());
    server.enqueue({"POST", "/api/chat"}, answer);
    // The second reply runs to its "done" line and contains answer text only, which gives false.
    server.enqueue({"POST", "/api/chat"}, tavlen::testing::ollama_lines_answer(
                                              {json{{"model", "m"}, {"message", {{"role", "assistant"}, {"content", "391"}}}, {"done", false}},
                                               json{{"model", "m"}, {"message", {{"role", "assistant"}, {"content", ""}}}, {"done", true}, {"done_reason", "stop"}}}));
    auto seen = probe(ollama());
    ASSERT_TRUE(seen) << describe_provider_error(seen.error());
    EXPECT_TRUE(*seen);
    seen = probe(ollama());
    ASSERT_TRUE(seen) << describe_provider_error(seen.error());
    EXPECT_FALSE(*seen);
    // This is the chat of the first probe, the one whose lookup succeeded.
    const auto chat = request_to("/api/chat");
    ASSERT_TRUE(chat && chat->json);
    EXPECT_EQ((*chat->json)["options"]["num_ctx"], 40960);

    // The failed window lookup before this chat is passed over, but a 404 from the chat itself
    // must reach the caller as an error and not as "no reasoning".
    server.enqueue({"POST", "/api/chat"}, ScriptedAnswer::text(404, R"({"error":"model 'm' not found"})", "application/json"));
    seen = probe(ollama());
    ASSERT_FALSE(seen);
    EXPECT_EQ(seen.error().kind, ProviderError::Kind::Status);
}

}  // namespace
}  // namespace tavlen::providers
