/*
 * Compares the advice lookup, the report update, the request builder, the long prompt and the text
 * shortener with literal results. The advice texts are spelled out again here, so a misplaced
 * table cell shows up as a wrong text. One report is carried through several updates to show that
 * a later outcome replaces an earlier one. The prompt's reference is random, so its test checks
 * the form of that part and the exact text of the rest.
 */
#include "providers/compat_helpers.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "providers/tool_test.hpp"

namespace tavlen::providers {
namespace {

using storage::CheckId;
using storage::CheckResult;
using storage::CheckState;

// The server name is filler: advice_for_check takes the server kind as an argument and does not
// read it from the report.
storage::CompatReport report_of(std::vector<CheckResult> checks) {
    storage::CompatReport report;
    report.server = "Ollama";
    report.checks = std::move(checks);
    return report;
}

// The three tool rows hold the same texts, and so do the two window rows, so a shift within those
// groups would go unnoticed. The cases from the rows between and after them are the ones that
// reveal it.
TEST(CompatAdvice, TheTableGivesEachServerItsOwnText) {
    const struct {
        CheckId check;
        ServerKind server;
        std::string_view advice;
    } cases[] = {
        {CheckId::StreamedToolCalls, ServerKind::Vllm,
         "Start vLLM with --enable-auto-tool-choice and a --tool-call-parser that matches the model. Some models also need "
         "their own chat template."},
        {CheckId::ToolResults, ServerKind::Other,
         "The server or the model does not handle this well. Check that the server is set up for tool calling with this "
         "model, or try another model."},
        {CheckId::Reasoning, ServerKind::LmStudio,
         "Use a model that LM Studio marks as reasoning, and check that its reasoning output is separated from the reply "
         "in the model's settings."},
        {CheckId::LongPrompt, ServerKind::Ollama,
         "Tavlen asks Ollama for the window in the model's Modelfile, or the largest the model supports, with every "
         "request, so the OLLAMA_CONTEXT_LENGTH environment variable has no effect here. Set PARAMETER num_ctx in a "
         "Modelfile to a window that fits your memory, and run ollama create."},
        {CheckId::ContextWindow, ServerKind::LlamaCpp,
         "Set the context length with --ctx-size when starting llama-server. It is shared between slots, so more parallel "
         "slots leave less for each."},
        {CheckId::PrefixCache, ServerKind::LlamaCpp,
         "Prompt caching looks off. Do not start llama-server with --no-cache-prompt. With several slots, a request may "
         "land on one that has not seen the prompt."},
        {CheckId::PrefixCache, ServerKind::LmStudio,
         "The server does not seem to reuse an earlier prompt, so every turn reads the whole history again. Check the "
         "server's settings for prompt or prefix caching."},
        {CheckId::TokenCounts, ServerKind::Vllm,
         "The server did not report how many tokens a prompt used. Tavlen falls back to estimates. A newer version of the "
         "server may report them."},
        {CheckId::Speed, ServerKind::Ollama,
         "This may depend on the hardware or the model, and no setting may fix it. A smaller or more compressed model "
         "usually runs faster."},
    };
    // On failure the two numbers printed locate the cell: the row is the check's number minus 1,
    // the column is the server's number.
    for (const auto& c : cases) EXPECT_EQ(check_advice(c.check, c.server), c.advice) << int(c.check) << " " << int(c.server);
    // Covers the early return, since this check has no row to look up.
    EXPECT_EQ(check_advice(CheckId::ModelListed, ServerKind::Other), std::nullopt);
}

// The same report runs through all the steps, so each expectation depends on the calls before it.
// ToolCalls goes from NotRun to Missing to Unknown.
TEST(CompatAdvice, OnlyAMissingStateCarriesAdvice) {
    auto report = report_of({{CheckId::ModelListed, CheckState::NotRun, "not run", std::nullopt},
                             {CheckId::ToolCalls, CheckState::NotRun, "not run", std::nullopt}});
    advice_for_check(report, ServerKind::Ollama, CheckId::ToolCalls, {CheckState::Missing, "no call"});
    EXPECT_EQ(report.checks[1], (CheckResult{CheckId::ToolCalls, CheckState::Missing, "no call",
                                             std::string(*check_advice(CheckId::ToolCalls, ServerKind::Ollama))}));
    // The comparison above takes its expected advice from check_advice itself and would agree even
    // with the wrong column; this literal text does not.
    EXPECT_TRUE(report.checks[1].advice->starts_with("Pick a model that Ollama lists as supporting tools."));

    // The advice left by the previous call has to go. The whole entry is compared, so a leftover
    // would fail the test.
    advice_for_check(report, ServerKind::Ollama, CheckId::ToolCalls, {CheckState::Unknown, "timed out"});
    EXPECT_EQ(report.checks[1], (CheckResult{CheckId::ToolCalls, CheckState::Unknown, "timed out", std::nullopt}));

    // Missing alone is not enough for advice: the lookup has none for ModelListed, so the field
    // stays empty.
    advice_for_check(report, ServerKind::Ollama, CheckId::ModelListed, {CheckState::Missing, "the model is not listed"});
    EXPECT_EQ(report.checks[0], (CheckResult{CheckId::ModelListed, CheckState::Missing, "the model is not listed", std::nullopt}));

    // A check the report has no entry for changes nothing.
    const auto before = report;
    advice_for_check(report, ServerKind::Ollama, CheckId::Speed, {CheckState::Missing, "slow"});
    EXPECT_EQ(report, before);
}

TEST(CompatAdvice, ServerKindFollowsTheListingsName) {
    EXPECT_EQ(server_kind_of(ProviderKind::Ollama, "OpenAI-compatible"), ServerKind::Ollama);
    EXPECT_EQ(server_kind_of(ProviderKind::OpenAiCompatible, "vLLM"), ServerKind::Vllm);
    EXPECT_EQ(server_kind_of(ProviderKind::OpenAiCompatible, "llama.cpp"), ServerKind::LlamaCpp);
    EXPECT_EQ(server_kind_of(ProviderKind::OpenAiCompatible, "LM Studio"), ServerKind::LmStudio);
    // The counterpart of the first case: only the provider kind leads to ServerKind::Ollama, and
    // the name "Ollama" on an OpenAI-compatible provider does not.
    EXPECT_EQ(server_kind_of(ProviderKind::OpenAiCompatible, "Ollama"), ServerKind::Other);
    EXPECT_EQ(server_kind_of(ProviderKind::OpenAiCompatible, "vllm"), ServerKind::Other);
}

TEST(CompatRequest, CarriesTheRunsModelAndWindowAndTheToolOnlyWhenAsked) {
    const CompatRun run{"qwen3:8b", 32768};
    // Both calls below copy this vector into their by-value parameter, so the move inside the
    // first leaves it whole for the second.
    std::vector<RequestMessage> messages{{"hi", {}, std::nullopt, MessageRole::User}};
    const auto with = build_compat_request(run, messages, true, true);
    EXPECT_EQ(with.model, "qwen3:8b");
    ASSERT_EQ(with.messages.size(), 1u);
    EXPECT_EQ(with.messages[0].content, "hi");
    ASSERT_EQ(with.tools.size(), 1u);
    EXPECT_EQ(with.tools[0], get_weather_tool());
    EXPECT_EQ(with.num_ctx, 32768u);
    // Neither max_tokens nor thinking is set by the builder, so these expectations pin the
    // defaults of ChatRequest.
    EXPECT_EQ(with.max_tokens, std::nullopt);
    EXPECT_TRUE(with.json);
    EXPECT_EQ(with.thinking, ThinkingLevel::Default);

    const auto without = build_compat_request(CompatRun{"m", std::nullopt}, messages, false, false);
    EXPECT_TRUE(without.tools.empty());
    EXPECT_EQ(without.num_ctx, std::nullopt);
    EXPECT_FALSE(without.json);
}

TEST(CompatRequest, UnrunChecksGetTheReasonUnlessTheirDetailWasWritten) {
    // The first entry has the placeholder but a finished state, the second has both the
    // placeholder and NotRun, and the third is NotRun with a detail of its own. Only the second
    // may change.
    std::vector<CheckResult> checks{{CheckId::ModelListed, CheckState::Missing, "not run", std::nullopt},
                                    {CheckId::ToolCalls, CheckState::NotRun, "not run", std::nullopt},
                                    {CheckId::ToolResults, CheckState::NotRun, "skipped: no tool call", std::nullopt}};
    mark_unrun_checks(checks, "the model is not listed");
    EXPECT_EQ(checks[0].detail, "not run");
    EXPECT_EQ(checks[1].detail, "the model is not listed");
    EXPECT_EQ(checks[2].detail, "skipped: no tool call");
}

TEST(LongPrompt, IsThreeCharactersPerTokenOfRecordsBehindAReference) {
    // A budget of 0 cuts away everything, the reference included, and leaves just the closing
    // sentence.
    EXPECT_EQ(build_long_prompt(0), " Reply with the word ok.");
    // Ten tokens allow 30 characters: 24 for the reference and six for the start of the first
    // record, "Record". The closing sentence adds 24, which makes 54.
    const auto ten = build_long_prompt(10);
    ASSERT_EQ(ten.size(), 54u);
    EXPECT_TRUE(ten.starts_with("Reference ")) << ten;
    // The two codes join into twelve digits at offsets 10 to 21. Their values are random, so only
    // their form is checked.
    EXPECT_TRUE(std::all_of(ten.begin() + 10, ten.begin() + 22, [](char c) { return c >= '0' && c <= '9'; })) << ten;
    EXPECT_EQ(ten.substr(22), ". Record Reply with the word ok.");

    const auto long_prompt = build_long_prompt(1000);
    ASSERT_EQ(long_prompt.size(), 3024u);
    EXPECT_TRUE(long_prompt.ends_with(" Reply with the word ok."));
    // Skips "Reference ", the twelve digits and ". ", which is 10 + 12 + 2 = 24 characters, so
    // that the rest can be compared exactly.
    const std::string records = long_prompt.substr(24);
    // The records for i = 0, 1 and 2. For i = 1, b is 104729 % 100000 = 4729 while a is still
    // below its modulus; for i = 2 both wrap. Each record ends with the pair in reverse order.
    EXPECT_TRUE(records.starts_with("Record 0 0: the quick brown fox jumps over the lazy dog, code 0 0. "
                                    "Record 7919 4729: the quick brown fox jumps over the lazy dog, code 4729 7919. "
                                    "Record 5838 9458: the quick brown fox jumps over the lazy dog, code 9458 5838. "))
        << records.substr(0, 300);
    // The reference differs from prompt to prompt, so a server cannot answer from an earlier one.
    EXPECT_NE(build_long_prompt(1000).substr(0, 22), long_prompt.substr(0, 22));
}

TEST(ShortenText, TrimsAndCutsAtEightyCharacters) {
    // Each letter is one character of two bytes in UTF-8, so the string has 162 bytes and its
    // first 160 hold exactly 80 characters. A limit counted in bytes would cut it after 40
    // letters.
    const std::string e81 = [] {
        std::string s;
        for (int i = 0; i < 81; ++i) s += "é";
        return s;
    }();
    // The pairs of 80 and 81 characters sit on either side of the limit, once in ASCII and once in
    // two-byte letters. The last three cases cover trimming, with Unicode spaces and with a text
    // of nothing but white space.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {std::string(80, 'a'), std::string(80, 'a')},
        {std::string(81, 'a'), std::string(80, 'a') + "..."},
        {e81, e81.substr(0, 160) + "..."},
        {e81.substr(0, 160), e81.substr(0, 160)},
        {" \n\t answer 391\n\n", "answer 391"},
        {"\u3000ok\u00a0", "ok"},
        {"  \n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(shorten_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tavlen::providers
