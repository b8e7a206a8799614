#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "providers/chat_request.hpp"
#include "providers/compat/check_run.hpp"
#include "providers/compat_helpers.hpp"
#include "providers/model_info.hpp"

// What every check of a compatibility run shares: the run's working state, how a check's attempts are
// repeated, how a failed request is judged (and which failures end the run), the plain and the timed
// request, and the rule that distrusts a timing taken while other work used the provider. Internal to
// the run and its checks.
namespace tavlen::providers {

using Seconds = std::chrono::duration<double>;

// The result of a timed request: the reply, its collected answer text, and the clock readings.
struct TimedReply {
    ChatReply reply;
    std::string text;
    Seconds elapsed{0};
    // From sending to the first event that carried output; none when nothing came.
    std::optional<Seconds> first_output;
    // Output characters (Unicode scalar values) and the output pieces that held at least one.
    std::uint64_t characters = 0;
    std::uint64_t pieces = 0;
};

// What the long prompt leaves for the cache and speed checks.
struct LongPromptTiming {
    std::string prompt;
    TimedReply reply;
    bool usable = false;
    std::optional<std::uint32_t> prompt_tokens;
    std::uint32_t target = 0;
    bool busy = false;
};

// The working state of one run, alive from its start to its end.
struct CheckRun {
    const ProviderContext& ctx;
    Endpoint endpoint;
    std::string model_id;
    core::CancelToken cancel;
    IsBusy is_busy;
    OnProgress on_progress;

    // server "unknown" and twelve entries not_run "not run" at the start; tested_at stays empty.
    storage::CompatReport report;
    std::optional<std::uint32_t> context_window;
    std::optional<std::uint32_t> ollama_context;
    std::optional<LongPromptTiming> long_prompt_timing;
    ServerKind server_kind = ServerKind::Other;
    // The model as the listing described it (capabilities, context length).
    ModelInfo listed;
    // An attempt of tool_results got as far as sending a tool result back.
    bool tool_result_sent = false;

    CheckRun(const ProviderContext& ctx, Endpoint endpoint, std::string model_id, core::CancelToken cancel,
             IsBusy is_busy, OnProgress on_progress);

    bool ollama() const { return endpoint.kind == ProviderKind::Ollama; }
    const storage::CheckResult& entry(storage::CheckId id) const;
    // A check's request with the run's model and, on Ollama, its context size.
    ChatRequest request(std::vector<RequestMessage> messages, bool with_tool, bool json) const;
};

// The four ways one attempt of a check ends.
struct StepPassed {
    std::string detail;
};
struct StepFailed {
    std::string text;
};
struct StepFinal {
    storage::CheckState state;
    std::string detail;
};
using StepOutcome = std::variant<StepPassed, StepFailed, StepFinal, ProviderError>;

// How a check ended, as the frame records it; stop ends the run after recording it.
struct CheckVerdict {
    storage::CheckState state = storage::CheckState::NotRun;
    std::string detail;
    bool stop = false;
    bool operator==(const CheckVerdict&) const = default;
};

// A check's result, or the error cancelled that ends the run.
using CheckResultOr = std::expected<CheckVerdict, ProviderError>;

// The attempts a check is allowed and what the last failed one said.
struct Attempts {
    int allowed = 1;
    int made = 0;
    std::string last_failure;
    storage::CheckState failure_state = storage::CheckState::Missing;
};

// The attempts of a check with attempts; reasoning's depend on whether the listing says the model thinks.
Attempts attempts_for(storage::CheckId id, Capability reasoning);

// What a failed request means for a check: the run ends as cancelled, a verdict to record, or a failed
// attempt with this text.
struct ErrorMeaning {
    bool cancelled = false;
    std::optional<CheckVerdict> verdict;
    std::string failure;
};
ErrorMeaning classify_provider_error(const ProviderError& error, storage::CheckState failure_state);

// The verdict once the attempts have run out: the failure state with the last text, followed by
// " (tried N times)" for a check allowed two or more.
CheckVerdict attempts_exhausted(const Attempts& attempts);

// One attempt of a check.
using StepFn = core::Task<StepOutcome> (*)(CheckRun&);

// Runs the step until it passes, decides, fails a request for good or runs out of attempts.
core::Task<CheckResultOr> run_attempts(CheckRun& run, Attempts attempts, StepFn step);

// Sets the check's entry (with the advice a missing capability gets) and returns whether the run stops.
bool record_result(CheckRun& run, storage::CheckId id, const CheckVerdict& verdict);

// A reply of a plain request, with the answer text collected while it streamed (reasoning dropped).
struct PlainReply {
    ChatReply reply;
    std::string text;
};

// Streams the request under the run's token; one resend when the server could not be reached; a reply
// stopped by the token is the error cancelled.
core::Task<std::expected<PlainReply, ProviderError>> send_check_request(CheckRun& run,
                                                                        const ChatRequest& request);

// Counts what a timed reply brings as its events arrive. Accepted and prompt-progress events are no
// output; any other event starts the first-output clock.
struct TimedCounter {
    std::optional<std::uint64_t> output_cap;
    std::uint64_t characters = 0;
    std::uint64_t pieces = 0;
    std::optional<Seconds> first_output;
    std::string text;

    // Counts the event seen `at` after sending; true once the output estimate has reached the cap.
    bool count(const StreamEvent& event, Seconds at);
    // The output tokens as estimated while streaming: pieces, unless they are long (more than 8
    // characters each) or there are none, when a token is taken as four characters.
    std::uint64_t estimated_tokens() const;
};

// A timed request's result: the reply, a failure text (recorded as unknown, final), or an error.
struct TimedFailure {
    std::string text;
};
using TimedResult = std::variant<TimedReply, TimedFailure, ProviderError>;

// Streams the request under a child of the run's token, timing it on the monotonic clock; the output
// cap (estimated tokens) stops the reply through the child token alone. One whole resend when the
// server could not be reached.
core::Task<TimedResult> send_timed_request(CheckRun& run, const ChatRequest& request,
                                           std::optional<std::uint64_t> output_cap);

// The outcome of a step for a timed request that did not bring a reply, or none when it did.
std::optional<StepOutcome> timed_step_failure(TimedResult& result);

// The context window of the model under the run's token; cancellation is the error cancelled.
core::Task<std::expected<std::optional<std::uint32_t>, ProviderError>> fetch_window_or_cancel(CheckRun& run);

// Asked just before a timed request: whether other work used the provider.
bool busy_before(CheckRun& run);
// Finishes the busy rule after the reply: asks again when the answer before was false, or always when
// `ask_always`; returns whether the timing is distrusted.
bool busy_after(CheckRun& run, bool before, bool ask_always = false);

// The text of a timing in seconds with one digit after the point.
std::string tenths(Seconds s);

}  // namespace tavlen::providers
