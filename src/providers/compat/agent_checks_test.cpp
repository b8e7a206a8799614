/*
 * Runs the compatibility checks end to end against a scripted server that plays a model, then
 * tests the judgement functions on their own with tables of numbers. The end-to-end tests describe
 * a model's abilities or faults, let run_capable play it through the whole run, and compare the
 * outcome's states and detail texts with the request bodies the server recorded. Answers a test
 * enqueues must be in place before the run starts, and they replace the model's own answer for
 * requests that hold their text. A second scenario in one test uses its own server, so that
 * scripts and recorded requests do not mix.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "providers/compat/check_steps.hpp"
#include "providers/compat/compat_test_support.hpp"
#include "testing/capable_model.hpp"
#include "testing/scripted_server.hpp"

namespace tavlen::providers {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using storage::CheckId;
using storage::CheckState;
using tavlen::testing::CapableFlavour;
using tavlen::testing::CapableModel;
using tavlen::testing::CheckRequest;
using tavlen::testing::Pace;
using tavlen::testing::RecordedRequest;
using tavlen::testing::RouteKey;
using tavlen::testing::ScriptedAnswer;
using tavlen::testing::ScriptedServer;

using testing::check;
// The route that scripted answers are enqueued on; a test adds one of the two texts below to pick
// out a single check's requests there.
const RouteKey& kChatRoute = testing::kCompatOpenAiChat;
// Part of the question that opens the tool result check. The follow-up that carries the results
// repeats the conversation, so this text matches both requests of an attempt.
constexpr const char* kToolResultsAsk = "Then repeat the reference code";
constexpr const char* kLongRunAsk = "Look up the weather in each of these cities";

// Builds the tool_calls array of a streamed delta from pairs of function name and argument text.
// Ids start at call_7 rather than at the index, so a test can tell that the id was sent back and
// not a position: two calls get call_7 and call_8. The argument text goes in unparsed, which lets
// a test send malformed or wrongly shaped arguments.
json stream_calls(const std::vector<std::pair<std::string, std::string>>& calls) {
    json out = json::array();
    for (std::size_t i = 0; i < calls.size(); ++i)
        out.push_back({{"index", i},
                       {"id", "call_" + std::to_string(i + 7)},
                       {"type", "function"},
                       {"function", {{"name", calls[i].first}, {"arguments", calls[i].second}}}});
    return out;
}

// One streamed OpenAI-compatible reply with text, tool calls and a finish reason.
ScriptedAnswer streamed_reply(const std::string& text, const json& calls = json::array(),
                              const std::string& finish = "stop") {
    // An empty text or an empty call list produces no event, while the closing event with the
    // finish reason and the token counts is sent in each case. A reply with calls also ends in
    // "stop" unless the caller passes another reason.
    std::vector<json> events;
    if (!text.empty())
        events.push_back({{"choices", json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}});
    if (!calls.empty())
        events.push_back({{"choices", json::array({{{"index", 0}, {"delta", {{"tool_calls", calls}}}}})}});
    events.push_back(
        json{{"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", finish}}})},
             {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}});
    return tavlen::testing::openai_stream_answer(events);
}

// Limits a scripted answer to requests whose body contains the text. Without repeat it serves one
// request and later matches fall through to the capable model; with repeat it also meets the
// second and third attempt of a check, which a test needs when it expects "(tried 3 times)".
ScriptedAnswer when(ScriptedAnswer a, std::string text, bool repeat = false) {
    a.when_body_contains = std::move(text);
    a.repeat = repeat;
    return a;
}

// Holds what a run reads and writes: the default server, the cancel token, the ids reported as
// progress and the answer to the busy question. Progress accumulates over runs, so a test that
// runs twice and looks at it has to clear it in between.
class AgentChecks : public ::testing::Test {
  protected:
    ScriptedServer server;
    core::CancelToken cancel;
    std::vector<CheckId> progress;
    std::function<bool()> busy = [] { return false; };

    // The capable model served on `on` (the fixture's server by default), run to its end.
    CompatOutcome run_capable(const CapableModel& model, ScriptedServer* on = nullptr) {
        // The lambda looks up the fixture's busy function on each call instead of copying it, so a
        // test may replace it at any time before the question is asked.
        IsBusy is_busy = [this] { return busy(); };
        OnProgress on_progress = [this](CheckId id) { progress.push_back(id); };
        return testing::run_capable_on(on ? *on : server, model, cancel, is_busy, on_progress);
    }

    // Returns the parsed bodies of requests that contain the text, in the order the server lists
    // them. It searches the raw body and skips requests without JSON. It reads the fixture's own
    // server, so runs on another server are not seen. Because a conversation resends its history,
    // text from an opening question finds each later request of that conversation as well.
    std::vector<json> bodies_holding(const std::string& text) const {
        std::vector<json> out;
        for (auto& r : server.requests())
            if (r.json && r.body.find(text) != std::string::npos) out.push_back(*r.json);
        return out;
    }
};

// Picks the messages of one role and keeps their order, so index 0 is the first tool result or the
// first assistant turn of the request.
std::vector<json> messages_of(const json& body, const std::string& role) {
    std::vector<json> out;
    for (const auto& m : body.at("messages"))
        if (m.at("role") == role) out.push_back(m);
    return out;
}

// The rates are chosen to show that rounding happens in the text alone: 850.4 and 42.6 appear as
// 850 and 43 in the detail, while the report keeps the exact values.
TEST_F(AgentChecks, ACapableModelPassesEveryCheck) {
    CapableModel model{.prompt_rate = 850.4f, .output_rate = 42.6f};
    // The prefix cache check needs a slow first send and a much quicker second one. 2.1 s against
    // 0.1 s passes; a first send of 1.9 s would leave the verdict at Unknown, as the table further
    // down shows.
    model.pace[CheckRequest::LongPrompt] = Pace{2100ms};
    model.pace[CheckRequest::LongPromptRepeat] = Pace{100ms};
    const auto o = run_capable(model);
    for (const auto& c : o.report.checks)
        EXPECT_EQ(c.state, CheckState::Ok) << storage::to_text(c.id) << ": " << c.detail;
    EXPECT_TRUE(o.tools_passed);
    EXPECT_EQ(o.report.server, "llama.cpp");
    EXPECT_EQ(check(o, CheckId::ToolCalls).detail, R"(called get_weather with city "Oslo")");
    EXPECT_EQ(check(o, CheckId::Speed).detail, "reads 850 prompt tokens/s; writes 43 tokens/s");
    EXPECT_EQ(o.report.prompt_tokens_per_s, 850.4f);
    EXPECT_EQ(o.report.output_tokens_per_s, 42.6f);
    EXPECT_EQ(check(o, CheckId::LongRun).detail, "all 10 steps and the last reply came back");
    // Comparing the whole vector checks three things at once: each of the twelve ids is reported,
    // none is reported twice, and they come in enum order.
    std::vector<CheckId> all;
    for (std::size_t i = 0; i < 12; ++i) all.push_back(CheckId(i));
    EXPECT_EQ(progress, all);
}

// A city that merely adds the country still counts as the right one, while a different city fails
// the check after three tries. That failure then decides which later checks run at all.
TEST_F(AgentChecks, ToolCallsAreJudgedByTheirCity) {
    {
        SCOPED_TRACE("Oslo, Norway");
        const auto o = run_capable({.city = "Oslo, Norway"});
        EXPECT_EQ(check(o, CheckId::ToolCalls).detail, R"(called get_weather with city "Oslo, Norway")");
        EXPECT_EQ(check(o, CheckId::StreamedToolCalls).detail,
                  R"(streamed: called get_weather with city "Oslo, Norway")");
        EXPECT_EQ(check(o, CheckId::StreamedToolCalls).state, CheckState::Ok);
        EXPECT_TRUE(o.tools_passed);
    }
    {
        SCOPED_TRACE("Trondheim");
        ScriptedServer other;
        progress.clear();
        const auto o = run_capable({.city = "Trondheim"}, &other);
        EXPECT_EQ(
            check(o, CheckId::ToolCalls),
            (storage::CheckResult{CheckId::ToolCalls, CheckState::Missing,
                                  R"(called get_weather but with city "Trondheim" (tried 3 times))",
                                  std::string(*check_advice(CheckId::ToolCalls, ServerKind::LlamaCpp))}));
        EXPECT_FALSE(o.tools_passed);
        // Checks that depend on working tool calls are marked NotRun and carry no advice, and they
        // are not announced as progress either. Checks without that dependency go on, which the
        // token count expectation below confirms.
        for (const auto id : {CheckId::ToolResults, CheckId::StreamedToolCalls, CheckId::LongRun}) {
            EXPECT_EQ(check(o, id), (storage::CheckResult{id, CheckState::NotRun, "needs working tool calls",
                                                          std::nullopt}));
            EXPECT_EQ(std::count(progress.begin(), progress.end(), id), 0);
        }
        EXPECT_EQ(check(o, CheckId::TokenCounts).state, CheckState::Ok);
    }
}

// Arguments that break off are not valid JSON, so there is no value to show and the detail prints
// null in its place. Such a call is treated as a failed attempt and is tried again up to the limit
// of three.
TEST_F(AgentChecks, StreamedCallWithCutArgumentsIsUnusable) {
    const auto o = run_capable({.cut_arguments = true});
    EXPECT_EQ(check(o, CheckId::StreamedToolCalls).state, CheckState::Missing);
    EXPECT_EQ(check(o, CheckId::StreamedToolCalls).detail,
              "streamed: called get_weather with unusable arguments: null (tried 3 times)");
}

TEST_F(AgentChecks, ToolResultsGoBackOnePerCallWithOneCode) {
    // The model opens with two identical calls. The script serves this once, so the follow-up,
    // which still contains the question, is answered by the capable model and the check can pass
    // on its first attempt.
    server.enqueue(kChatRoute, when(streamed_reply("", stream_calls({{"get_weather", R"({"city":"Oslo"})"},
                                                                     {"get_weather", R"({"city":"Oslo"})"}})),
                                    kToolResultsAsk));
    const auto o = run_capable({});
    EXPECT_EQ(check(o, CheckId::ToolResults),
              (storage::CheckResult{CheckId::ToolResults, CheckState::Ok,
                                    "the reply used the value from the tool result", std::nullopt}));
    const auto asks = bodies_holding(kToolResultsAsk);
    // One request asks and one brings the results back; a third would mean that the attempt was
    // repeated.
    ASSERT_EQ(asks.size(), 2u);
    const auto tools = messages_of(asks[1], "tool");
    ASSERT_EQ(tools.size(), 2u);
    const std::string content = tools[0].at("content");
    ASSERT_TRUE(content.starts_with("Weather in Oslo: 7 C, light rain. Reference code: ")) << content;
    // The code is the last six characters of the content and must be all digits. Both results must
    // be equal as a whole, so the two calls share one code and the reply can be judged against a
    // single value.
    const std::string code = content.substr(content.size() - 6);
    EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) << code;
    EXPECT_EQ(tools[1].at("content"), content);
    EXPECT_EQ(tools[0].at("tool_call_id"), "call_7");
    EXPECT_EQ(tools[1].at("tool_call_id"), "call_8");
    EXPECT_EQ(messages_of(asks[1], "assistant").at(0).at("tool_calls").size(), 2u);
}

TEST_F(AgentChecks, ToolResultsLeftOutOrNeverAskedFor) {
    const std::string chatter(100, 'w');
    {
        SCOPED_TRACE("left out");
        // The text "Reference code: " appears in the tool result and not in the opening question,
        // which has it in lower case within a sentence. The script therefore leaves the first
        // request to the capable model and replaces just the reply that should have used the
        // result.
        server.enqueue(kChatRoute, when(streamed_reply(chatter), "Reference code: ", true));
        const auto o = run_capable({});
        EXPECT_EQ(check(o, CheckId::ToolResults).state, CheckState::Missing);
        // Of the 100 characters the reply holds, the detail quotes the first 80 and marks the cut
        // with three dots.
        EXPECT_EQ(check(o, CheckId::ToolResults).detail,
                  "the reply left out the tool result: " + chatter.substr(0, 80) + "... (tried 3 times)");
    }
    {
        SCOPED_TRACE("never called");
        ScriptedServer other;
        // Here the script matches the question itself, so no attempt gets as far as a tool call.
        // The check could not observe how results are handled, which is why it ends in Unknown
        // without advice instead of Missing.
        other.enqueue(kChatRoute, when(streamed_reply("It is rainy."), kToolResultsAsk, true));
        const auto o = run_capable({}, &other);
        EXPECT_EQ(check(o, CheckId::ToolResults),
                  (storage::CheckResult{
                      CheckId::ToolResults, CheckState::Unknown,
                      "no result could be sent back: the model answered in text instead of calling the "
                      "tool (tried 3 times)",
                      std::nullopt}));
    }
}

// A model that asks for all ten cities in one turn finishes in two requests: the question and one
// follow-up with ten results. The detail still speaks of 10 steps, because the calls are what
// counts and not the round trips.
TEST_F(AgentChecks, LongRunSendsLongResultsAndFollowsTheCalls) {
    const auto o = run_capable({.all_cities_at_once = true});
    EXPECT_EQ(check(o, CheckId::LongRun).detail, "all 10 steps and the last reply came back");
    const auto asks = bodies_holding(kLongRunAsk);
    ASSERT_EQ(asks.size(), 2u);
    const auto tools = messages_of(asks[1], "tool");
    ASSERT_EQ(tools.size(), 10u);
    std::string notes;
    // Fifty copies of this 21-character phrase make 1050 characters, the length that
    // long_run_notes gives for a window of 10000 tokens.
    for (int i = 0; i < 50; ++i) notes += "mild, wet and windy. ";
    EXPECT_EQ(tools[0].at("content"), "Weather in Oslo: 7 C, light rain. Notes: " + notes);
    EXPECT_EQ(tools[9].at("content"), "Weather in Lillehammer: 7 C, light rain. Notes: " + notes);
}

// A failure in the long run is reported with the step at which it occurred. The first case fails
// late and the second on the first call, where the arguments are valid JSON but an array instead
// of an object.
TEST_F(AgentChecks, LongRunFailuresNameTheirStep) {
    {
        SCOPED_TRACE("length at step 6");
        const auto o = run_capable({.length_at_step = 6});
        EXPECT_EQ(check(o, CheckId::LongRun).detail,
                  "the reply ended before it was done at step 6 of 10 (tried 3 times)");
        EXPECT_EQ(check(o, CheckId::LongRun).advice,
                  std::string(*check_advice(CheckId::LongRun, ServerKind::LlamaCpp)));
        // Each attempt starts a new conversation: five results, then the cut reply.
        EXPECT_EQ(bodies_holding(kLongRunAsk).size(), 18u);
    }
    {
        SCOPED_TRACE("unusable first call");
        ScriptedServer other;
        other.enqueue(kChatRoute,
                      when(streamed_reply("", stream_calls({{"get_weather", "[1]"}})), kLongRunAsk, true));
        const auto o = run_capable({}, &other);
        EXPECT_EQ(check(o, CheckId::LongRun).detail,
                  R"(step 1 of 10 held an unusable call to "get_weather" (tried 3 times))");
    }
}

// Ollama gets the context size with the request, so the long-run and long-prompt requests must all
// carry the window of 10000. Counting the matching requests guards against a loop that finds none
// and passes without testing anything.
TEST_F(AgentChecks, OllamaRequestsCarryTheReportedContext) {
    const auto o = run_capable({.flavour = CapableFlavour::Ollama});
    EXPECT_EQ(check(o, CheckId::LongRun).state, CheckState::Ok);
    std::size_t sized = 0;
    for (const auto& r : server.requests()) {
        if (r.path != "/api/chat" || !r.json) continue;
        const auto kind = tavlen::testing::check_request_of(*r.json, false);
        if (kind != CheckRequest::LongRun && kind != CheckRequest::LongPrompt) continue;
        ++sized;
        EXPECT_EQ(r.json->at("options").at("num_ctx"), 10000) << r.body.substr(0, 120);
    }
    EXPECT_EQ(sized, 13u);  // eleven long-run requests, the long prompt and its repeat
}

// With a window of 10000 the long prompt aims at 6000 tokens. A count of 4700 shows that the
// server shortened it, and 6100 shows that it was read whole. A cut prompt also takes away the
// basis for the prefix cache and speed checks, so both become NotRun.
TEST_F(AgentChecks, WindowAndLongPromptOnVllm) {
    {
        SCOPED_TRACE("cut prompt");
        const auto o = run_capable({.flavour = CapableFlavour::Vllm, .prompt_tokens = 4700});
        EXPECT_EQ(o.report.server, "vLLM");
        EXPECT_EQ(check(o, CheckId::ContextWindow).detail, "the server reports a window of 10000 tokens");
        EXPECT_EQ(check(o, CheckId::LongPrompt),
                  (storage::CheckResult{
                      CheckId::LongPrompt, CheckState::Missing,
                      "the server counted only 4700 of about 6000 prompt tokens, so it cut the prompt down",
                      std::string(*check_advice(CheckId::LongPrompt, ServerKind::Vllm))}));
        EXPECT_EQ(check(o, CheckId::PrefixCache),
                  (storage::CheckResult{CheckId::PrefixCache, CheckState::NotRun,
                                        "needs the long prompt to be accepted", std::nullopt}));
        EXPECT_EQ(check(o, CheckId::Speed),
                  (storage::CheckResult{CheckId::Speed, CheckState::NotRun,
                                        "needs a usable timing of the long prompt", std::nullopt}));
        EXPECT_FALSE(o.report.prompt_tokens_per_s);
        EXPECT_FALSE(o.report.output_tokens_per_s);
        const auto asks = bodies_holding("Record 0 0");
        // A single request with this text means that the repeat for the prefix cache was not sent
        // after the first prompt failed.
        ASSERT_EQ(asks.size(), 1u);
        const std::string prompt = asks[0].at("messages").at(0).at("content");
        // The length works out as 3 characters for each of the 6000 target tokens, 18000, plus the
        // 24 characters of the closing sentence tested below.
        EXPECT_EQ(prompt.size(), 18024u);
        EXPECT_EQ(prompt.substr(0, 10), "Reference ");
        // Positions 10 to 21 hold a twelve-digit number, followed directly by the first record, so
        // the varying part sits at the very start of the prompt.
        EXPECT_TRUE(std::all_of(prompt.begin() + 10, prompt.begin() + 22,
                                [](char c) { return c >= '0' && c <= '9'; }));
        const std::string record = ". Record 0 0: the quick brown fox jumps over the lazy dog, code 0 0. ";
        EXPECT_EQ(prompt.substr(22, record.size()), record);
        EXPECT_TRUE(prompt.ends_with(" Reply with the word ok.")) << prompt.substr(prompt.size() - 60);
        EXPECT_FALSE(asks[0].contains("options"));
        EXPECT_FALSE(asks[0].contains("num_ctx"));
    }
    {
        SCOPED_TRACE("whole prompt");
        ScriptedServer other;
        const auto o = run_capable({.flavour = CapableFlavour::Vllm, .prompt_tokens = 6100}, &other);
        EXPECT_EQ(check(o, CheckId::LongPrompt),
                  (storage::CheckResult{
                      CheckId::LongPrompt, CheckState::Ok,
                      "the server counted 6100 prompt tokens, more than the 6000 estimated; nothing was cut",
                      std::nullopt}));
    }
}

// The model reports good rates here, yet other work on the provider overrules them: neither rate
// reaches the report and both timing checks end without a judgement.
TEST_F(AgentChecks, WorkOnTheProviderMakesTimingsUntrusted) {
    busy = [] { return true; };
    const auto o = run_capable({.prompt_rate = 850.4f, .output_rate = 42.6f});
    EXPECT_EQ(check(o, CheckId::PrefixCache).detail,
              "Tavlen had other work on this provider during the timing, so the timing cannot be trusted");
    EXPECT_EQ(check(o, CheckId::Speed),
              (storage::CheckResult{
                  CheckId::Speed, CheckState::Unknown,
                  "the output speed is not measured: Tavlen had other work on this provider during the "
                  "timing, so the timing cannot be trusted",
                  std::nullopt}));
    EXPECT_FALSE(o.report.prompt_tokens_per_s);
    EXPECT_FALSE(o.report.output_tokens_per_s);
}

// Cancels from a second thread once the long prompt has reached the server. It calls run_checks
// directly because the result is an error, not the outcome that run_capable returns.
TEST_F(AgentChecks, CancellingWhileATimedReplyStreamsEndsTheRun) {
    CapableModel model;
    model.pace[CheckRequest::LongPrompt] = Pace{20s};
    serve_capable_model(server, model);
    // Lets the thread leave its loop if the run ends before the long prompt is sent; otherwise the
    // join would wait forever.
    std::atomic<bool> done{false};
    std::thread canceller([&] {
        while (!done) {
            for (const auto& r : server.requests())
                if (r.body.find("Record 0 0") != std::string::npos) {
                    // The short wait gives the client time to be waiting on the reply, so the
                    // cancel lands during the request and not while it is being sent.
                    std::this_thread::sleep_for(100ms);
                    cancel.cancel();
                    return;
                }
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto started = std::chrono::steady_clock::now();
    auto outcome = testing::run_checks(
        testing::endpoint_of(server, ProviderKind::OpenAiCompatible), "m", cancel, [] { return false; },
        [](CheckId) {});
    done = true;
    canceller.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, ProviderError::Kind::Cancelled);
    // The reply is paced at 20 s, so finishing within 15 s shows that the wait was broken off and
    // not sat out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

// The expected targets follow 60 percent of the window, rounded down, within 1 and 32000: 8192
// gives 4915 and 100000 is capped. An unknown window gives the cap. The Ollama context fits twice
// the target limited to the window, and at least 1: 10000 stays 10000, while an unknown window
// gives 64000.
TEST(CompatJudgements, LongPromptSizes) {
    const struct {
        std::optional<std::uint32_t> window;
        std::uint32_t target;
        std::optional<std::uint32_t> ollama_context;
    } cases[] = {
        {8192, 4915, 8192}, {std::nullopt, 32000, 64000}, {1, 1, 1},
        {0, 1, 1},          {100000, 32000, 64000},       {10000, 6000, 10000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(long_prompt_target(c.window), c.target) << c.window.value_or(0);
        EXPECT_EQ(long_prompt_context(true, std::nullopt, c.window, c.target), c.ollama_context)
            << c.window.value_or(0);
        // Other servers get no context size, and a context that is already set, here 777, wins
        // over the computed one.
        EXPECT_EQ(long_prompt_context(false, std::nullopt, c.window, c.target), std::nullopt);
        EXPECT_EQ(long_prompt_context(true, 777, c.window, c.target), 777u);
    }
    const struct {
        std::uint32_t window;
        std::size_t copies;
    } notes[] = {{4096, 20}, {8192, 40}, {10000, 50}, {200000, 57}, {10, 4}};
    // The copies match one for each 200 tokens of window, with a floor of 4 and a ceiling of 57:
    // 8192 gives 40, 10 gives 4 and 200000 gives 57.
    for (const auto& n : notes) EXPECT_EQ(long_run_notes(n.window).size(), 21 * n.copies) << n.window;
}

// The cases turn on the second time as a share of the first: 0.25 and 0.4 pass, 0.9 is Missing and
// 0.6 is undecided. A first send of 1.9 s is too quick to judge whatever the second took. Other
// work overrules even a clear pair of times, and one absent time is enough for Unknown.
TEST(CompatJudgements, PrefixCacheFromTwoFirstOutputs) {
    const std::string busy =
        "Tavlen had other work on this provider during the timing, so the timing cannot be trusted";
    const struct {
        bool busy;
        std::optional<double> t1, t2;
        CheckState state;
        std::string detail;
    } cases[] = {
        {false, 4.0, 1.0, CheckState::Ok,
         "the first send took 4.0 s to its first token and the second 1.0 s"},
        {false, 4.0, 3.6, CheckState::Missing,
         "the first send took 4.0 s to its first token and the second 3.6 s"},
        {false, 4.0, 2.4, CheckState::Unknown,
         "the first send took 4.0 s to its first token and the second 2.4 s, too close or too quick to tell"},
        {false, 1.9, 0.2, CheckState::Unknown,
         "the first send took 1.9 s to its first token and the second 0.2 s, too close or too quick to tell"},
        {false, 3.0, 1.2, CheckState::Ok,
         "the first send took 3.0 s to its first token and the second 1.2 s"},
        {true, 4.0, 1.0, CheckState::Unknown, busy},
        {false, std::nullopt, 1.0, CheckState::Unknown, "no reply came back to time"},
        {false, 4.0, std::nullopt, CheckState::Unknown, "no reply came back to time"},
    };
    for (const auto& c : cases) {
        const auto t1 = c.t1 ? std::optional<Seconds>(*c.t1) : std::nullopt;
        const auto t2 = c.t2 ? std::optional<Seconds>(*c.t2) : std::nullopt;
        EXPECT_EQ(prefix_cache_verdict(c.busy, t1, t2), (CheckVerdict{c.state, c.detail, false})) << c.detail;
    }
}

// Makes a timed reply from its counts. The span that matters for output speed runs from the first
// output to the end, so 1.0 and 3.0 mean two seconds of writing.
TimedReply essay(std::uint64_t pieces, std::uint64_t chars_each, double first, double elapsed) {
    TimedReply t;
    t.pieces = pieces;
    t.characters = pieces * chars_each;
    t.first_output = Seconds(first);
    t.elapsed = Seconds(elapsed);
    return t;
}

// A rate from the server is taken first, even for a reply of three pieces that would be too small
// to time. Without one, the speed is estimated tokens over writing time, and it stays empty when
// there are too few tokens, too little time or no first output.
TEST(CompatJudgements, OutputSpeedFromRatesOrCounts) {
    TimedReply rated = essay(3, 3, 0.1, 0.2);
    rated.reply.timings = SpeedReadings{std::nullopt, 42.6f};
    EXPECT_NEAR(*output_speed(rated), 42.6, 1e-4);
    EXPECT_NEAR(*output_speed(essay(300, 3, 1.0, 3.0)), 150.0, 1e-9);  // 300 pieces over 2 s of writing
    EXPECT_EQ(output_speed(essay(40, 3, 1.0, 3.0)), std::nullopt);     // too few to time
    EXPECT_NEAR(*output_speed(essay(10, 40, 1.0, 2.0)), 100.0, 1e-9);  // long pieces: 400 characters / 4
    EXPECT_EQ(output_speed(essay(300, 3, 1.0, 1.05)), std::nullopt);   // too quick
    TimedReply unclocked = essay(300, 3, 0, 3.0);
    unclocked.first_output.reset();
    EXPECT_EQ(output_speed(unclocked), std::nullopt);
}

// An output speed of 8 or a prompt speed of 150 is too slow and gives Missing, unless the provider
// was kept busy, which softens it to Unknown. If either speed is unmeasured the state is Unknown,
// and the detail still shows the other one.
TEST(CompatJudgements, SpeedStateAndDetail) {
    const std::string too_short =
        "the output speed is not measured: the reply was too short or too quick to time";
    const struct {
        PromptSpeed prompt;
        std::optional<double> output;
        bool kept_busy;
        CheckState state;
        std::string detail;
    } cases[] = {
        {{850.4, {}}, 42.6, false, CheckState::Ok, "reads 850 prompt tokens/s; writes 43 tokens/s"},
        {{850.4, {}}, 8.0, false, CheckState::Missing, "reads 850 prompt tokens/s; writes 8 tokens/s"},
        {{850.4, {}}, 8.0, true, CheckState::Unknown, "reads 850 prompt tokens/s; writes 8 tokens/s"},
        {{150.0, {}}, 40.0, false, CheckState::Missing, "reads 150 prompt tokens/s; writes 40 tokens/s"},
        {{300.0, {}}, std::nullopt, false, CheckState::Unknown, "reads 300 prompt tokens/s; " + too_short},
        {{std::nullopt, "the prompt speed is not measured: the server gave no token count"},
         40.0,
         false,
         CheckState::Unknown,
         "the prompt speed is not measured: the server gave no token count; writes 40 tokens/s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(speed_verdict(c.prompt, c.output, c.kept_busy), (CheckVerdict{c.state, c.detail, false}))
            << c.detail;
}

// The steps build on one timing object, so their order matters. First 6000 tokens over 2 s give
// 3000, then the server's own rate replaces that, then other work overrules the rate. A first
// output at zero seconds counts as no reply, which avoids a division by zero, and an unusable
// timing is reported ahead of that.
TEST(CompatJudgements, PromptSpeedAndItsNotes) {
    LongPromptTiming t;
    t.usable = true;
    t.prompt_tokens = 6000;
    t.reply.first_output = Seconds(2.0);
    EXPECT_NEAR(*prompt_speed(t).speed, 3000.0, 1e-9);
    t.reply.reply.timings = SpeedReadings{850.4f, std::nullopt};
    EXPECT_NEAR(*prompt_speed(t).speed, 850.4, 1e-4);
    t.busy = true;
    EXPECT_EQ(prompt_speed(t).note, "the prompt speed is not measured: other work on this provider");
    t.busy = false;
    t.reply.reply.timings.reset();
    t.reply.first_output = Seconds(0);
    EXPECT_EQ(prompt_speed(t).note, "the prompt speed is not measured: no reply came back to time");
    t.usable = false;
    EXPECT_EQ(prompt_speed(t).note, "the prompt speed is not measured: the server gave no token count");
}

}  // namespace
}  // namespace tavlen::providers
