/*
 * Finds the other team workers whose server leaves their reasoning unknown, asks them a short
 * question in parallel, and stores those that reasoned. The order matters: the team is read, the
 * servers are probed, the workers are filtered, their hourly slot is claimed, and only then are
 * the questions sent. Answers return through shared objects instead of return values, so a
 * question that ends early simply leaves nothing behind. The database, probe-time and outcome
 * locks are each held in a short scope that closes before the next wait.
 */
#include "app/team/team_warmup.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "app/base/app_state.hpp"
#include "app/base/events.hpp"
#include "app/chat/provider_lookup.hpp"
#include "app/chat/run_context.hpp"
#include "app/team/team_state.hpp"
#include "core/limited_jobs.hpp"
#include "providers/tool_test.hpp"
#include "storage/providers.hpp"
#include "storage/team.hpp"

namespace tavlen::app {
namespace {

using storage::ModelRef;

// The NUL keeps the ids apart: without it "ab" with "c" and "a" with "bc" would share one hourly
// slot.
std::string warm_up_key(const ModelRef& model) {
    std::string key = model.provider_id;
    key.push_back('\0');
    key.append(model.model_id);
    return key;
}

// What one worker's question showed: nothing when it did not end in time.
struct WarmUpOutcomes {
    std::mutex mutex;
    // Guarded by the mutex and filled in the order the questions finish, not in team order.
    std::vector<ModelRef> reasoned;
};

// The flag is written last and only without a cancel, so false covers a failed probe, a plain
// answer and a question cut short alike.
core::Task<void> think_question(AppState* state, providers::Endpoint endpoint, ModelRef model,
                                core::CancelToken token, std::shared_ptr<bool> reasoned) {
    auto started =
        co_await providers::probe_think_start(state->provider_context, endpoint, model.model_id, token);
    if (token.is_cancelled()) co_return;
    // Reached after a plain answer or a failed probe too, not just after one that reasoned.
    learn_think_start(*state, model.provider_id, endpoint, model.model_id);
    *reasoned = started && *started;
}

core::Task<void> warm_up_one(AppState* state, ModelRef model, core::CancelToken token,
                             std::shared_ptr<WarmUpOutcomes> outcomes) {
    auto endpoint = co_await resolve_provider(*state, model.provider_id);
    if (!endpoint || token.is_cancelled()) co_return;
    // The limit counts from this question's start, after its server was looked up.
    auto reasoned = std::make_shared<bool>(false);
    // A batch of one, run through run_limited for its deadline. The job holds its own copies of
    // the endpoint and model.
    core::LimitedJob ask = [state, endpoint = *endpoint, model, reasoned](std::size_t, core::CancelToken t) {
        return think_question(state, endpoint, model, std::move(t), reasoned);
    };
    co_await core::run_limited(1, 1, std::chrono::steady_clock::now() + kWarmUpLimit, token, std::move(ask));
    if (!*reasoned) co_return;
    std::lock_guard lock(outcomes->mutex);
    outcomes->reasoned.push_back(std::move(model));
}

}  // namespace

core::Task<void> warm_up_team(const RunContext& run, AppState& state) {
    std::optional<storage::TeamConfig> team;
    {
        auto db = state.db.lock();
        auto loaded = storage::load_team_config(db->connection);
        if (!loaded) co_return;
        team = std::move(*loaded);
    }
    std::vector<ModelRef> others;
    // Both ids must match the leader's to be left out, so the same model id at another provider is
    // still considered.
    for (const auto& w : team->workers)
        if (w.provider_id != run.provider_id || w.model_id != run.model_id) others.push_back(w);
    if (others.empty()) co_return;

    const auto answers = co_await team_state(state).probes.probe_worker_servers(state, others, run.cancel);
    if (run.cancel.is_cancelled()) co_return;

    std::vector<ModelRef> unknown;
    for (const auto& w : others) {
        const auto answer = answers.find(w.provider_id);
        // A server that gave no listing says nothing about its models, so its workers are skipped
        // without using up their hour.
        if (answer == answers.end() || !answer->second) continue;
        const auto& models = *answer->second;
        // A worker missing from the listing gives false here and is not asked.
        const bool reasoning_unknown =
            std::any_of(models.begin(), models.end(), [&](const providers::ModelInfo& m) {
                return m.id == w.model_id && m.capabilities.reasoning == providers::Capability::Unknown;
            });
        // With assigned types the answer would not matter: screen_worker waives the reasoning need
        // for those types and refuses the others.
        const bool assigned = std::any_of(team->profiles.begin(), team->profiles.end(), [&](const auto& p) {
            return p.provider_id == w.provider_id && p.model_id == w.model_id && p.assigned_jobs;
        });
        if (reasoning_unknown && !assigned) unknown.push_back(w);
    }

    std::vector<ModelRef> asking;
    {
        const auto now = state.monotonic_now();
        auto times = team_state(state).worker_probe_times.lock();
        // Checking and stamping in one hold keeps two concurrent warm-ups from asking the same
        // model. The stamp precedes the question, so a failed or stopped one also uses the hour.
        // Ages are cut to whole seconds: 3599.9 s counts as 3599 and is skipped, 3600 s is asked.
        for (const auto& w : unknown) {
            const std::string key = warm_up_key(w);
            const auto last = times->find(key);
            if (last != times->end() &&
                std::chrono::duration_cast<std::chrono::seconds>(now - last->second) < kWarmUpEvery)
                continue;
            times->insert_or_assign(key, now);
            asking.push_back(w);
        }
    }
    if (asking.empty()) co_return;

    auto outcomes = std::make_shared<WarmUpOutcomes>();
    core::LimitedJob ask = [&state, asking, outcomes](std::size_t i, core::CancelToken token) {
        return warm_up_one(&state, asking[i], std::move(token), outcomes);
    };
    // All run at once with no shared deadline, since warm_up_one sets one for each question.
    co_await core::run_limited(asking.size(), asking.size(), std::nullopt, run.cancel, std::move(ask));

    std::vector<ModelRef> reasoned;
    {
        std::lock_guard lock(outcomes->mutex);
        reasoned = outcomes->reasoned;
    }
    bool added = false;
    // No cancel check comes first, so what was learned before a stop is still stored. A failed
    // insert leaves `added` as it was.
    for (const auto& model : reasoned) {
        {
            auto db = state.db.lock();
            auto inserted = storage::insert_reasoning_seen(db->connection, model.provider_id, model.model_id);
            added = added || (inserted && *inserted);
        }
        // The next roster lists the model afresh, now as one that reasons.
        team_state(state).probes.forget(model.provider_id);
    }
    if (added && run.app) emit_app_event(*run.app, event::ProvidersChanged{});
}

}  // namespace tavlen::app
