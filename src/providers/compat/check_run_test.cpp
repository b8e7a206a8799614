/*
 * Plays whole compatibility runs against a scripted model server and checks the report they
 * return. Several tests serve a capable model and queue one bad answer, tied by a phrase to the
 * question of a single check, so the other checks meet an ordinary server. Such an answer has to
 * be queued before run_capable, which returns only when the run is over. The fixture notes each
 * check announced as progress, and the server's request log shows how often a question was asked.
 */
#include "providers/compat/check_run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "providers/compat/compat_test_support.hpp"
#include "providers/compat_helpers.hpp"
#include "testing/capable_model.hpp"
#include "testing/model_server_presets.hpp"
#include "testing/scripted_server.hpp"

namespace tavlen::providers {
namespace {

using nlohmann::json;
using storage::CheckId;
using storage::CheckState;
using tavlen::testing::CapableFlavour;
using tavlen::testing::CapableModel;
using tavlen::testing::RecordedRequest;
using tavlen::testing::RouteKey;
using tavlen::testing::ScriptedAnswer;
using tavlen::testing::ScriptedServer;

using testing::check;
using testing::kCompatOllamaChat;
using testing::kCompatOpenAiChat;
// These phrases are searched for in the raw request body, both to aim a queued answer at one check
// and to count that check's requests.
constexpr const char* kJsonQuestion = "Answer with one JSON object";
constexpr const char* kThinkQuestion = "What is 17 * 23?";
// Holds the key and both quotes, so it matches a message that is exactly this sentence and not a
// longer one containing it. It relies on the body being written without a space after the colon.
constexpr const char* kTokenQuestion = "\"content\":\"Reply with the word ok.\"";

// The checks that only run once tool calls work.
bool needs_tools(CheckId id) {
    return id == CheckId::ToolResults || id == CheckId::StreamedToolCalls || id == CheckId::LongRun;
}

// Both run helpers append to the same progress list, so a test that runs more than once finds all
// its runs in it, one after the other.
class CompatRunTest : public ::testing::Test {
  protected:
    ScriptedServer server;
    core::CancelToken cancel;
    std::vector<CheckId> progress;

    Endpoint endpoint(ProviderKind kind) const { return testing::endpoint_of(server, kind); }

    std::expected<CompatOutcome, ProviderError> run(const Endpoint& target, const std::string& model = "m") {
        // A named local, as run_compat_checks asks of those who hand it callbacks.
        OnProgress on_progress = [this](CheckId id) { progress.push_back(id); };
        return testing::run_checks(
            target, model, cancel, [] { return false; }, on_progress);
    }

    // The capable model served on `on` (the fixture's server by default), run to its end.
    CompatOutcome run_capable(const CapableModel& model = {}, ScriptedServer* on = nullptr) {
        OnProgress on_progress = [this](CheckId id) { progress.push_back(id); };
        // Tests with several runs pass a new server for each, so that neither the served model nor
        // the request log carries over.
        return testing::run_capable_on(
            on ? *on : server, model, cancel, [] { return false; }, on_progress);
    }

    // Looks only at the fixture's server; requests sent to a server passed to run_capable are not
    // found here.
    std::vector<RecordedRequest> requests_holding(const std::string& text) const {
        return testing::requests_holding(server, text);
    }
};

// The listing is the one check whose failure leaves nothing to test, so all others end as not run
// with the same reason and only the listing is announced.
TEST_F(CompatRunTest, ListingThatFailsEndsTheRunWithItsReason) {
    // The inner server is destroyed at the end of its block, which leaves a port number that
    // nothing listens on, so the connection is refused.
    std::uint16_t closed_port = 0;
    {
        ScriptedServer gone;
        closed_port = gone.port();
    }
    const Endpoint closed{*core::parse_url("http://127.0.0.1:" + std::to_string(closed_port) + "/v1"),
                          std::nullopt, ProviderKind::OpenAiCompatible};
    auto outcome = run(closed);
    ASSERT_TRUE(outcome);
    // The name set at the start stays, because it is replaced only after a listing that succeeded.
    EXPECT_EQ(outcome->report.server, "unknown");
    EXPECT_EQ(outcome->report.tested_at, "");
    const auto& listed = check(*outcome, CheckId::ModelListed);
    EXPECT_EQ(listed.state, CheckState::Unknown);
    EXPECT_TRUE(listed.detail.starts_with("could not list the models: could not reach the server: "))
        << listed.detail;
    EXPECT_FALSE(listed.advice);
    // Entry 0 is the listing itself. Comparing the whole entry also shows that each index holds
    // the check with that number.
    for (std::size_t i = 1; i < 12; ++i)
        EXPECT_EQ(outcome->report.checks[i],
                  (storage::CheckResult{CheckId(i), CheckState::NotRun, "the models could not be listed",
                                        std::nullopt}));
    EXPECT_FALSE(outcome->tools_passed);
    EXPECT_EQ(progress, std::vector<CheckId>{CheckId::ModelListed});
}

// The two ids differ only in upper and lower case, and that is enough for the model to count as
// not listed. The server's name is still known, since the listing itself succeeded.
TEST_F(CompatRunTest, ModelIdsMatchByteForByte) {
    server.load_script(tavlen::testing::openai_preset(std::vector<std::string>{"qwen3:8b"}));
    auto outcome = run(endpoint(ProviderKind::OpenAiCompatible), "Qwen3:8B");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->report.server, "OpenAI-compatible");
    // Missing is the state that can bring advice, but a model that is not listed gets none.
    EXPECT_EQ(check(*outcome, CheckId::ModelListed),
              (storage::CheckResult{CheckId::ModelListed, CheckState::Missing,
                                    "the server does not list this model", std::nullopt}));
    for (std::size_t i = 1; i < 12; ++i)
        EXPECT_EQ(outcome->report.checks[i].detail, "the model is not listed");
    EXPECT_EQ(progress, std::vector<CheckId>{CheckId::ModelListed});
}

TEST_F(CompatRunTest, TokenFiredBeforeTheRunCancelsItWithoutProgress) {
    // A capable model is served so that nothing but the token can end the run.
    serve_capable_model(server, {});
    cancel.cancel();
    auto outcome = run(endpoint(ProviderKind::OpenAiCompatible));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, ProviderError::Kind::Cancelled);
    EXPECT_TRUE(progress.empty());
    // The token is looked at before the first request, so not even a connection is opened.
    EXPECT_EQ(server.connections(), 0u);
}

// The 429 meets the JSON check, which sits in the middle of the order: the results before it must
// survive and the checks after it must not start.
TEST_F(CompatRunTest, BusyServerStopsTheRunAndKeepsEarlierResults) {
    ScriptedAnswer busy = ScriptedAnswer::text(429, "busy");
    // The answer waits for a request holding this phrase; the requests of the earlier checks pass
    // it by and get the capable model's replies.
    busy.when_body_contains = kJsonQuestion;
    server.enqueue(kCompatOpenAiChat, busy);
    const auto o = run_capable();
    EXPECT_EQ(check(o, CheckId::ModelListed).state, CheckState::Ok);
    EXPECT_EQ(check(o, CheckId::TokenCounts).state, CheckState::Ok);
    EXPECT_EQ(check(o, CheckId::JsonReplies),
              (storage::CheckResult{CheckId::JsonReplies, CheckState::Unknown,
                                    "the server is busy (429): busy", std::nullopt}));
    for (std::size_t i = std::size_t(CheckId::Reasoning); i < 12; ++i) {
        // From Reasoning on, this leaves out only the long run, so the loop makes no claim about
        // that entry.
        if (needs_tools(CheckId(i))) continue;
        EXPECT_EQ(o.report.checks[i].state, CheckState::NotRun) << i;
        EXPECT_EQ(o.report.checks[i].detail, "the run stopped before this check") << i;
    }
    // The next question was never sent, which shows that the run stopped and did not merely mark
    // its entries.
    EXPECT_TRUE(requests_holding(kThinkQuestion).empty());
    EXPECT_EQ(progress.back(), CheckId::JsonReplies);
}

TEST_F(CompatRunTest, ServerErrorStatusStopsTheRun) {
    ScriptedAnswer down = ScriptedAnswer::text(503, "overloaded");
    down.when_body_contains = kTokenQuestion;
    server.enqueue(kCompatOpenAiChat, down);
    const auto o = run_capable();
    const auto& counts = check(o, CheckId::TokenCounts);
    EXPECT_EQ(counts.state, CheckState::Unknown);
    EXPECT_TRUE(counts.detail.starts_with("the server could not be used (503): ")) << counts.detail;
    EXPECT_EQ(check(o, CheckId::JsonReplies).detail, "the run stopped before this check");
    // A status is an answer from the server, so the single resend for a server that could not be
    // reached does not apply.
    EXPECT_EQ(requests_holding(kTokenQuestion).size(), 1u);
}

// A 400 takes the check's own failure state, here Unknown, the same state a busy server gives. The
// difference is that the run does not stop: the question is asked once, and progress still reaches
// Speed, the last check.
TEST_F(CompatRunTest, RefusedReasoningRequestIsNotRepeatedAndTheRunGoesOn) {
    ScriptedAnswer refused = ScriptedAnswer::text(400, "bad request");
    refused.when_body_contains = kThinkQuestion;
    server.enqueue(kCompatOpenAiChat, refused);
    const auto o = run_capable();
    EXPECT_EQ(check(o, CheckId::Reasoning),
              (storage::CheckResult{CheckId::Reasoning, CheckState::Unknown,
                                    "the server refused (400): bad request", std::nullopt}));
    EXPECT_EQ(requests_holding(kThinkQuestion).size(), 1u);
    EXPECT_NE(check(o, CheckId::Speed).detail, "the run stopped before this check");
    EXPECT_EQ(progress.back(), CheckId::Speed);
}

// The error comes as a line inside a stream that had started, not as a status. That counts as a
// failed attempt, so the question is asked 3 times before the check is Missing.
TEST_F(CompatRunTest, ErrorInsideTheStreamIsAFailedAttempt) {
    ScriptedAnswer crashed = tavlen::testing::ollama_lines_answer({json{{"error", "model crashed"}}});
    crashed.when_body_contains = kJsonQuestion;
    // Keeps the answer in place for all three attempts; served once, it would leave the second
    // attempt to the capable model, which would pass.
    crashed.repeat = true;
    server.enqueue(kCompatOllamaChat, crashed);
    const auto o = run_capable({.flavour = CapableFlavour::Ollama});
    EXPECT_EQ(requests_holding(kJsonQuestion).size(), 3u);
    const auto& replies = check(o, CheckId::JsonReplies);
    EXPECT_EQ(replies.state, CheckState::Missing);
    EXPECT_EQ(replies.detail, "the server reported an error: model crashed (tried 3 times)");
    // Advice depends on the kind of server, so the expected text is looked up for Ollama and not
    // written out.
    EXPECT_EQ(replies.advice, std::string(*check_advice(CheckId::JsonReplies, ServerKind::Ollama)));
}

TEST_F(CompatRunTest, TokenCountsByWhatTheReplyCarries) {
    {
        SCOPED_TRACE("no usage");
        // The check has a single attempt, so the detail carries no count of tries.
        const auto o = run_capable({.reports_usage = false});
        EXPECT_EQ(check(o, CheckId::TokenCounts).state, CheckState::Missing);
        EXPECT_EQ(check(o, CheckId::TokenCounts).detail,
                  "the server did not report how many tokens were used");
        // The capable model in its default flavour is recognised as a llama.cpp server, which
        // decides the advice.
        EXPECT_EQ(check(o, CheckId::TokenCounts).advice,
                  std::string(*check_advice(CheckId::TokenCounts, ServerKind::LlamaCpp)));
    }
    {
        SCOPED_TRACE("usage");
        ScriptedServer fresh;
        const auto o = run_capable({.prompt_tokens = 12}, &fresh);
        EXPECT_EQ(check(o, CheckId::TokenCounts),
                  (storage::CheckResult{CheckId::TokenCounts, CheckState::Ok,
                                        "the server counted 12 prompt tokens", std::nullopt}));
    }
}

// A reply that broke off does not show whether the server would have reported its token counts, so
// the result is Unknown without advice and not Missing.
TEST_F(CompatRunTest, ReplyThatGaveUpLeavesTokenCountsUndecided) {
    ScriptedAnswer gave_up = tavlen::testing::openai_stream_answer({json{
        {"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "error"}}})}}});
    gave_up.when_body_contains = kTokenQuestion;
    server.enqueue(kCompatOpenAiChat, gave_up);
    const auto o = run_capable();
    EXPECT_EQ(check(o, CheckId::TokenCounts),
              (storage::CheckResult{CheckId::TokenCounts, CheckState::Unknown,
                                    "the server gave up on the reply", std::nullopt}));
}

// Valid JSON is not enough: the array fails. Spaces around an object are accepted, but a code
// fence around it is not. A failed reply is quoted in the detail so the user can see what came
// back.
TEST_F(CompatRunTest, JsonRepliesMustBeOneObject) {
    const struct {
        std::string reply;
        CheckState state;
        std::string detail;
    } cases[] = {
        {"[1,2]", CheckState::Missing, "the reply was not a JSON object: [1,2] (tried 3 times)"},
        {" {\"t\": 3} ", CheckState::Ok, "the reply was a JSON object"},
        {"```json\n{\"t\": 3}\n```", CheckState::Missing,
         "the reply was not a JSON object: ```json\n{\"t\": 3}\n``` (tried 3 times)"},
    };
    for (const auto& c : cases) {
        ScriptedServer fresh;
        const auto o = run_capable({.json_text = c.reply}, &fresh);
        EXPECT_EQ(check(o, CheckId::JsonReplies).state, c.state) << c.reply;
        EXPECT_EQ(check(o, CheckId::JsonReplies).detail, c.detail) << c.reply;
        // Counts this check's requests and confirms that each one asks for JSON mode, the repeated
        // ones included.
        std::size_t asked = 0;
        for (const auto& r : fresh.requests()) {
            if (r.body.find(kJsonQuestion) == std::string::npos) continue;
            ++asked;
            EXPECT_EQ(r.json->at("response_format"), (json{{"type", "json_object"}}));
        }
        // A pass ends the attempts, so the good reply is asked for once and the bad ones 3 times.
        EXPECT_EQ(asked, c.state == CheckState::Ok ? 1u : 3u);
    }
}

// The listing claims thinking while the replies carry none. That claim gives the check its 3
// attempts and makes the failure Missing, with advice, where a model without it would end as
// Unknown.
TEST_F(CompatRunTest, ThinkingThatTheServerPromisesMustComeBack) {
    const auto o =
        run_capable({.flavour = CapableFlavour::Ollama, .reasoning = false, .lists_thinking = true});
    EXPECT_EQ(o.report.server, "Ollama");
    const auto& reasoning = check(o, CheckId::Reasoning);
    EXPECT_EQ(reasoning.state, CheckState::Missing);
    EXPECT_EQ(reasoning.detail,
              "the server says the model thinks, but no thinking came back (tried 3 times)");
    EXPECT_EQ(reasoning.advice, std::string(*check_advice(CheckId::Reasoning, ServerKind::Ollama)));
    EXPECT_EQ(requests_holding(kThinkQuestion).size(), 3u);
}

// The counterpart with the model's default settings: thinking in the reply passes the check, and a
// pass brings neither advice nor a count of tries.
TEST_F(CompatRunTest, ThinkingThatComesBackPasses) {
    const auto o = run_capable({.flavour = CapableFlavour::Ollama});
    EXPECT_EQ(check(o, CheckId::Reasoning),
              (storage::CheckResult{CheckId::Reasoning, CheckState::Ok,
                                    "the reply carried the model's thinking", std::nullopt}));
}

}  // namespace
}  // namespace tavlen::providers
