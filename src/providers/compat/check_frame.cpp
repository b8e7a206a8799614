/*
 * Carries out the requests of a compatibility run and turns what comes back into verdicts. A check
 * hands a step to run_attempts, which repeats it up to the limit from attempts_for and sends
 * provider errors through classify_provider_error; record_result then stores the verdict and
 * passes on whether it should stop the run. Steps send through send_check_request for plain
 * replies or send_timed_request for measured ones, and both repeat a send once if the server was
 * unreachable. All of them share one CheckRun, which holds the endpoint, the cancel token and the
 * growing report.
 */
#include "providers/compat/check_frame.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "providers/model_listing.hpp"
#include "providers/stream_chat.hpp"

namespace tavlen::providers {

namespace {

using storage::CheckId;
using storage::CheckState;
using FrameClock = std::chrono::steady_clock;

// Creates one entry per check in enum order, so a check's id is also its index. CheckRun::entry
// relies on this. Each starts as NotRun, which stays true for checks the run does not reach.
std::vector<storage::CheckResult> fresh_checks() {
    std::vector<storage::CheckResult> checks;
    for (std::size_t i = 0; i < storage::EnumNames<CheckId>::names.size(); ++i)
        checks.push_back({CheckId(i), CheckState::NotRun, std::string(kNotRun), std::nullopt});
    return checks;
}

// Characters per piece above which pieces are too coarse to count as tokens.
constexpr std::uint64_t kMaxCharsPerTokenPiece = 8;
// Used for a rough estimate when pieces are too coarse: 400 characters count as 100 tokens.
constexpr std::uint64_t kCharsPerOutputToken = 4;

// One timed request, without the resend.
core::Task<TimedResult> timed_once(CheckRun& run, const ChatRequest& request,
                                   std::optional<std::uint64_t> output_cap) {
    // Reaching the output cap cancels this child alone, so the request ends early while the run
    // and its later requests go on.
    const core::CancelToken child = run.cancel.child();
    // The callback and this coroutine share the counter, because the callback is moved into
    // stream_chat and the totals are read after it returns.
    auto counter = std::make_shared<TimedCounter>();
    counter->output_cap = output_cap;
    const auto start = FrameClock::now();
    EventCallback on_event = [counter, child, start](const StreamEvent& event) {
        if (counter->count(event, FrameClock::now() - start)) child.cancel();
    };
    auto reply = co_await stream_chat(run.ctx, run.endpoint, request, child, std::move(on_event));
    const Seconds elapsed = std::max(Seconds(0), Seconds(FrameClock::now() - start));
    // Asks the run's own token, not the child. A stop at the cap leaves the run's token untouched,
    // so the partial reply is kept as a measurement, while a cancel of the run becomes an error.
    if (run.cancel.is_cancelled()) co_return ProviderError::cancelled();
    if (!reply) {
        // These two kinds mean the server answered but badly, so they become a failure of this
        // timing. Other errors stay provider errors and can end the whole run later.
        const auto kind = reply.error().kind;
        if (kind == ProviderError::Kind::UnexpectedResponse || kind == ProviderError::Kind::ServerError)
            co_return TimedFailure{describe_provider_error(reply.error())};
        co_return std::move(reply.error());
    }
    if (reply->finish_reason == "error") co_return TimedFailure{"the server gave up on the reply"};
    co_return TimedReply{std::move(*reply),     std::move(counter->text), elapsed,
                         counter->first_output, counter->characters,      counter->pieces};
}

}  // namespace

// The model id parameter is moved into its member first, so the listing is built from the member;
// the parameter would be empty or unspecified by then. This needs model_id to be declared before
// listed.
CheckRun::CheckRun(const ProviderContext& ctx, Endpoint endpoint, std::string model_id,
                   core::CancelToken cancel, IsBusy is_busy, OnProgress on_progress)
    : ctx(ctx),
      endpoint(std::move(endpoint)),
      model_id(std::move(model_id)),
      cancel(std::move(cancel)),
      is_busy(std::move(is_busy)),
      on_progress(std::move(on_progress)),
      listed(ModelInfo::fresh(this->model_id)) {
    report.server = "unknown";
    report.checks = fresh_checks();
}

const storage::CheckResult& CheckRun::entry(CheckId id) const {
    return report.checks.at(std::size_t(id));
}

// Reads ollama_context at the time of the call, so requests built before it is set go out without
// it.
ChatRequest CheckRun::request(std::vector<RequestMessage> messages, bool with_tool, bool json) const {
    return build_compat_request(CompatRun{model_id, ollama_context}, std::move(messages), with_tool, json);
}

// Gives the number of tries and the state that remains when all of them fail. Checks that depend
// on what the model chooses to write get three. Reasoning gets three if the model is known to have
// it, and then failing means Missing; otherwise one try, ending in Unknown. The timing checks
// cannot prove a lack by failing, so they end in Unknown too.
Attempts attempts_for(CheckId id, Capability reasoning) {
    switch (id) {
        case CheckId::ToolCalls:
        case CheckId::ToolResults:
        case CheckId::StreamedToolCalls:
        case CheckId::JsonReplies:
        case CheckId::LongRun:
            return {3, 0, {}, CheckState::Missing};
        case CheckId::Reasoning:
            if (reasoning == Capability::Yes) return {3, 0, {}, CheckState::Missing};
            return {1, 0, {}, CheckState::Unknown};
        case CheckId::PrefixCache:
        case CheckId::Speed:
            return {1, 0, {}, CheckState::Unknown};
        default:
            return {1, 0, {}, CheckState::Missing};
    }
}

// Sorts an error into one of three meanings: the run was cancelled, the check has its verdict now,
// or this attempt failed and may be repeated. A verdict with the stop flag set says the server
// cannot be used at present, so further checks would fail in the same way.
ErrorMeaning classify_provider_error(const ProviderError& error, CheckState failure_state) {
    using Kind = ProviderError::Kind;
    switch (error.kind) {
        case Kind::Cancelled:
            return {true, std::nullopt, {}};
        case Kind::Status: {
            const auto code = error.status;
            if (code == 429)
                return {false,
                        CheckVerdict{CheckState::Unknown,
                                     fmt::format("the server is busy ({}): {}", code, error.text), true},
                        {}};
            // A refusal such as 400 or 404 concerns this request, so the check ends without retry
            // but the run goes on. 401 and 403 are left out because they would hit the other
            // requests as well; they stop the run below, as a 500 does.
            if (code >= 400 && code <= 499 && code != 401 && code != 403) {
                const auto state =
                    failure_state == CheckState::Missing ? CheckState::Missing : CheckState::Unknown;
                return {
                    false,
                    CheckVerdict{state, fmt::format("the server refused ({}): {}", code, error.text), false},
                    {}};
            }
            return {
                false,
                CheckVerdict{CheckState::Unknown,
                             fmt::format("the server could not be used ({}): {}", code, error.text), true},
                {}};
        }
        case Kind::Unreachable:
        case Kind::Timeout:
        case Kind::ConnectionLost:
            return {false, CheckVerdict{CheckState::Unknown, describe_provider_error(error), true}, {}};
        case Kind::InvalidUrl:
        case Kind::UnexpectedResponse:
        case Kind::ServerError:
            return {false, std::nullopt, describe_provider_error(error)};
    }
    return {false, std::nullopt, describe_provider_error(error)};
}

// The number of tries is added just when there was more than one: three allowed tries give "...
// (tried 3 times)", a single one gives the bare failure text.
CheckVerdict attempts_exhausted(const Attempts& attempts) {
    if (attempts.allowed >= 2)
        return {attempts.failure_state,
                fmt::format("{} (tried {} times)", attempts.last_failure, attempts.allowed), false};
    return {attempts.failure_state, attempts.last_failure, false};
}

// A pass or a final outcome ends the loop at once; a failed step or a repeatable error uses up an
// attempt. Only the text of the latest failure is kept. A cancel leaves as an error and not as a
// verdict, so it is not recorded against the check.
core::Task<CheckResultOr> run_attempts(CheckRun& run, Attempts attempts, StepFn step) {
    while (attempts.made < attempts.allowed) {
        ++attempts.made;
        StepOutcome outcome = co_await step(run);
        if (auto* passed = std::get_if<StepPassed>(&outcome))
            co_return CheckVerdict{CheckState::Ok, std::move(passed->detail), false};
        if (auto* final = std::get_if<StepFinal>(&outcome))
            co_return CheckVerdict{final->state, std::move(final->detail), false};
        if (auto* failed = std::get_if<StepFailed>(&outcome)) {
            attempts.last_failure = std::move(failed->text);
            continue;
        }
        auto meaning = classify_provider_error(std::get<ProviderError>(outcome), attempts.failure_state);
        if (meaning.cancelled) co_return std::unexpected(ProviderError::cancelled());
        if (meaning.verdict) co_return std::move(*meaning.verdict);
        attempts.last_failure = std::move(meaning.failure);
    }
    co_return attempts_exhausted(attempts);
}

bool record_result(CheckRun& run, CheckId id, const CheckVerdict& verdict) {
    advice_for_check(run.report, run.server_kind, id, CheckOutcome{verdict.state, verdict.detail});
    return verdict.stop;
}

// The request is held by reference across suspensions, so the caller must keep it alive until the
// task is done.
core::Task<std::expected<PlainReply, ProviderError>> send_check_request(CheckRun& run,
                                                                        const ChatRequest& request) {
    for (int sends = 0;; ++sends) {
        // Each send gets a new buffer, so text from a failed first send cannot end up in the reply
        // of the second. Reasoning text is not collected.
        auto text = std::make_shared<std::string>();
        EventCallback on_event = [text](const StreamEvent& event) {
            if (event.kind == StreamEvent::Kind::Content) *text += event.text;
        };
        auto reply = co_await stream_chat(run.ctx, run.endpoint, request, run.cancel, std::move(on_event));
        if (!reply && reply.error().kind == ProviderError::Kind::Unreachable && sends == 0) continue;
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        if (reply->cancelled) co_return std::unexpected(ProviderError::cancelled());
        co_return PlainReply{std::move(*reply), std::move(*text)};
    }
}

// Returns true once the estimate reaches the cap, which tells the caller to stop the stream.
// Acceptance and prompt progress come before any output and do not set the first output time; tool
// call and deciding events do, though they add no characters. An empty text sets the time as well
// but is not counted as a piece.
bool TimedCounter::count(const StreamEvent& event, Seconds at) {
    using Kind = StreamEvent::Kind;
    if (event.kind == Kind::Accepted || event.kind == Kind::PromptProgress) return false;
    if (!first_output) first_output = at;
    if (event.kind == Kind::Content || event.kind == Kind::Reasoning) {
        const std::uint64_t n = core::count_chars(event.text);
        characters += n;
        if (n > 0) ++pieces;
        if (event.kind == Kind::Content) text += event.text;
    }
    return output_cap && estimated_tokens() >= *output_cap;
}

// Takes pieces as tokens while they are small: 300 pieces with 900 characters give 300. Ten pieces
// with 400 characters average 40, above the limit of 8, so characters decide and give 100. Testing
// for zero pieces first avoids a division by zero.
std::uint64_t TimedCounter::estimated_tokens() const {
    if (pieces == 0 || characters / pieces > kMaxCharsPerTokenPiece) return characters / kCharsPerOutputToken;
    return pieces;
}

core::Task<TimedResult> send_timed_request(CheckRun& run, const ChatRequest& request,
                                           std::optional<std::uint64_t> output_cap) {
    // A second send starts with its own clock and counter, so the time lost on the failed
    // connection does not enter the measurement.
    TimedResult result = co_await timed_once(run, request, output_cap);
    if (const auto* error = std::get_if<ProviderError>(&result);
        error && error->kind == ProviderError::Kind::Unreachable)
        result = co_await timed_once(run, request, output_cap);
    co_return result;
}

// An empty result means a timed reply is there to be used. Otherwise the failure is moved out, so
// the caller should not read it again. A failed timing is final and not retried; a provider error
// is left for run_attempts to classify.
std::optional<StepOutcome> timed_step_failure(TimedResult& result) {
    if (auto* failure = std::get_if<TimedFailure>(&result))
        return StepFinal{CheckState::Unknown, std::move(failure->text)};
    if (auto* error = std::get_if<ProviderError>(&result)) return std::move(*error);
    return std::nullopt;
}

// An absent window is a valid answer, so it cannot signal a cancel. The token is therefore checked
// before the fetch and again after it, and a cancel during the fetch is returned as an error.
core::Task<std::expected<std::optional<std::uint32_t>, ProviderError>> fetch_window_or_cancel(CheckRun& run) {
    if (run.cancel.is_cancelled()) co_return std::unexpected(ProviderError::cancelled());
    auto window = co_await fetch_context_window(run.ctx, run.endpoint, run.model_id, run.cancel);
    if (run.cancel.is_cancelled()) co_return std::unexpected(ProviderError::cancelled());
    co_return window;
}

bool busy_before(CheckRun& run) {
    return run.is_busy();
}

// Completes the pair begun by busy_before: a timing counts as disturbed if either end saw other
// work. When the first answer was already yes the second question is skipped, unless ask_always
// demands that it be asked anyway.
bool busy_after(CheckRun& run, bool before, bool ask_always) {
    if (before && !ask_always) return true;
    const bool after = run.is_busy();
    return before || after;
}

// Gives seconds with one decimal and no unit, so 3.96 becomes "4.0".
std::string tenths(Seconds s) {
    return fmt::format("{:.1f}", s.count());
}

}  // namespace tavlen::providers
