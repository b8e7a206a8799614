/*
 * Scans the job list from front to back to answer what is running, and drops a job's records at
 * its end. A job being stopped keeps its entry, so the busy note and the provider check still
 * count it, while the list of a chat's open jobs leaves it out.
 */
#include "app/job_registry.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tavlen::app {

std::vector<const JobEntry*> open_jobs_of_session(const JobRegistry& registry, std::string_view session_id) {
    std::vector<const JobEntry*> open;
    for (const auto& job : registry.jobs)
        if (job.session_id == session_id && !registry.stopping.contains(job.id)) open.push_back(&job);
    return open;
}

// The result points into the vector, so it must not be kept across a change to the list.
JobEntry* find_job(JobRegistry& registry, std::string_view job_id) {
    auto it = std::ranges::find(registry.jobs, job_id, &JobEntry::id);
    return it == registry.jobs.end() ? nullptr : &*it;
}

// The id must not be a view of the entry's own id, which is gone before the stopping set is
// searched.
void forget_job(JobRegistry& registry, std::string_view job_id) {
    std::erase_if(registry.jobs, [&](const JobEntry& job) { return job.id == job_id; });
    if (auto it = registry.stopping.find(job_id); it != registry.stopping.end()) registry.stopping.erase(it);
}

std::optional<std::string> worker_busy_note(const JobRegistry& registry, std::string_view workspace_id) {
    for (const auto& job : registry.jobs)
        if (job.direct && job.workspace_id == workspace_id && job.phase >= kJobWaitsForSlot &&
            job.phase <= kJobRunsInSlot)
            return fmt::format("a worker is changing files in this workspace (job {}); wait for it to finish", job.id);
    return std::nullopt;
}

bool has_job_on_provider(const JobRegistry& registry, std::string_view provider_id) {
    return std::any_of(registry.jobs.begin(), registry.jobs.end(),
                       [&](const JobEntry& job) { return job.provider_id == provider_id; });
}

}  // namespace tavlen::app
