#pragma once

// The team's bookkeeping of running jobs, kept in AppState's job_registry behind its own lock. Every
// function here takes the registry from a caller that holds that lock. The job runner completes it with
// the rest of its bookkeeping (file claims, result slots, the waiting phases' details).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel_token.hpp"

namespace tavlen::app {

// Phases of a running job that other code relies on: created and waiting for a run slot, then running in
// one. Any phase above 1 means the job occupies its worker.
inline constexpr std::uint32_t kJobWaitsForSlot = 2;
inline constexpr std::uint32_t kJobRunsInSlot = 3;

// One running team job.
struct JobEntry {
    std::string id;
    std::string session_id;                   // the chat whose model delegated it
    std::optional<std::string> workspace_id;  // where it works; none for a chat without a workspace
    core::CancelToken cancel;                 // cancelling it stops the job
    bool direct = false;                      // the worker changes files itself
    std::uint32_t phase = 0;
    std::string provider_id;  // the model server its worker runs on
    std::string model_id;     // its worker's model
};

struct JobRegistry {
    std::vector<JobEntry> jobs;  // in the order the jobs were started
    // Jobs being stopped: their runners clean up when they end.
    std::set<std::string, std::less<>> stopping;
    // When each model server last kept a job waiting without a word, by provider id.
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> silent_marks;
};

// The chat's running jobs that are not being stopped, in registry order. The pointers stay valid while the
// lock is held and the registry is not changed.
std::vector<const JobEntry*> open_jobs_of_session(const JobRegistry& registry, std::string_view session_id);

// Whether a running job works on the provider (ids equal byte for byte).
bool has_job_on_provider(const JobRegistry& registry, std::string_view provider_id);

// The entry of a job, or null.
JobEntry* find_job(JobRegistry& registry, std::string_view job_id);

// Removes the job's entry and its stopping mark.
void forget_job(JobRegistry& registry, std::string_view job_id);

// "a worker is changing files in this workspace (job {}); wait for it to finish" for the first direct job
// of the workspace that occupies its worker, or none.
std::optional<std::string> worker_busy_note(const JobRegistry& registry, std::string_view workspace_id);

}  // namespace tavlen::app
