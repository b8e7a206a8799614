#pragma once

// The bookkeeping of the team jobs of this process: which jobs exist, what each is doing, which chat
// delegated it and which files it may change, so that no two jobs change one file and no chat writes a
// file a job owns. Nothing of it is stored; after a restart it starts empty.
//
// The program keeps one JobRegistry in AppState behind its own lock. Every function here works on a
// registry or claims map the caller holds locked; none waits or does input or output. That lock is
// never held together with the database lock; the running-runs lock may be taken inside it, never the
// other way round.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "agent/job_records.hpp"
#include "agent/tool_context.hpp"
#include "core/cancel_token.hpp"

namespace tavlen::agent {

// A workspace's claims: normalize_path_text of a file -> the id of the job that owns it.
using FileClaims = std::unordered_map<std::string, std::string>;

// The run ended with a result the leader has not collected yet.
struct JobDone {
    std::string summary;      // one line
    std::string leader_text;  // what the leader's model reads when it collects the job
    bool operator==(const JobDone&) const = default;
};
// The run ended without a result.
using JobFailed = JobFailure;
// The job waits for a slot on its worker's server, named here.
struct JobWaiting {
    std::string waiting_for;
    bool operator==(const JobWaiting&) const = default;
};
// The job holds a slot and its worker is working.
struct JobRunning {
    bool operator==(const JobRunning&) const = default;
};

// In this order: Done 0, Failed 1, Waiting 2, Running 3. Waiting and Running are the unfinished states.
using RunningJobState = std::variant<JobDone, JobFailed, JobWaiting, JobRunning>;

bool is_finished(const RunningJobState& state);
// Waiting or Running: the job occupies its worker.
bool is_unfinished(const RunningJobState& state);

struct RunningJob {
    RunningJobState state = JobWaiting{};
    std::string job_id;
    std::string session_id;    // the chat that delegated it
    std::string workspace_id;  // whose files it reads and may change
    std::string provider_id;   // its worker now; the runner changes it when it moves the job
    std::string model_id;
    std::string since;       // store time text of the entry's creation, then of its last change of state
    core::CancelToken stop;  // shared with the job's runner; cancelling it asks the runner to stop
    bool direct = false;     // the worker changes files itself
    JobType job_type = JobType::SummarizeFile;
};

struct JobRegistry {
    std::vector<RunningJob> jobs;  // in the order they were registered
    // Workspace id -> its claims; made empty at a workspace's first registration, never removed.
    std::unordered_map<std::string, FileClaims> claims;
    // Provider id -> when the runner last found its server silent.
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> silent_marks;
    // Jobs whose stop was asked while their runner has not ended yet.
    std::set<std::string, std::less<>> stopping;
    // Job id -> the delegating chat, for jobs that own files. Outlives the job's entry: it answers whose
    // files these are while a finished result waits for the leader.
    std::unordered_map<std::string, std::string> claim_owners;
};

// ---- Claims ---------------------------------------------------------------------------------------------

// The job owning the path (normalised first), or none.
std::optional<std::string> claim_holder(const FileClaims& claims, std::string_view path);

// Claims every path for the job, or none of them: the first path another job holds comes back as a
// FilesBusy with the path as given and the holder (its state left for the caller to fill in). A path the
// job holds already is no conflict.
std::optional<FilesBusy> claim_files(FileClaims& claims, std::string_view job_id,
                                     std::span<const std::string> paths);

// Drops every path the job owns.
void release_claims(FileClaims& claims, std::string_view job_id);

// ---- Registry -------------------------------------------------------------------------------------------

struct Registered {};
struct AlreadyRegistered {};
using Registration = std::variant<Registered, AlreadyRegistered, FilesBusy>;

// Enters the job and claims its owned paths in its workspace, all or none. A job id that is there
// already changes nothing; a conflict comes back with its state for the new entry's chat and leaves
// nothing behind.
Registration register_job(JobRegistry& registry, RunningJob job, std::span<const std::string> owned_paths);

// How the holder of a claim stands for the asking chat: stopping, running (its own job), result ready
// (its own job that left the board with its claims), or another chat's.
HoldState job_hold_state(const JobRegistry& registry, std::string_view holder,
                         std::string_view asking_session);

// The workspace's claims, made empty when it has none.
FileClaims& workspace_claims(JobRegistry& registry, std::string_view workspace_id);

// Stores the job's new state with the time; a job being stopped that finishes leaves the board instead.
// Without an entry the state is dropped.
void set_job_state(JobRegistry& registry, std::string_view job_id, RunningJobState state);

// The worker that has the job now; nothing without an entry.
void set_job_worker(JobRegistry& registry, std::string_view job_id, std::string_view provider_id,
                    std::string_view model_id);

// The chat's entries that are not being stopped, in registry order. The pointers stay valid while the
// lock is held and the registry is not changed.
std::vector<const RunningJob*> open_jobs_of_session(const JobRegistry& registry, std::string_view session_id);
std::vector<RunningJob*> open_jobs_of_session(JobRegistry& registry, std::string_view session_id);

// The job has an entry and is not being stopped.
bool job_is_running(const JobRegistry& registry, std::string_view job_id);

// Removes every trace of the job: entries, stopping mark, claims in every workspace, claim owner.
void forget_job(JobRegistry& registry, std::string_view job_id);

// What collecting a finished job gives: the text for the leader, or why it failed.
struct FinishedResult {
    std::string job_id;
    std::variant<std::string, JobFailure> outcome;
    std::string summary;  // the one line shown to the user; empty for a failure
    bool operator==(const FinishedResult&) const = default;
};

// Takes the chat's finished entries (only the listed jobs when a list is given) that are not being
// stopped off the board, in registry order; every other entry stays where it was. Claims stay.
std::vector<FinishedResult> take_finished_results(JobRegistry& registry, std::string_view session_id,
                                                  std::optional<std::span<const std::string>> job_ids);

// ---- Questions others ask ---------------------------------------------------------------------------------

// The first direct job of the workspace that is waiting or running, or none.
const RunningJob* busy_direct_job(const JobRegistry& registry, std::string_view workspace_id);

// "a worker is changing files in this workspace (job {}); wait for it to finish" for busy_direct_job.
std::optional<std::string> worker_busy_note(const JobRegistry& registry, std::string_view workspace_id);

// Whether any entry's worker is on the provider (ids equal byte for byte).
bool has_job_on_provider(const JobRegistry& registry, std::string_view provider_id);

// Whether the worker has an entry that is waiting or running.
bool worker_is_busy(const JobRegistry& registry, std::string_view provider_id, std::string_view model_id);

}  // namespace tavlen::agent
