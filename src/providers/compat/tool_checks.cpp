/*
 * Finds out whether a model can call a tool, use what the tool returned, and keep doing so over a
 * long conversation. The steps build a message list, send it, and for the multi-turn ones append
 * the assistant's turn and then one answer per call before sending the list again. No real tool
 * runs: the weather results are made up here. The public checks wrap the steps in run_attempts,
 * and check_tool_results also reads a flag that its step leaves in the run.
 */
#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"
#include "core/unicode_text.hpp"
#include "providers/compat/check_steps.hpp"
#include "providers/tool_test.hpp"

namespace tavlen::providers {

namespace {

using storage::CheckId;
using storage::CheckState;

// The length of this list is also the number of tool results the long run has to collect, so
// adding a city makes the run longer and its prompts larger.
constexpr std::array<std::string_view, 10> kLongRunCities = {
    "Oslo",    "Bergen",       "Trondheim", "Stavanger", "Tromso",
    "Drammen", "Kristiansand", "Alesund",   "Bodo",      "Lillehammer"};
constexpr std::size_t kLongRunSteps = kLongRunCities.size();
constexpr std::string_view kNotesPhrase = "mild, wet and windy. ";
constexpr std::uint32_t kDefaultWindow = 8192;

RequestMessage tool_check_user(std::string text) {
    return {std::move(text), {}, std::nullopt, MessageRole::User};
}

// Repeats the model's own turn, text and calls together, so that the tool answers that follow have
// calls to refer to.
RequestMessage assistant_turn(const PlainReply& sent) {
    return {sent.text, sent.reply.tool_calls, std::nullopt, MessageRole::Assistant};
}

// The call's id ties the answer to its call; with several calls in one turn it is what tells the
// answers apart.
RequestMessage tool_answer(const ToolCall& call, std::string text) {
    return {std::move(text), {}, call.id, MessageRole::Tool};
}

// A call's arguments text read as JSON; null when it does not parse.
nlohmann::json arguments_json(const std::string& text) {
    // A repeated key is refused, so {"city": "Oslo", "city": "Bergen"} gives null. Callers rely on
    // null not being an object and treat such a call as unusable.
    auto parsed = core::json::parse_json(text, core::json::DuplicateKeys::Refuse);
    if (!parsed) return nullptr;
    return std::move(*parsed);
}

core::Task<StepOutcome> tool_calls_step(CheckRun& run) {
    if (run.cancel.is_cancelled()) co_return ProviderError::cancelled();
    auto outcome = co_await run_tool_test(run.ctx, run.endpoint, run.model_id, run.cancel);
    // Asked again after the test so that a cancel during it wins over whatever outcome the test
    // returned.
    if (run.cancel.is_cancelled()) co_return ProviderError::cancelled();
    if (!outcome) {
        // Running out of time leaves the question open, so it becomes Unknown; other errors are
        // passed on as they are.
        if (outcome.error().kind == ProviderError::Kind::Timeout)
            co_return StepFinal{CheckState::Unknown, "the model did not finish the tool test in time"};
        co_return std::move(outcome.error());
    }
    if (outcome->passed) co_return StepPassed{std::move(outcome->detail)};
    co_return StepFailed{std::move(outcome->detail)};
}

core::Task<StepOutcome> tool_results_step(CheckRun& run) {
    // Drawn anew for each attempt and placed only in the tool result, so the model can repeat it
    // only by having read that result.
    const std::string code = random_reference_code();
    std::vector<RequestMessage> messages{tool_check_user(
        fmt::format("{} Then repeat the reference code from its result in your answer.", kToolTestQuestion))};
    const auto first_request = run.request(messages, true, false);
    auto first = co_await send_check_request(run, first_request);
    if (!first) co_return std::move(first.error());
    if (first->reply.tool_calls.empty())
        co_return StepFailed{"the model answered in text instead of calling the tool"};

    // The order matters: the assistant's turn with its calls comes first, then an answer to each
    // call. Chat servers may reject a conversation in which a call is left unanswered.
    messages.push_back(assistant_turn(*first));
    for (const auto& call : first->reply.tool_calls)
        messages.push_back(
            tool_answer(call, fmt::format("Weather in Oslo: 7 C, light rain. Reference code: {}", code)));
    // Set once there is a result to send, before the request goes out. check_tool_results uses it
    // to tell a model that ignored a result from one that never called the tool.
    run.tool_result_sent = true;
    const auto second_request = run.request(std::move(messages), true, false);
    auto second = co_await send_check_request(run, second_request);
    if (!second) co_return std::move(second.error());
    if (second->text.find(code) != std::string::npos)
        co_return StepPassed{"the reply used the value from the tool result"};
    co_return StepFailed{"the reply left out the tool result: " + shorten_text(second->text)};
}

core::Task<StepOutcome> streamed_tool_calls_step(CheckRun& run) {
    const auto request = run.request({tool_check_user(std::string(kToolTestQuestion))}, true, false);
    auto sent = co_await send_check_request(run, request);
    if (!sent) co_return std::move(sent.error());
    if (sent->reply.tool_calls.empty()) co_return StepFailed{"the streamed reply held no tool call"};
    // Only the first call is judged. Arguments that do not parse reach check_tool_call as null.
    const auto& call = sent->reply.tool_calls.front();
    const auto verdict = check_tool_call(call.name, arguments_json(call.arguments));
    auto detail = "streamed: " + verdict.detail;
    if (verdict.passed) co_return StepPassed{std::move(detail)};
    co_return StepFailed{std::move(detail)};
}

std::uint32_t long_run_window(const CheckRun& run) {
    return run.context_window.value_or(kDefaultWindow);
}

}  // namespace

std::string long_run_notes(std::uint32_t window) {
    // The product is taken in 64 bits so that a large window cannot overflow. For a window of 8192
    // it gives 860, which holds 40 whole copies of the 21-character phrase, or 840 characters. The
    // limits of 100 and 1200 give 4 and 57 copies.
    const std::uint64_t length = std::clamp<std::uint64_t>(std::uint64_t(window) * 105 / 1000, 100, 1200);
    std::string notes;
    for (std::uint64_t i = 0; i < length / kNotesPhrase.size(); ++i) notes += kNotesPhrase;
    return notes;
}

namespace {

// Holds one growing conversation until there are at least as many tool results as cities, then
// asks for a closing reply. With a window of 8192 the ten notes alone add about 8400 characters,
// so the later requests test how the server copes with a filling context.
core::Task<StepOutcome> long_run_step(CheckRun& run) {
    const std::uint32_t window = long_run_window(run);
    const std::string notes = long_run_notes(window);
    std::optional<std::uint32_t> context;
    // Without a configured Ollama context the run asks for the window, but at most 8192: a window
    // of 32768 gives 8192 and one of 4096 gives 4096. The same value goes on each request of the
    // run. Other servers get none.
    if (run.ollama()) context = run.ollama_context ? *run.ollama_context : std::min(window, kDefaultWindow);

    std::vector<RequestMessage> messages{
        tool_check_user(fmt::format("Look up the weather in each of these cities with the get_weather tool, one city at a time, and wait for each result before asking for the next: {}. When you have all {}, answer with one sentence that sums them up.",
                                    fmt::join(kLongRunCities, ", "), kLongRunSteps))};
    std::size_t results = 0;
    // Counts results, not turns or distinct cities. Three calls in the first reply move the count
    // from 0 to 3, and the next request is reported as step 4. A reply without calls returns a
    // failure, so each pass adds at least one and the loop ends.
    while (results < kLongRunSteps) {
        const std::size_t step = results + 1;
        auto request = run.request(messages, true, false);
        request.num_ctx = context;
        auto sent = co_await send_check_request(run, request);
        if (!sent) co_return std::move(sent.error());
        // Comes before the calls are looked at, since a reply that was cut off may hold
        // half-written arguments.
        if (sent->reply.finish_reason == "length" || sent->reply.finish_reason == "error")
            co_return StepFailed{
                fmt::format("the reply ended before it was done at step {} of {}", step, kLongRunSteps)};
        if (sent->reply.tool_calls.empty())
            co_return StepFailed{fmt::format("the model stopped calling the tool at step {} of {}: {}", step,
                                             kLongRunSteps, shorten_text(sent->text))};
        // All calls of the turn are checked before any is answered. The loop below depends on
        // this: it looks up "city" without testing again that the arguments are an object.
        for (const auto& call : sent->reply.tool_calls)
            if (call.name != "get_weather" || !arguments_json(call.arguments).is_object())
                co_return StepFailed{fmt::format("step {} of {} held an unusable call to \"{}\"", step,
                                                 kLongRunSteps, call.name)};
        messages.push_back(assistant_turn(*sent));
        for (const auto& call : sent->reply.tool_calls) {
            const auto arguments = arguments_json(call.arguments);
            const auto city = arguments.find("city");
            // A missing city, or one that is not a string, does not fail the run; the answer just
            // names no city.
            const std::string name = city != arguments.end() && city->is_string()
                                         ? city->get<std::string>()
                                         : std::string("an unnamed city");
            messages.push_back(
                tool_answer(call, fmt::format("Weather in {}: 7 C, light rain. Notes: {}", name, notes)));
        }
        results += sent->reply.tool_calls.size();
    }
    auto request = run.request(std::move(messages), true, false);
    request.num_ctx = context;
    auto last = co_await send_check_request(run, request);
    if (!last) co_return std::move(last.error());
    if (last->reply.finish_reason == "length" || last->reply.finish_reason == "error")
        co_return StepFailed{"the last reply ended before it was done"};
    // Another tool call counts as well as text, because the question here is whether the server
    // still replies with the full conversation. Only a reply with neither fails.
    if (!core::trim_white_space(last->text).empty() || !last->reply.tool_calls.empty())
        co_return StepPassed{fmt::format("all {} steps and the last reply came back", kLongRunSteps)};
    co_return StepFailed{"the last reply was empty"};
}

}  // namespace

core::Task<CheckResultOr> check_tool_calls(CheckRun& run) {
    co_return co_await run_attempts(run, attempts_for(CheckId::ToolCalls, Capability::Unknown),
                                    tool_calls_step);
}

core::Task<CheckResultOr> check_tool_results(CheckRun& run) {
    // Cleared once for the whole check and not per attempt, so one attempt that got as far as
    // sending a result is enough to let a Missing verdict stand.
    run.tool_result_sent = false;
    auto verdict = co_await run_attempts(run, attempts_for(CheckId::ToolResults, Capability::Unknown),
                                         tool_results_step);
    // If no attempt got a tool call, nothing was learned about how results are used, so Missing is
    // softened to Unknown and the reason is kept in the detail.
    if (verdict && verdict->state == CheckState::Missing && !run.tool_result_sent) {
        verdict->state = CheckState::Unknown;
        verdict->detail = "no result could be sent back: " + verdict->detail;
    }
    co_return verdict;
}

core::Task<CheckResultOr> check_streamed_tool_calls(CheckRun& run) {
    co_return co_await run_attempts(run, attempts_for(CheckId::StreamedToolCalls, Capability::Unknown),
                                    streamed_tool_calls_step);
}

core::Task<CheckResultOr> check_long_run(CheckRun& run) {
    co_return co_await run_attempts(run, attempts_for(CheckId::LongRun, Capability::Unknown), long_run_step);
}

}  // namespace tavlen::providers
