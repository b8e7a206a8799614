/*
 * Carries one model through its checks in report order and hands back the report.
 * run_compat_checks owns the CheckRun that is passed by reference to the listing and then to each
 * step of the table, so a later check can use what an earlier one left there. The model must be
 * found in the listing before any step starts. Cancellation is returned as an error without a
 * report, while a verdict that stops the run still returns the report with the remaining checks
 * marked.
 */
#include "providers/compat/check_run.hpp"

#include <array>

#include "providers/compat/check_steps.hpp"
#include "providers/model_listing.hpp"

namespace tavlen::providers {

namespace {

using storage::CheckId;
using storage::CheckState;

// A step only returns its verdict; the loop in run_compat_checks writes it to the entry under this
// id.
struct CheckStep {
    CheckId id;
    CheckFn run;
};

// The checks after the listing, in report order.
constexpr std::array<CheckStep, 11> kCheckSteps = {{
    {CheckId::ToolCalls, check_tool_calls},
    {CheckId::ToolResults, check_tool_results},
    {CheckId::StreamedToolCalls, check_streamed_tool_calls},
    {CheckId::TokenCounts, check_token_counts},
    {CheckId::JsonReplies, check_json_replies},
    {CheckId::Reasoning, check_reasoning},
    {CheckId::ContextWindow, check_context_window},
    {CheckId::LongPrompt, check_long_prompt},
    {CheckId::PrefixCache, check_prefix_cache},
    {CheckId::LongRun, check_long_run},
    {CheckId::Speed, check_speed},
}};

// These checks must stand after ToolCalls in the table: its entry starts as NotRun, so an earlier
// place would skip them each time.
bool needs_tool_calls(CheckId id) {
    return id == CheckId::ToolResults || id == CheckId::StreamedToolCalls || id == CheckId::LongRun;
}

// Writes an entry without advice, unlike record_result. The id's number is the index into the
// report, so the enum and the report keep the same order.
void set_entry(CheckRun& run, CheckId id, CheckState state, std::string detail) {
    auto& entry = run.report.checks.at(std::size_t(id));
    entry.state = state;
    entry.detail = std::move(detail);
    entry.advice.reset();
}

CompatOutcome finish(CheckRun& run) {
    // Read before the report is moved out in the next statement; afterwards the run's entries can
    // no longer be relied on.
    const bool tools_passed = run.entry(CheckId::ToolCalls).state == CheckState::Ok;
    return {std::move(run.report), tools_passed};
}

// Lists the models and finds this one. False when the run ends here with its report; the error is
// only cancelled.
core::Task<std::expected<bool, ProviderError>> list_model(CheckRun& run) {
    auto listing = co_await fetch_model_list(run.ctx, run.endpoint, run.cancel);
    // Asked before the result is looked at, so a listing cut short by the token is not recorded as
    // a server failure.
    if (run.cancel.is_cancelled()) co_return std::unexpected(ProviderError::cancelled());
    if (!listing) {
        set_entry(run, CheckId::ModelListed, CheckState::Unknown,
                  "could not list the models: " + describe_provider_error(listing.error()));
        mark_unrun_checks(run.report.checks, "the models could not be listed");
        co_return false;
    }
    // Stored before the model is searched for, so the report names the server even when the model
    // is missing.
    run.report.server = listing->server;
    // Ids must match exactly. Dropping the other models first keeps the details request to this
    // one.
    std::erase_if(listing->models, [&](const ModelInfo& m) { return m.id != run.model_id; });
    co_await fetch_model_details(run.ctx, run.endpoint, listing->models, run.cancel);
    if (run.cancel.is_cancelled()) co_return std::unexpected(ProviderError::cancelled());
    run.server_kind = server_kind_of(run.endpoint.kind, run.report.server);
    if (listing->models.empty()) {
        record_result(run, CheckId::ModelListed,
                      {CheckState::Missing, "the server does not list this model", false});
        mark_unrun_checks(run.report.checks, "the model is not listed");
        co_return false;
    }
    run.listed = std::move(listing->models.front());
    if (run.ollama()) {
        auto window = co_await fetch_window_or_cancel(run);
        // Any other failure only leaves ollama_context empty; the model was found, so the check
        // still passes.
        if (!window && window.error().kind == ProviderError::Kind::Cancelled)
            co_return std::unexpected(std::move(window.error()));
        if (window) run.ollama_context = *window;
    }
    record_result(run, CheckId::ModelListed, {CheckState::Ok, "the server lists this model", false});
    co_return true;
}

}  // namespace

core::Task<std::expected<CompatOutcome, ProviderError>> run_compat_checks(
    const ProviderContext& ctx, Endpoint endpoint, std::string model_id, core::CancelToken cancel,
    IsBusy is_busy, OnProgress on_progress) {
    CheckRun run(ctx, std::move(endpoint), std::move(model_id), std::move(cancel), std::move(is_busy),
                 std::move(on_progress));
    if (run.cancel.is_cancelled()) co_return std::unexpected(ProviderError::cancelled());
    run.on_progress(CheckId::ModelListed);
    auto listed = co_await list_model(run);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    if (!*listed) co_return finish(run);

    for (const auto& step : kCheckSteps) {
        // A skipped check is not announced as progress.
        if (needs_tool_calls(step.id) && run.entry(CheckId::ToolCalls).state != CheckState::Ok) {
            set_entry(run, step.id, CheckState::NotRun, "needs working tool calls");
            continue;
        }
        if (run.cancel.is_cancelled()) co_return std::unexpected(ProviderError::cancelled());
        run.on_progress(step.id);
        auto verdict = co_await step.run(run);
        if (!verdict) co_return std::unexpected(std::move(verdict.error()));
        // The stopping check's own result is recorded first, and only then are the remaining ones
        // marked.
        if (record_result(run, step.id, *verdict)) {
            mark_unrun_checks(run.report.checks, "the run stopped before this check");
            break;
        }
    }
    co_return finish(run);
}

}  // namespace tavlen::providers
