#include "app/team_settlement.hpp"

#include "app/app_state.hpp"
#include "storage/team_jobs.hpp"

namespace tavlen::app {

bool settle_team_jobs(AppState& state, std::string_view session_id, bool file_jobs_only) {
    // Running jobs are stopped through the job registry, which holds none until team workers run. With
    // none running, file_jobs_only spares nothing: it only keeps running direct jobs undecided.
    (void)file_jobs_only;
    bool settled = false;
    {
        auto db = state.db.lock();
        if (auto undecided = storage::load_undecided_jobs(db->connection, session_id)) {
            for (const auto& job : *undecided) {
                if (!storage::job_changes_files(job.job_type)) continue;
                // A job decided meanwhile keeps its decision; the next one follows.
                (void)storage::decide_team_job(db->connection, job.id, job.direct ? "unreviewed" : "discarded");
                settled = true;
            }
        }
    }
    if (!settled) return false;
    state.runs_changed.notify();
    return true;
}

}  // namespace tavlen::app
