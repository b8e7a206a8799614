#pragma once

#include <expected>
#include <functional>
#include <string>

#include "core/cancel_token.hpp"
#include "core/runtime.hpp"
#include "providers/endpoint.hpp"
#include "providers/provider_context.hpp"
#include "providers/provider_error.hpp"
#include "storage/compat_report.hpp"

// The compatibility check of one model on one model server: twelve fixed checks, run one after the
// other, whose outcome is a report with advice. The run stores nothing and reports progress only
// through the callback it is given.
namespace tavlen::providers {

// Whether other work of this program uses the provider now. Called on the run's thread; must not fail
// or block for long.
using IsBusy = std::function<bool()>;
// Told each check as it starts. Called on the run's thread; must not fail.
using OnProgress = std::function<void(storage::CheckId)>;

// What a run that was not cancelled returns: the report (tested_at empty, for the caller to fill in
// when it stores it) and whether the model called tools correctly.
struct CompatOutcome {
    storage::CompatReport report;
    bool tools_passed = false;
};

// Puts the model through the twelve checks in report order. Every request is bounded by the context's
// limits; the run sets none of its own. Cancelling `cancel` ends the run at its next check or network
// wait with the error cancelled and no report; that is its only error: every other failure becomes a
// check's state. The context must outlive the call; build the two callbacks as named locals before
// handing them in.
core::Task<std::expected<CompatOutcome, ProviderError>> run_compat_checks(
    const ProviderContext& ctx, Endpoint endpoint, std::string model_id, core::CancelToken cancel,
    IsBusy is_busy, OnProgress on_progress);

}  // namespace tavlen::providers
