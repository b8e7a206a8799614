/*
 * Runs a compatibility check of one model on a provider, cancels a running one and reads back the
 * stored report. run_compat_check enters the provider in the compat_checks map, gives that entry
 * to a guard and awaits check_and_store, which resolves the endpoint, runs the checks and writes
 * the outcome under the database lock. The map is the shared state: progress callbacks update the
 * entry, cancelling finds its token there, and the guard erases it. The entry must exist before
 * the guard does, because the guard erases by provider id alone.
 */
#include "app/commands/compat_commands.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/chat/provider_lookup.hpp"
#include "app/base/run_registry.hpp"
#include "providers/compat/check_run.hpp"
#include "providers/think_start_map.hpp"
#include "storage/providers.hpp"

namespace tavlen::app {

namespace {

// Owns a provider's entry in the running checks from its registration on. Releasing it removes the
// entry and then announces the end of the check, so that everybody told of the end finds the provider
// free; the destructor releases a guard that was not released.
class CompatCheckGuard {
  public:
    CompatCheckGuard(App& app, std::string provider_id, std::string model_id)
        : app_(app), provider_id_(std::move(provider_id)), model_id_(std::move(model_id)) {}
    CompatCheckGuard(const CompatCheckGuard&) = delete;
    CompatCheckGuard& operator=(const CompatCheckGuard&) = delete;
    // Covers an exit by exception as well, so a check that throws still frees its provider and
    // announces its end, without a providers_changed event.
    ~CompatCheckGuard() { release(false); }

    // `providers_changed` goes out between the removal and the end.
    void release(bool providers_changed) {
        // After an explicit release the destructor must do nothing: a second erase could remove
        // the entry of a newer check on the same provider.
        if (released_) return;
        released_ = true;
        // The lock is a temporary that ends with this statement, so both events below are sent
        // with the map unlocked.
        app_.state()->compat_checks.lock()->erase(provider_id_);
        if (providers_changed) emit_app_event(app_, event::ProvidersChanged{});
        emit_app_event(app_, event::CompatFinished{provider_id_, model_id_});
    }

  private:
    App& app_;
    std::string provider_id_;
    std::string model_id_;
    bool released_ = false;
};

void set_running_check(AppState& state, const std::string& provider_id, CheckId check) {
    auto checks = state.compat_checks.lock();
    if (const auto it = checks->find(provider_id); it != checks->end()) it->second.check = check;
}

// What is stored of a check: the report as stored and whether the model's tool result changed.
struct StoredCheck {
    storage::CompatReport report;
    bool tools_passed = false;
};

core::Task<std::expected<StoredCheck, CommandError>> check_and_store(App& app, const std::string& provider_id,
                                                                     const std::string& model_id,
                                                                     core::CancelToken cancel) {
    AppState& state = *app.state();
    auto endpoint = co_await resolve_provider(state, provider_id);
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));

    // The ids are captured by value and the state by reference, so the state has to outlive the
    // checks.
    providers::IsBusy is_busy = [&state, provider_id] { return provider_in_use(state, provider_id); };
    providers::OnProgress on_progress = [&app, &state, provider_id, model_id](CheckId check) {
        set_running_check(state, provider_id, check);
        emit_app_event(app, event::CompatProgress{provider_id, model_id, check});
    };
    std::expected<providers::CompatOutcome, providers::ProviderError> result;
    // A throw is noted here instead of returned at once, so that learn_think_start below runs on
    // that path too.
    std::string failure;
    try {
        // Driven on the shared runtime as one of its tasks: its waits hold no thread, so checks of many
        // providers never take threads that database work needs.
        result = co_await providers::run_compat_checks(state.provider_context, *endpoint, model_id, cancel,
                                                       std::move(is_busy), std::move(on_progress));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    learn_think_start(state, provider_id, *endpoint, model_id);
    if (!failure.empty()) co_return std::unexpected(command_error(ErrorCode::Internal, failure));
    if (!result) co_return std::unexpected(command_error_from_provider(result.error()));
    // A check can finish with a result although it was cancelled meanwhile; that result is dropped
    // before anything is stored.
    if (cancel.is_cancelled()) co_return std::unexpected(command_error(ErrorCode::Cancelled, "cancelled"));

    auto store = [&state, provider_id, model_id, endpoint = *endpoint,
                  outcome = std::move(*result)]() mutable -> std::expected<StoredCheck, CommandError> {
        // One lock spans the comparison and the write, so no other holder of this lock can move
        // the provider between the two.
        auto db = state.db.lock();
        const auto same = providers::same_provider_server(db->connection, provider_id, endpoint);
        if (!same) return std::unexpected(command_error_from(same.error()));
        if (!*same)
            return std::unexpected(command_error(
                ErrorCode::Conflict,
                "the provider moved to another server during the check, so its results were dropped"));
        auto stored = storage::store_compat_report(db->connection, provider_id, model_id,
                                                   std::move(outcome.report), outcome.tools_passed);
        if (!stored) return std::unexpected(command_error_from(stored.error()));
        return StoredCheck{std::move(*stored), outcome.tools_passed};
    };
    co_return co_await core::run_blocking_within(kDatabaseWorkBound, "storing a compatibility report", std::move(store));
}

}  // namespace

bool provider_in_use(AppState& state, const std::string& provider_id) {
    // The job registry is locked only when no busy run has already answered the question.
    if (count_busy_runs(state, provider_id) > 0) return true;
    return agent::has_job_on_provider(*state.job_registry.lock(), provider_id);
}

core::Task<CommandResult> run_compat_check(App& app, Args args) {
    AppState& state = *app.state();
    const std::string provider_id = args.string("providerId");
    const std::string model_id = args.string("modelId");
    // As a child of the shutdown token it is cancelled by the end of the program as well as by
    // cancel_compat_check.
    const core::CancelToken cancel = state.shutdown.child();
    {
        // Lookup and insertion share one lock, so two calls cannot both claim the provider. The
        // block closes before the first co_await, so the lock is not held while the coroutine is
        // suspended.
        auto checks = state.compat_checks.lock();
        if (checks->contains(provider_id))
            co_return std::unexpected(command_error(
                ErrorCode::Conflict, "a compatibility check is already running on this provider"));
        checks->emplace(provider_id, RunningCompatCheck{model_id, std::nullopt, cancel});
    }
    // Made after the refusal above, since a refused call with a guard would erase the entry of the
    // check that is running.
    CompatCheckGuard guard(app, provider_id, model_id);
    auto stored = co_await check_and_store(app, provider_id, model_id, cancel);
    // Released by hand so that the events precede the reply. A failed check, or one whose tools
    // did not pass, sends the finish event alone.
    guard.release(stored && stored->tools_passed);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return Json(storage::serialize_compat_report(stored->report));
}

CommandResult cancel_compat_check(App& app, const Args& args) {
    const auto running = find_running_compat_check(*app.state(), args.string("providerId"));
    if (!running) return Json(false);
    // Outside the map's lock: cancelling runs the token's callbacks.
    running->cancel.cancel();
    // True means that the cancellation was requested; the check may still be winding down and ends
    // with its own finish event.
    return Json(true);
}

CommandResult compat_report(App& app, const Args& args) {
    auto db = app.state()->db.lock();
    auto report =
        storage::load_compat_report(db->connection, args.string("providerId"), args.string("modelId"));
    // A failed read is an error, while a model without a stored report gives null.
    if (!report) return std::unexpected(command_error_from(report.error()));
    if (!*report) return Json(nullptr);
    return Json(storage::serialize_compat_report(**report));
}

}  // namespace tavlen::app
