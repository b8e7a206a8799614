/*
 * Finds the context window, sends a prompt sized to it, and uses the timing of that prompt to
 * judge prefix caching and speed. The order of calls matters: check_context_window stores the
 * window that sizes the prompt, and check_long_prompt stores the timing without which
 * check_prefix_cache and check_speed report NotRun. Timed requests are bracketed by busy_before
 * and busy_after, since other work on the provider would distort them. The verdict functions work
 * on measured values alone and touch no run state.
 */
#include <algorithm>

#include <fmt/format.h>

#include "providers/compat/check_steps.hpp"

namespace tavlen::providers {

namespace {

using storage::CheckId;
using storage::CheckState;

constexpr std::uint32_t kMaxLongPromptTarget = 32000;
constexpr std::string_view kBusyTiming =
    "Tavlen had other work on this provider during the timing, so the timing cannot be trusted";
constexpr std::uint64_t kCacheOutputCap = 8;
constexpr std::uint32_t kEssayOutputLimit = 500;
constexpr std::uint64_t kEssayOutputCap = 1000;

RequestMessage window_check_user(std::string text) {
    return {std::move(text), {}, std::nullopt, MessageRole::User};
}

// Reports the window and also stores it in the run, where the long prompt and the long run take
// their sizes from it.
CheckVerdict window_taken(CheckRun& run, std::uint32_t window) {
    run.context_window = window;
    return {CheckState::Ok, fmt::format("the server reports a window of {} tokens", window), false};
}

// Empty both when the reply has no usage and when the usage lacks a prompt count.
std::optional<std::uint32_t> prompt_count(const ChatReply& reply) {
    if (!reply.usage) return std::nullopt;
    return reply.usage->prompt_tokens;
}

// The long prompt's request, sized for the target.
ChatRequest long_prompt_request(const CheckRun& run, const std::string& prompt, std::uint32_t target) {
    auto request = run.request({window_check_user(prompt)}, false, false);
    // Depends on the run's settings and the target alone, so the first send and the prefix-cache
    // repeat ask for the same context size.
    request.num_ctx = long_prompt_context(run.ollama(), run.ollama_context, run.context_window, target);
    return request;
}

core::Task<StepOutcome> long_prompt_step(CheckRun& run) {
    const std::uint32_t target = long_prompt_target(run.context_window);
    std::string prompt = build_long_prompt(target);
    const auto request = long_prompt_request(run, prompt, target);
    // Taken before the send and handed to busy_after, so that the two together cover the time of
    // the request.
    const bool before = busy_before(run);
    auto result = co_await send_timed_request(run, request, std::nullopt);
    // Has to come before std::get, which throws if the result holds something other than a
    // TimedReply.
    if (auto failed = timed_step_failure(result)) co_return std::move(*failed);
    auto& timed = std::get<TimedReply>(result);
    const auto count = prompt_count(timed.reply);
    const bool busy = busy_after(run, before);
    // Stored before the count is judged, so even a failing attempt leaves a timing behind;
    // check_long_prompt clears it or sets its usable flag once the verdict is known. The prompt
    // can be moved because the request already has its own copy.
    run.long_prompt_timing = LongPromptTiming{std::move(prompt), timed, false, count, target, busy};
    if (!count)
        co_return StepFinal{
            CheckState::Unknown,
            "the server did not report how many tokens it read, so it cannot be told whether the prompt was cut"};
    // The target is only an estimate, so a shortfall of up to a fifth is accepted. With a target
    // of 4915 the limit is 3932: a count of 3900 is taken as a cut prompt, 4000 passes.
    if (double(*count) < 0.8 * double(target))
        co_return StepFailed{
            fmt::format("the server counted only {} of about {} prompt tokens, so it cut the prompt down",
                        *count, target)};
    if (*count <= target)
        co_return StepPassed{fmt::format("the server counted {} of about {} prompt tokens", *count, target)};
    co_return StepPassed{fmt::format(
        "the server counted {} prompt tokens, more than the {} estimated; nothing was cut", *count, target)};
}

core::Task<StepOutcome> prefix_cache_step(CheckRun& run) {
    // Requires a stored timing; check_prefix_cache returns before this step when there is none.
    const auto& kept = *run.long_prompt_timing;
    // Sends the kept prompt again word for word, since a prefix cache can only help where the
    // start of the prompt is the same.
    const auto request = long_prompt_request(run, kept.prompt, kept.target);
    const bool before = busy_before(run);
    auto result = co_await send_timed_request(run, request, kCacheOutputCap);
    const bool busy = busy_after(run, before, true);
    if (auto failed = timed_step_failure(result)) co_return std::move(*failed);
    // Other work during either send spoils the comparison, so both busy flags count.
    const auto verdict = prefix_cache_verdict(kept.busy || busy, kept.reply.first_output,
                                              std::get<TimedReply>(result).first_output);
    co_return StepFinal{verdict.state, verdict.detail};
}

core::Task<StepOutcome> speed_step(CheckRun& run) {
    const auto& kept = *run.long_prompt_timing;
    const auto prompt = prompt_speed(kept);
    // Written before the essay is sent, so the prompt speed stays in the report even if the essay
    // fails or is disturbed. The output speed is cleared so that no value from an earlier attempt
    // remains.
    run.report.prompt_tokens_per_s = prompt.speed ? std::optional<float>(float(*prompt.speed)) : std::nullopt;
    run.report.output_tokens_per_s.reset();

    auto request = run.request(
        {window_check_user(
            "Write a long, detailed essay about the history of the printing press. Do not stop early.")},
        false, false);
    request.max_tokens = kEssayOutputLimit;
    const bool before = busy_before(run);
    auto result = co_await send_timed_request(run, request, kEssayOutputCap);
    if (auto failed = timed_step_failure(result)) co_return std::move(*failed);
    if (busy_after(run, before))
        co_return StepFinal{CheckState::Unknown,
                            fmt::format("the output speed is not measured: {}", kBusyTiming)};
    const auto output = output_speed(std::get<TimedReply>(result));
    run.report.output_tokens_per_s = output ? std::optional<float>(float(*output)) : std::nullopt;
    const auto verdict = speed_verdict(prompt, output, kept.busy);
    co_return StepFinal{verdict.state, verdict.detail};
}

}  // namespace

std::uint32_t long_prompt_target(std::optional<std::uint32_t> window) {
    if (!window) return kMaxLongPromptTarget;
    // Below 2 the percentage would round down to 0, so the target is held at 1.
    if (*window < 2) return 1;
    // The product is taken in 64 bits to avoid overflow. A window of 8192 gives 4915; the cap of
    // 32000 takes hold from a window of 53334.
    return std::uint32_t(std::min<std::uint64_t>(std::uint64_t(*window) * 60 / 100, kMaxLongPromptTarget));
}

std::optional<std::uint32_t> long_prompt_context(bool ollama, std::optional<std::uint32_t> ollama_context,
                                                 std::optional<std::uint32_t> window, std::uint32_t target) {
    if (!ollama) return std::nullopt;
    if (ollama_context) return ollama_context;
    // Room for twice the target, but no more than the window. A window of 8192 has a target of
    // 4915 and gets 8192, not 9830; a window of 131072 has a target of 32000 and gets 64000.
    // Taking the larger of window and target keeps the context from falling below the target for a
    // tiny window.
    const std::uint64_t twice = std::uint64_t(target) * 2;
    if (!window) return std::uint32_t(std::min<std::uint64_t>(twice, UINT32_MAX));
    return std::uint32_t(std::min<std::uint64_t>(twice, std::max(*window, target)));
}

CheckVerdict prefix_cache_verdict(bool busy, std::optional<Seconds> t1, std::optional<Seconds> t2) {
    if (busy) return {CheckState::Unknown, std::string(kBusyTiming), false};
    if (!t1 || !t2) return {CheckState::Unknown, "no reply came back to time", false};
    const std::string text = fmt::format("the first send took {} s to its first token and the second {} s",
                                         tenths(*t1), tenths(*t2));
    const std::string undecided = fmt::format("{}, too close or too quick to tell", text);
    // A first send this quick leaves too little time to save for the ratio to mean anything. The
    // test also keeps a zero out of the division below.
    if (*t1 < Seconds(2)) return {CheckState::Unknown, undecided, false};
    const double ratio = t2->count() / t1->count();
    // With a first send of 4 s, a second of 1.5 s gives 0.375 and is Ok, 3.5 s gives 0.875 and is
    // Missing, and 3 s gives 0.75, which falls in the undecided band between.
    if (ratio < 0.5) return {CheckState::Ok, text, false};
    if (ratio >= 0.8) return {CheckState::Missing, text, false};
    return {CheckState::Unknown, undecided, false};
}

PromptSpeed prompt_speed(const LongPromptTiming& timing) {
    if (timing.busy) return {std::nullopt, "the prompt speed is not measured: other work on this provider"};
    // The server's own rate is taken before usable is looked at, so it serves even when no token
    // count was reported.
    if (timing.reply.reply.timings && timing.reply.reply.timings->prompt_per_second)
        return {double(*timing.reply.reply.timings->prompt_per_second), {}};
    if (!timing.usable || !timing.prompt_tokens)
        return {std::nullopt, "the prompt speed is not measured: the server gave no token count"};
    if (!timing.reply.first_output || timing.reply.first_output->count() <= 0)
        return {std::nullopt, "the prompt speed is not measured: no reply came back to time"};
    // Treats the wait for the first output as the reading time: 4900 tokens and 3.5 s give 1400
    // tokens/s.
    return {double(*timing.prompt_tokens) / timing.reply.first_output->count(), {}};
}

std::optional<double> output_speed(const TimedReply& timed) {
    if (timed.reply.timings && timed.reply.timings->predicted_per_second)
        return double(*timed.reply.timings->predicted_per_second);
    // Pieces stand for tokens while they are short. At an average of 9 characters or more a piece
    // probably holds several tokens, so four characters are counted as one: 2000 characters in 400
    // pieces give 400, in 100 pieces 500. Testing for zero pieces first avoids a division by zero.
    const std::uint64_t estimate =
        timed.pieces == 0 || timed.characters / timed.pieces >= 9 ? timed.characters / 4 : timed.pieces;
    Seconds writing{0};
    // A first output later than the end leaves the writing time at 0, which yields no speed below.
    if (timed.first_output && *timed.first_output <= timed.elapsed)
        writing = timed.elapsed - *timed.first_output;
    // Fewer than 50 tokens or less than 0.1 s is too little to time. 400 tokens written in 20 s
    // give 20 tokens/s.
    if (estimate >= 50 && writing >= Seconds(0.1)) return double(estimate) / writing.count();
    return std::nullopt;
}

CheckVerdict speed_verdict(const PromptSpeed& prompt, std::optional<double> output, bool kept_busy) {
    const std::string reads =
        prompt.speed ? fmt::format("reads {:.0f} prompt tokens/s", *prompt.speed) : prompt.note;
    const std::string writes =
        output ? fmt::format("writes {:.0f} tokens/s", *output)
               : "the output speed is not measured: the reply was too short or too quick to time";
    CheckState state = CheckState::Ok;
    // One slow figure decides even if the other is missing: 8 tokens/s of output is Missing
    // without a prompt speed, or Unknown if the long prompt was timed while busy. Otherwise both
    // figures are needed for Ok.
    if ((prompt.speed && *prompt.speed < 200) || (output && *output < 10))
        state = kept_busy ? CheckState::Unknown : CheckState::Missing;
    else if (!prompt.speed || !output)
        state = CheckState::Unknown;
    return {state, fmt::format("{}; {}", reads, writes), false};
}

core::Task<CheckResultOr> check_context_window(CheckRun& run) {
    // Other servers are asked first and the listing is the fallback; for Ollama the listing comes
    // first. Only a cancel ends the check here, while another error or an empty answer goes on to
    // the listing.
    if (!run.ollama()) {
        auto first = co_await fetch_window_or_cancel(run);
        if (!first && first.error().kind == ProviderError::Kind::Cancelled)
            co_return std::unexpected(std::move(first.error()));
        if (first && *first) co_return window_taken(run, **first);
    }
    if (run.listed.context_length) co_return window_taken(run, *run.listed.context_length);
    auto asked = co_await fetch_window_or_cancel(run);
    if (!asked) {
        if (asked.error().kind == ProviderError::Kind::Cancelled)
            co_return std::unexpected(std::move(asked.error()));
        co_return CheckVerdict{
            CheckState::Unknown,
            "could not ask the server for the window: " + describe_provider_error(asked.error()), false};
    }
    // The server answered but named no window, which is Missing; failing to ask at all is Unknown.
    if (!*asked)
        co_return CheckVerdict{CheckState::Missing, "the server does not say how large the window is", false};
    co_return window_taken(run, **asked);
}

core::Task<CheckResultOr> check_long_prompt(CheckRun& run) {
    run.long_prompt_timing.reset();
    auto verdict =
        co_await run_attempts(run, attempts_for(CheckId::LongPrompt, Capability::Unknown), long_prompt_step);
    if (!verdict) co_return verdict;
    // A cut prompt drops the timing, so the two checks that need it do not run. An Unknown verdict
    // with a timing keeps it but marks it not usable: the prefix-cache check can still compare
    // times, and prompt_speed then accepts only the server's own rate.
    if (verdict->state == CheckState::Missing || !run.long_prompt_timing)
        run.long_prompt_timing.reset();
    else
        run.long_prompt_timing->usable = verdict->state == CheckState::Ok;
    co_return verdict;
}

core::Task<CheckResultOr> check_prefix_cache(CheckRun& run) {
    if (!run.long_prompt_timing)
        co_return CheckVerdict{CheckState::NotRun, "needs the long prompt to be accepted", false};
    co_return co_await run_attempts(run, attempts_for(CheckId::PrefixCache, Capability::Unknown),
                                    prefix_cache_step);
}

core::Task<CheckResultOr> check_speed(CheckRun& run) {
    if (!run.long_prompt_timing)
        co_return CheckVerdict{CheckState::NotRun, "needs a usable timing of the long prompt", false};
    co_return co_await run_attempts(run, attempts_for(CheckId::Speed, Capability::Unknown), speed_step);
}

}  // namespace tavlen::providers
