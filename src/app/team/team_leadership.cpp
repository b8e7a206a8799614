/*
 * Joins the stored team and trust records with the live job registry into one plain list of
 * workers. The stored part is copied out under the database lock, which is released before the
 * registry lock is taken, so the two are never held together. The two reads happen at different
 * moments, so a busy flag can be newer than the levels beside it.
 */
#include "app/team/team_leadership.hpp"

#include <algorithm>

#include "agent/job_registry.hpp"
#include "app/base/app_state.hpp"
#include "storage/team.hpp"

namespace tavlen::app {

namespace {

using storage::ModelRef;

LeaderWorker leader_worker(const ModelRef& worker, const storage::TeamConfig& team,
                           const std::vector<storage::TrustRecord>& records) {
    LeaderWorker out;
    out.worker = worker;
    auto profile = std::ranges::find_if(team.profiles, [&](const storage::ModelProfile& p) {
        return p.provider_id == worker.provider_id && p.model_id == worker.model_id;
    });
    if (profile != team.profiles.end()) {
        out.nickname = profile->nickname;
        out.assigned = profile->assigned_jobs;
        out.direct_edits = profile->direct_edits;
    }
    // The records span the whole team, so other workers' are skipped. The three lists grow
    // independently: a record with no average latency and a share of 100 adds a level and nothing
    // else.
    for (const auto& record : records) {
        if (record.provider_id != worker.provider_id || record.model_id != worker.model_id) continue;
        out.levels.emplace_back(record.job_type, record.level);
        if (record.avg_latency_ms) out.latencies.emplace_back(record.job_type, *record.avg_latency_ms);
        if (record.share < 100) out.shares.emplace_back(record.job_type, record.share);
    }
    return out;
}

}  // namespace

std::optional<std::vector<LeaderWorker>> leader_workers(const RunContext& run, AppState& state) {
    if (!run.workspace_id) return std::nullopt;
    const ModelRef own{run.provider_id, run.model_id};
    storage::TeamConfig team;
    std::vector<storage::TrustRecord> records;
    {
        auto db = state.db.lock();
        auto config = storage::load_team_config(db->connection);
        if (!config || !config->leader || *config->leader != own) return std::nullopt;
        team = std::move(*config);
        // A team that lists only the leader's own model, even twice, ends here, before the trust
        // records are read.
        if (std::ranges::none_of(team.workers, [&](const ModelRef& w) { return w != own; }))
            return std::nullopt;
        // Without its trust records a worker still works, at probation everywhere.
        if (auto loaded = storage::load_trust_records(db->connection)) records = std::move(*loaded);
    }
    std::vector<LeaderWorker> workers;
    for (const auto& worker : team.workers)
        if (worker != own) workers.push_back(leader_worker(worker, team, records));
    // Held across the whole loop, so all the busy flags describe the same moment.
    auto registry = state.job_registry.lock();
    for (auto& worker : workers)
        worker.busy = agent::worker_is_busy(*registry, worker.worker.provider_id, worker.worker.model_id);
    return workers;
}

}  // namespace tavlen::app
