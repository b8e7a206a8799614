#include "app/team_settlement.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "storage/team_jobs.hpp"

namespace tavlen::app {

bool settle_team_jobs(AppState& state, std::string_view session_id, bool file_jobs_only) {
    // The chat's running jobs come from the job registry, which holds none until team workers run; the
    // stored jobs are settled all the same, since a job row outlives the process that ran it.
    const std::vector<std::string> running;

    std::vector<std::string> stopping;    // running jobs to stop
    std::vector<std::string> left_alone;  // running direct jobs their runner decides about
    std::vector<std::string> settled;
    {
        auto db = state.db.lock();
        for (const auto& id : running) {
            auto job = storage::get_team_job(db->connection, id);
            if (!job || !*job) continue;
            if (!file_jobs_only || storage::job_changes_files((*job)->job_type)) stopping.push_back(id);
            if (file_jobs_only && (*job)->direct) left_alone.push_back(id);
        }
        if (auto undecided = storage::load_undecided_jobs(db->connection, session_id)) {
            for (const auto& job : *undecided) {
                if (!storage::job_changes_files(job.job_type) || std::ranges::find(left_alone, job.id) != left_alone.end()) continue;
                // A job decided meanwhile keeps its decision; the next one follows.
                (void)storage::decide_team_job(db->connection, job.id, job.direct ? "unreviewed" : "discarded");
                settled.push_back(job.id);
            }
        }
    }
    if (stopping.empty() && settled.empty()) return false;
    state.runs_changed.notify();
    return true;
}

}  // namespace tavlen::app
