/*
 * Races each model listing against a timer and remembers the outcome, failures included. A call
 * for many workers is reduced to distinct provider ids; each goes through the cache and, on a
 * miss, on to the single-server probe. Timer and request meet through two cancel tokens and a
 * shared flag: one token ends the timer once the listing returns, the other ends the listing once
 * time is up. The cache mutex is never held across a co_await, so two simultaneous misses for one
 * provider both ask its server.
 */
#include "app/team/team_probes.hpp"

#include <algorithm>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/base/app_state.hpp"
#include "app/chat/provider_lookup.hpp"
#include "core/limited_jobs.hpp"
#include "providers/model_listing.hpp"
#include "providers/provider_error.hpp"
#include "storage/providers.hpp"

namespace tavlen::app {
namespace {

// Shared by the probe and its detached timer, either of which may finish last. The flag tells a
// stop caused by the limit from one caused by the caller.
struct TeamProbeDeadline {
    bool passed = false;
};

// Cancels `stop` once the limit passes, unless `done` is cancelled first.
core::Task<void> team_probe_deadline(std::chrono::steady_clock::duration limit, core::CancelToken done,
                                     core::CancelToken stop, std::shared_ptr<TeamProbeDeadline> deadline) {
    const core::WaitOutcome outcome = co_await core::sleep_for(limit, done);
    if (outcome == core::WaitOutcome::Ready) {
        // Set before the cancel, so whoever wakes from `stop` finds the reason already recorded.
        deadline->passed = true;
        stop.cancel();
    }
}

void add_stored_facts(AppState& state, const std::string& provider_id, ProbedModels& models) {
    auto db = state.db.lock();
    auto facts = storage::load_model_facts(db->connection, provider_id);
    if (!facts) return;
    storage::apply_model_facts(
        std::move(*facts), models,
        [](providers::ModelInfo& m, std::optional<storage::ModelCheck> check, bool seen) {
            // A model without a stored check keeps the tool test it came with, and `seen` only
            // raises reasoning to Yes: false leaves the listing's own value.
            if (check)
                m.tool_test = providers::ToolTest{check->tools_passed, check->detail, check->tested_at};
            if (seen) m.capabilities.reasoning = providers::Capability::Yes;
        });
}

// The answers of probe_worker_servers as they come in.
struct TeamProbeAnswers {
    std::mutex mutex;
    std::map<std::string, std::optional<ProbedModels>> outcomes;
};

core::Task<void> team_probe_one(TeamProbes* probes, AppState* state, std::string provider_id,
                                core::CancelToken cancel, std::shared_ptr<TeamProbeAnswers> answers) {
    auto outcome = co_await probes->cached_server_probe(*state, provider_id, cancel);
    // Taken after the wait, so one slow server does not keep the other probes from storing their
    // answers.
    std::lock_guard lock(answers->mutex);
    answers->outcomes[provider_id] = std::move(outcome);
}

}  // namespace

core::Task<std::expected<ProbedModels, std::string>> TeamProbes::probe_worker_server(
    AppState& state, std::string provider_id, core::CancelToken cancel) {
    auto endpoint = co_await resolve_provider(state, provider_id);
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error().message));

    // The timer cancels this child, not the caller's own token, which cached_server_probe checks
    // afterwards to tell a dropped probe from a timeout.
    const core::CancelToken stop = cancel.child();
    const core::CancelToken done;
    auto deadline = std::make_shared<TeamProbeDeadline>();
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, team_probe_deadline(timings_.limit, done, stop, deadline),
                          boost::asio::detached);
    auto listing = co_await providers::list_provider_models(state.provider_context, *endpoint, stop);
    // Without this the detached timer would sleep out the rest of its limit after every finished
    // listing.
    done.cancel();
    // Tested before the listing's own result, or a timeout would be reported as an unavailable
    // server. A list that arrives just as the limit passes is dropped too.
    if (deadline->passed) co_return std::unexpected(std::string("its server did not answer in time"));
    if (!listing)
        co_return std::unexpected("its server is unavailable (" +
                                  providers::describe_provider_error(listing.error()) + ")");
    auto complete = [&state, provider_id, models = std::move(listing->models)]() mutable {
        add_stored_facts(state, provider_id, models);
        return std::move(models);
    };
    co_return co_await core::run_blocking_within(kDatabaseWorkBound, "storing the models of a worker server", std::move(complete));
}

core::Task<std::optional<ProbedModels>> TeamProbes::cached_server_probe(AppState& state,
                                                                        std::string provider_id,
                                                                        core::CancelToken cancel) {
    {
        std::lock_guard lock(mutex_);
        if (const auto it = cache_.find(provider_id); it != cache_.end()) {
            const auto now = timings_.now();
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.at);
            // The age is cut to whole seconds: with a cache age of 60 s, an entry 59.9 s old
            // counts as 59 and is served, one of exactly 60 s is not. An entry stamped later than
            // `now` counts as fresh.
            if (now < it->second.at || age < timings_.cache_age) co_return it->second.models;
        }
    }
    auto probed = co_await probe_worker_server(state, provider_id, cancel);
    // Checked even if the probe succeeded, so a list that arrived in spite of the cancel is not
    // kept either.
    if (cancel.is_cancelled()) co_return std::nullopt;
    std::optional<ProbedModels> outcome;
    if (probed) outcome = std::move(*probed);
    // Stamped when the answer is in, so a slow server does not use up part of its entry's cache
    // age.
    const auto at = timings_.now();
    std::lock_guard lock(mutex_);
    cache_.insert_or_assign(provider_id, Entry{at, outcome});
    co_return outcome;
}

core::Task<std::map<std::string, std::optional<ProbedModels>>> TeamProbes::probe_worker_servers(
    AppState& state, std::vector<storage::ModelRef> workers, core::CancelToken cancel) {
    std::vector<std::string> ids;
    for (const auto& w : workers) ids.push_back(w.provider_id);
    // unique drops only neighbouring duplicates, hence the sort: lab, broken, lab becomes broken,
    // lab.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty()) co_return std::map<std::string, std::optional<ProbedModels>>{};

    auto answers = std::make_shared<TeamProbeAnswers>();
    core::LimitedJob ask = [this, &state, ids, answers](std::size_t i, core::CancelToken token) {
        return team_probe_one(this, &state, ids[i], std::move(token), answers);
    };
    // Each probe is bounded by its limit, so this wait is too.
    co_await core::run_limited(ids.size(), ids.size(), std::nullopt, cancel, std::move(ask));
    // A server that failed is in the map with none; an id whose probe never got to write is not in
    // it at all.
    std::lock_guard lock(answers->mutex);
    co_return std::move(answers->outcomes);
}

// A probe already under way is not stopped and stores its outcome when it ends, so an entry can
// reappear after this.
void TeamProbes::forget(const std::string& provider_id) {
    std::lock_guard lock(mutex_);
    cache_.erase(provider_id);
}

}  // namespace tavlen::app
