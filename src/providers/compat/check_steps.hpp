#pragma once

#include "providers/compat/check_frame.hpp"

// The checks after the model listing, one function each, run by the check loop in report order. Each
// returns its verdict or the error cancelled.
namespace tavlen::providers {

using CheckFn = core::Task<CheckResultOr> (*)(CheckRun&);

// Tool calls.
core::Task<CheckResultOr> check_tool_calls(CheckRun& run);
core::Task<CheckResultOr> check_tool_results(CheckRun& run);
core::Task<CheckResultOr> check_streamed_tool_calls(CheckRun& run);
core::Task<CheckResultOr> check_long_run(CheckRun& run);

// What a plain reply carries.
core::Task<CheckResultOr> check_token_counts(CheckRun& run);
core::Task<CheckResultOr> check_json_replies(CheckRun& run);
core::Task<CheckResultOr> check_reasoning(CheckRun& run);

// Window, long prompt and speed.
core::Task<CheckResultOr> check_context_window(CheckRun& run);
core::Task<CheckResultOr> check_long_prompt(CheckRun& run);
core::Task<CheckResultOr> check_prefix_cache(CheckRun& run);
core::Task<CheckResultOr> check_speed(CheckRun& run);

// The judgements of the checks, as pure functions of what was measured.

// The notes text of each long-run tool result for a context window: about a tenth of the window in
// characters, between 100 and 1200, in whole copies of one phrase.
std::string long_run_notes(std::uint32_t window);

// The long prompt's size in tokens: 60 % of the window, at most 32000; 32000 when the window is unknown.
std::uint32_t long_prompt_target(std::optional<std::uint32_t> window);
// The context size a long-prompt request asks Ollama for; none on other servers.
std::optional<std::uint32_t> long_prompt_context(bool ollama, std::optional<std::uint32_t> ollama_context,
                                                 std::optional<std::uint32_t> window, std::uint32_t target);

// Whether the repeated long prompt came back much faster than the first (t1, t2: their first outputs).
CheckVerdict prefix_cache_verdict(bool busy, std::optional<Seconds> t1, std::optional<Seconds> t2);

// The prompt speed, or the note that says why it was not measured.
struct PromptSpeed {
    std::optional<double> speed;
    std::string note;
};
PromptSpeed prompt_speed(const LongPromptTiming& timing);
// The output speed of the essay: the server's own rate, else estimated tokens over the writing time.
std::optional<double> output_speed(const TimedReply& timed);
// The speed check's state and detail; a slow server measured while other work ran is left undecided.
CheckVerdict speed_verdict(const PromptSpeed& prompt, std::optional<double> output, bool kept_busy);

}  // namespace tavlen::providers
