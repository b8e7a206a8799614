/*
 * Turns the outcome of a compatibility check into what a report shows, and builds the requests and
 * prompts that the checks send. The provider kind and the listing's server name pick a ServerKind,
 * which together with the check's id picks one cell of a constant advice table. That text is
 * copied into the report only when the state is Missing. The table is indexed by the numeric
 * values of CheckId and ServerKind, so the order of both enumerations is part of its contract.
 * Nothing is kept here between calls; the functions change only the report or the check list they
 * are handed.
 */
#include "providers/compat_helpers.hpp"

#include <array>

#include <fmt/format.h>

#include "core/unicode_text.hpp"
#include "providers/model_listing.hpp"
#include "providers/tool_test.hpp"

namespace tavlen::providers {

namespace {

using storage::CheckId;
using storage::CheckState;

// The advice texts are views of string literals, so a view handed out by check_advice stays valid
// for the whole program.
constexpr std::string_view kToolsVllm =
    "Start vLLM with --enable-auto-tool-choice and a --tool-call-parser that matches the model. Some models also need their own chat template.";
constexpr std::string_view kToolsLlamaCpp =
    "Start llama-server with --jinja so the model's chat template is used for tool calls. Some models cannot call tools well whatever the setting.";
constexpr std::string_view kToolsOllama =
    "Pick a model that Ollama lists as supporting tools. Models without that label will not call tools reliably.";
constexpr std::string_view kToolsLmStudio =
    "Use a model that LM Studio marks as supporting tool use, and update LM Studio if tool calls still fail.";
constexpr std::string_view kToolsOther =
    "The server or the model does not handle this well. Check that the server is set up for tool calling with this model, or try another model.";
constexpr std::string_view kTokenCounts =
    "The server did not report how many tokens a prompt used. Tavlen falls back to estimates. A newer version of the server may report them.";
constexpr std::string_view kJsonReplies =
    "The model sometimes answers with text that is not valid JSON. No server setting is known to fix this; a larger or better instruction-tuned model usually follows the format more reliably.";
constexpr std::string_view kWindowVllm = "Set the context length with --max-model-len when starting vLLM.";
constexpr std::string_view kWindowLlamaCpp =
    "Set the context length with --ctx-size when starting llama-server. It is shared between slots, so more parallel slots leave less for each.";
constexpr std::string_view kWindowOllama =
    "Tavlen asks Ollama for the window in the model's Modelfile, or the largest the model supports, with every request, so the OLLAMA_CONTEXT_LENGTH environment variable has no effect here. Set PARAMETER num_ctx in a Modelfile to a window that fits your memory, and run ollama create.";
constexpr std::string_view kWindowLmStudio =
    "Raise the context length when loading the model in LM Studio, or with lms load --context-length.";
constexpr std::string_view kWindowOther =
    "Raise the context length in the server's settings, and make sure the model supports a window that large.";
constexpr std::string_view kCacheElsewhere =
    "The server does not seem to reuse an earlier prompt, so every turn reads the whole history again. Check the server's settings for prompt or prefix caching.";
constexpr std::string_view kLongRun =
    "A long run failed partway. This often comes from a small context window or a slow server, so check the context window and speed results first. The model itself may also lose track of a long conversation.";
constexpr std::string_view kSpeed =
    "This may depend on the hardware or the model, and no setting may fix it. A smaller or more compressed model usually runs faster.";

using AdviceRow = std::array<std::string_view, 5>;

// Rows: the checks from tool_calls to speed; columns: ServerKind in its order.
constexpr std::array<AdviceRow, 11> kAdvice = {{
    {kToolsVllm, kToolsLlamaCpp, kToolsOllama, kToolsLmStudio, kToolsOther},
    {kToolsVllm, kToolsLlamaCpp, kToolsOllama, kToolsLmStudio, kToolsOther},
    {kToolsVllm, kToolsLlamaCpp, kToolsOllama, kToolsLmStudio, kToolsOther},
    {kTokenCounts, kTokenCounts, kTokenCounts, kTokenCounts, kTokenCounts},
    {kJsonReplies, kJsonReplies, kJsonReplies, kJsonReplies, kJsonReplies},
    {"Start vLLM with a --reasoning-parser that matches the model, so its thinking comes back separately.",
     "Check the --reasoning-format setting of llama-server, so the model's thinking comes back separately.",
     "Use a model that Ollama lists as supporting thinking. Others do not return it.",
     "Use a model that LM Studio marks as reasoning, and check that its reasoning output is separated from the reply in the model's settings.",
     "The server may not separate the model's thinking from its reply. Check the server's reasoning setting, or ignore this if the model does not think."},
    {kWindowVllm, kWindowLlamaCpp, kWindowOllama, kWindowLmStudio, kWindowOther},
    {kWindowVllm, kWindowLlamaCpp, kWindowOllama, kWindowLmStudio, kWindowOther},
    {"Prefix caching is off. Remove --no-enable-prefix-caching from the vLLM command (or pass --enable-prefix-caching) and restart.",
     "Prompt caching looks off. Do not start llama-server with --no-cache-prompt. With several slots, a request may land on one that has not seen the prompt.",
     kCacheElsewhere, kCacheElsewhere, kCacheElsewhere},
    {kLongRun, kLongRun, kLongRun, kLongRun, kLongRun},
    {kSpeed, kSpeed, kSpeed, kSpeed, kSpeed},
}};

// A fixed ratio, not a tokenizer's count, so the server may count a different number of tokens for
// the same prompt.
constexpr std::size_t kCharsPerToken = 3;
// Counted in characters, not bytes: 80 two-byte letters take 160 bytes and still fit.
constexpr std::size_t kShortenedChars = 80;

}  // namespace

// The provider kind is tested first, so the name matters only for an OpenAI-compatible provider.
// Names are compared exactly, case included: "vllm" gives Other.
ServerKind server_kind_of(ProviderKind kind, std::string_view server) {
    if (kind == ProviderKind::Ollama) return ServerKind::Ollama;
    if (server == kServerVllm) return ServerKind::Vllm;
    if (server == kServerLlamaCpp) return ServerKind::LlamaCpp;
    if (server == kServerLmStudio) return ServerKind::LmStudio;
    return ServerKind::Other;
}

std::optional<std::string_view> check_advice(CheckId check, ServerKind server) {
    if (check == CheckId::ModelListed) return std::nullopt;
    // ModelListed has no row, so the check with value 1 reads row 0. A new check or server kind
    // needs its row or column at the matching place; at() throws std::out_of_range for an index
    // beyond the table.
    return kAdvice.at(std::size_t(check) - 1).at(std::size_t(server));
}

// Fills the first entry with this id and stops. The outcome is taken by value so that its detail
// can be moved into the report.
void advice_for_check(storage::CompatReport& report, ServerKind server, CheckId check, CheckOutcome outcome) {
    std::optional<std::string> advice;
    if (outcome.state == CheckState::Missing)
        if (const auto text = check_advice(check, server)) advice = std::string(*text);
    for (auto& entry : report.checks) {
        if (entry.id != check) continue;
        entry.state = outcome.state;
        entry.detail = std::move(outcome.detail);
        // Assigned even when empty, so a check that was Missing and is now Unknown loses its
        // earlier advice.
        entry.advice = std::move(advice);
        // Both strings have been moved from by now, so going on to a second match would store
        // unspecified text.
        return;
    }
}

// Fields not set here, such as max_tokens and thinking, keep the defaults of ChatRequest. The
// messages are moved in, so a caller that needs them again passes a copy.
ChatRequest build_compat_request(const CompatRun& run, std::vector<RequestMessage> messages, bool with_tool, bool json) {
    ChatRequest request;
    request.model = run.model_id;
    request.messages = std::move(messages);
    if (with_tool) request.tools.push_back(get_weather_tool());
    request.num_ctx = run.num_ctx;
    request.json = json;
    return request;
}

void mark_unrun_checks(std::vector<storage::CheckResult>& checks, std::string_view reason) {
    // Replacing the placeholder makes the first reason stick: a later call finds no detail equal
    // to kNotRun and changes nothing, unless the reason was that same text.
    for (auto& check : checks)
        if (check.state == CheckState::NotRun && check.detail == kNotRun) check.detail = std::string(reason);
}

// The random reference comes first because a prefix cache matches from the start of a prompt; at
// the end it would leave the records before it reusable.
std::string build_long_prompt(std::uint32_t target_tokens) {
    const std::size_t budget = kCharsPerToken * target_tokens;
    std::string text = fmt::format("Reference {}{}. ", random_reference_code(), random_reference_code());
    // The loop passes the budget by less than one record, which is at most 81 characters, and the
    // closing sentence takes 24 after the cut. The 128 spare bytes cover either, so the string
    // need not grow again.
    text.reserve(budget + 128);
    // The reference is 24 characters long, so a target of 8 tokens or fewer is filled by it alone
    // and gets no record.
    for (std::uint64_t i = 0; text.size() < budget; ++i) {
        // The multiplication scatters the numbers of neighbouring records: i = 2 gives a = 15838 %
        // 10000 = 5838 and b = 209458 % 100000 = 9458. Neither factor shares a divisor with its
        // modulus, so b, and with it the whole record, repeats only after 100000 records.
        const std::uint64_t a = i * 7919 % 10000;
        const std::uint64_t b = i * 104729 % 100000;
        fmt::format_to(std::back_inserter(text), "Record {} {}: the quick brown fox jumps over the lazy dog, code {} {}. ",
                       a, b, b, a);
    }
    // Every character so far is ASCII, so any byte count is a character boundary.
    text.resize(budget);
    // Added after the cut so that the instruction stays whole. The result is 24 characters over
    // the budget: 1000 tokens give 3024.
    text += " Reply with the word ok.";
    return text;
}

std::string shorten_text(std::string_view text) {
    const auto trimmed = core::trim_white_space(text);
    const auto head = core::first_chars(trimmed, kShortenedChars);
    // The head is the start of the trimmed text, so equal byte sizes mean that nothing was cut.
    // The dots come on top of the limit, which makes a shortened text 83 characters long.
    if (head.size() == trimmed.size()) return std::string(trimmed);
    return fmt::format("{}...", head);
}

}  // namespace tavlen::providers
