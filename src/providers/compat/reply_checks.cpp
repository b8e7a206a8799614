/*
 * Judges what a single plain reply carries: a token count, a JSON object or the model's thinking.
 * The public checks hand their step to run_attempts; the step makes its request or probe and turns
 * the outcome into passed, failed, a final state of its own choosing, or an error. The steps
 * themselves write nothing to the run, so they need no order among each other.
 */
#include <fmt/format.h>

#include "core/json_reader.hpp"
#include "core/unicode_text.hpp"
#include "providers/compat/check_steps.hpp"
#include "providers/tool_test.hpp"

namespace tavlen::providers {

namespace {

using storage::CheckId;
using storage::CheckState;

std::vector<RequestMessage> reply_check_question(std::string_view text) {
    return {RequestMessage{std::string(text), {}, std::nullopt, MessageRole::User}};
}

core::Task<StepOutcome> token_counts_step(CheckRun& run) {
    const auto request = run.request(reply_check_question("Reply with the word ok."), false, false);
    auto sent = co_await send_check_request(run, request);
    if (!sent) co_return std::move(sent.error());
    // Tested before the usage: a reply the server gave up on says nothing about its counting, so
    // the state is Unknown and not a failure.
    if (sent->reply.finish_reason == "error")
        co_return StepFinal{CheckState::Unknown, "the server gave up on the reply"};
    // The presence of the count decides here, not its size; long_prompt_step is where a count is
    // compared with an estimate.
    if (sent->reply.usage && sent->reply.usage->prompt_tokens)
        co_return StepPassed{
            fmt::format("the server counted {} prompt tokens", *sent->reply.usage->prompt_tokens)};
    co_return StepFailed{"the server did not report how many tokens were used"};
}

core::Task<StepOutcome> json_replies_step(CheckRun& run) {
    const auto request = run.request(
        reply_check_question(
            "Answer with one JSON object with the keys \"city\" (a string) and \"temperature\" (a number) for Oslo, and nothing else."),
        false, true);
    auto sent = co_await send_check_request(run, request);
    if (!sent) co_return std::move(sent.error());
    // Tested before parsing, so that a reply cut short is reported as such and not as bad JSON.
    if (sent->reply.finish_reason == "length" || sent->reply.finish_reason == "error")
        co_return StepFailed{"the reply ended before it was done"};
    // White space around the object is allowed and a repeated key keeps its last value. The top
    // level must be an object: {"city": "Oslo"} passes, while ["Oslo"] parses but fails.
    const auto value =
        core::json::parse_json(core::trim_white_space(sent->text), core::json::DuplicateKeys::KeepLast);
    if (value && value->is_object()) co_return StepPassed{"the reply was a JSON object"};
    co_return StepFailed{"the reply was not a JSON object: " + shorten_text(sent->text)};
}

core::Task<StepOutcome> reasoning_step(CheckRun& run) {
    if (run.cancel.is_cancelled()) co_return ProviderError::cancelled();
    // This probe is not sent through send_check_request, hence the cancel test just before it.
    auto thought = co_await probe_think_start(run.ctx, run.endpoint, run.model_id, run.cancel);
    if (!thought) co_return std::move(thought.error());
    if (*thought) co_return StepPassed{"the reply carried the model's thinking"};
    // Both endings are failures; what the listing says about reasoning only changes the wording.
    if (run.listed.capabilities.reasoning == Capability::Yes)
        co_return StepFailed{"the server says the model thinks, but no thinking came back"};
    co_return StepFailed{
        "no thinking came back; a model that does not think looks the same as a server with no reasoning parser"};
}

}  // namespace

core::Task<CheckResultOr> check_token_counts(CheckRun& run) {
    co_return co_await run_attempts(run, attempts_for(CheckId::TokenCounts, Capability::Unknown),
                                    token_counts_step);
}

core::Task<CheckResultOr> check_json_replies(CheckRun& run) {
    co_return co_await run_attempts(run, attempts_for(CheckId::JsonReplies, Capability::Unknown),
                                    json_replies_step);
}

core::Task<CheckResultOr> check_reasoning(CheckRun& run) {
    // The listing's word on reasoning goes into the choice of attempts here, where the two checks
    // above pass Unknown.
    co_return co_await run_attempts(run, attempts_for(CheckId::Reasoning, run.listed.capabilities.reasoning),
                                    reasoning_step);
}

}  // namespace tavlen::providers
