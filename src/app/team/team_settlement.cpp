#include "app/team/team_settlement.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "agent/job_registry.hpp"
#include "app/base/app_state.hpp"
#include "app/base/write_failure.hpp"
#include "storage/team_jobs.hpp"

namespace tavlen::app {

namespace {

bool among(const std::vector<std::string>& ids, std::string_view id) {
    return std::ranges::find(ids, id) != ids.end();
}

}  // namespace

bool settle_team_jobs(AppState& state, std::string_view session_id, bool file_jobs_only) {
    // The job registry and the database lock are never held together: read the running jobs, decide the
    // stored ones, then stop what was found. A job that starts or ends in between is its runner's to handle.
    const auto running = state.job_registry.with([&](const agent::JobRegistry& jobs) {
        std::vector<std::string> ids;
        for (const agent::RunningJob* job : agent::open_jobs_of_session(jobs, session_id))
            ids.push_back(job->job_id);
        return ids;
    });

    std::vector<std::string> stopped;      // running jobs to stop
    std::vector<std::string> left_to_run;  // running direct jobs whose runner decides about their changes
    std::vector<std::string> decided;
    {
        auto db = state.db.lock();
        for (const auto& id : running) {
            if (!file_jobs_only) {
                stopped.push_back(id);
                continue;
            }
            auto job = storage::get_team_job(db->connection, id);
            if (!job || !*job) continue;  // unreadable: left alone
            if (storage::job_changes_files((*job)->job_type)) stopped.push_back(id);
            if ((*job)->direct) left_to_run.push_back(id);
        }
        if (auto undecided = storage::load_undecided_jobs(db->connection, session_id)) {
            for (const auto& job : *undecided) {
                if (!storage::job_changes_files(job.job_type) || among(left_to_run, job.id)) continue;
                decided.push_back(job.id);
                // A failure leaves the job undecided; the next one follows.
                check_write(storage::decide_team_job(db->connection, job.id, job.direct ? "unreviewed" : "discarded"),
                            "settle team job {}", job.id);
            }
        }
    }
    if (stopped.empty() && decided.empty()) return false;

    state.job_registry.with([&](agent::JobRegistry& jobs) {
        for (agent::RunningJob* job : agent::open_jobs_of_session(jobs, session_id))
            if (!file_jobs_only || among(stopped, job->job_id)) job->stop.cancel();
        std::vector<std::string> leaving;
        for (const auto* ids : {&stopped, &decided})
            for (const auto& id : *ids)
                if (!among(left_to_run, id)) leaving.push_back(id);
        for (const auto& id : leaving) {
            // A direct job that holds its worker has changes in flight: it keeps its entry and claims until
            // its runner stores its end, which then removes the entry.
            auto job = std::ranges::find(jobs.jobs, id, &agent::RunningJob::job_id);
            if (job != jobs.jobs.end() && job->direct && agent::is_unfinished(job->state))
                jobs.stopping.insert(id);
            else
                agent::forget_job(jobs, id);
        }
    });
    state.runs_changed.notify_waiters();
    return true;
}

}  // namespace tavlen::app
