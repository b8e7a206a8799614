/*
 * Keeps the board of jobs and the file claims that go with it. A job enters through register_job,
 * is updated by id through set_job_state and set_job_worker, and leaves through
 * take_finished_results, which leaves its claims and claim owner behind. Those block other jobs
 * from the same paths until release_claims or forget_job drops them. The stopping set cuts across
 * all this: a marked job is hidden from its chat's open jobs and from collection, and its entry
 * goes when a finished state arrives.
 */
#include "agent/job_registry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent/tool_paths.hpp"
#include "core/clock.hpp"

namespace tavlen::agent {

namespace {

bool registry_has_entry(const JobRegistry& registry, std::string_view job_id) {
    return std::ranges::any_of(registry.jobs, [&](const RunningJob& job) { return job.job_id == job_id; });
}

}  // namespace

bool is_finished(const RunningJobState& state) {
    return std::holds_alternative<JobDone>(state) || std::holds_alternative<JobFailed>(state);
}

// Defined as the complement of is_finished, so a state added to the variant counts as unfinished
// until is_finished names it.
bool is_unfinished(const RunningJobState& state) {
    return !is_finished(state);
}

std::optional<std::string> claim_holder(const FileClaims& claims, std::string_view path) {
    // Keys are stored normalised, so a lookup with the raw text would miss a claim written as
    // "./src//a.js".
    auto it = claims.find(normalize_path_text(path));
    if (it == claims.end()) return std::nullopt;
    return it->second;
}

std::optional<FilesBusy> claim_files(FileClaims& claims, std::string_view job_id,
                                     std::span<const std::string> paths) {
    // Runs parallel to paths, so index i finds the claim by its normalised form and still reports
    // the path as the caller wrote it.
    std::vector<std::string> normalised;
    normalised.reserve(paths.size());
    for (const auto& path : paths) normalised.push_back(normalize_path_text(path));
    // The whole list is checked before anything is written, which is what makes the claim all or
    // none. With a free "lib/b.js" followed by a held "src/a.js", the loop returns before
    // "lib/b.js" is entered.
    for (std::size_t i = 0; i < normalised.size(); ++i) {
        auto it = claims.find(normalised[i]);
        if (it != claims.end() && it->second != job_id) return FilesBusy{paths[i], it->second};
    }
    // Two spellings of one file in the same list end up as one key, and a path the job already
    // holds is rewritten with the same id.
    for (auto& path : normalised) claims.insert_or_assign(std::move(path), std::string(job_id));
    return std::nullopt;
}

void release_claims(FileClaims& claims, std::string_view job_id) {
    std::erase_if(claims, [&](const auto& claim) { return claim.second == job_id; });
}

Registration register_job(JobRegistry& registry, RunningJob job, std::span<const std::string> owned_paths) {
    // Comes before any claim, so a repeated id cannot add paths to the job that is already there.
    if (registry_has_entry(registry, job.job_id)) return AlreadyRegistered{};
    FileClaims& claims = workspace_claims(registry, job.workspace_id);
    if (auto busy = claim_files(claims, job.job_id, owned_paths)) {
        // claim_files sees only the claims map, so the holder's state is worked out here, from the
        // view of the new job's chat.
        busy->state = job_hold_state(registry, busy->job, job.session_id);
        return *busy;
    }
    // Must come before the push below, which moves the job away and with it the id and the chat
    // read here.
    if (!owned_paths.empty()) registry.claim_owners.insert_or_assign(job.job_id, job.session_id);
    registry.jobs.push_back(std::move(job));
    return Registered{};
}

HoldState job_hold_state(const JobRegistry& registry, std::string_view holder,
                         std::string_view asking_session) {
    // The order of the checks matters. A stopping job usually still has its entry, so this must be
    // asked first, and it gives the same answer to every chat.
    if (registry.stopping.contains(holder)) return HoldState::Stopping;
    // The entry's own state is not looked at: a job that is waiting, or finished but not
    // collected, also counts as Running for its own chat.
    auto entry = std::ranges::find(registry.jobs, holder, &RunningJob::job_id);
    if (entry != registry.jobs.end())
        return entry->session_id == asking_session ? HoldState::Running : HoldState::OtherChat;
    if (auto owner = registry.claim_owners.find(std::string(holder)); owner != registry.claim_owners.end())
        return owner->second == asking_session ? HoldState::ResultReady : HoldState::OtherChat;
    // A holder with neither an entry nor a recorded owner gives ResultReady to whichever chat
    // asks.
    return HoldState::ResultReady;
}

FileClaims& workspace_claims(JobRegistry& registry, std::string_view workspace_id) {
    return registry.claims[std::string(workspace_id)];
}

void set_job_state(JobRegistry& registry, std::string_view job_id, RunningJobState state) {
    // Only a finished state ends a stop. The entry and the mark then go together and the result is
    // dropped, so it can never be collected; claims are not touched here. A waiting or running
    // state falls through and leaves the mark in place.
    if (is_finished(state)) {
        if (auto stopping = registry.stopping.find(job_id); stopping != registry.stopping.end()) {
            registry.stopping.erase(stopping);
            std::erase_if(registry.jobs, [&](const RunningJob& job) { return job.job_id == job_id; });
            return;
        }
    }
    auto entry = std::ranges::find(registry.jobs, job_id, &RunningJob::job_id);
    if (entry == registry.jobs.end()) return;
    entry->state = std::move(state);
    entry->since = core::now_text();
}

void set_job_worker(JobRegistry& registry, std::string_view job_id, std::string_view provider_id,
                    std::string_view model_id) {
    auto entry = std::ranges::find(registry.jobs, job_id, &RunningJob::job_id);
    if (entry == registry.jobs.end()) return;
    // The time in since stays as it is, because a change of worker is not a change of state.
    entry->provider_id = provider_id;
    entry->model_id = model_id;
}

// Finished entries that nobody has collected are included, since the filter looks only at the chat
// and the stopping set.
std::vector<const RunningJob*> open_jobs_of_session(const JobRegistry& registry,
                                                    std::string_view session_id) {
    std::vector<const RunningJob*> open;
    for (const auto& job : registry.jobs)
        if (job.session_id == session_id && !registry.stopping.contains(job.job_id)) open.push_back(&job);
    return open;
}

// Keep the filter the same as in the const overload. A caller with a non-const registry lands here
// unless it uses std::as_const.
std::vector<RunningJob*> open_jobs_of_session(JobRegistry& registry, std::string_view session_id) {
    std::vector<RunningJob*> open;
    for (auto& job : registry.jobs)
        if (job.session_id == session_id && !registry.stopping.contains(job.job_id)) open.push_back(&job);
    return open;
}

// A finished job still counts until it is collected, because its state is not consulted.
bool job_is_running(const JobRegistry& registry, std::string_view job_id) {
    return !registry.stopping.contains(job_id) && registry_has_entry(registry, job_id);
}

// The id must not be a view into the job's own entry: that entry is erased first and the id is
// used again afterwards.
void forget_job(JobRegistry& registry, std::string_view job_id) {
    std::erase_if(registry.jobs, [&](const RunningJob& job) { return job.job_id == job_id; });
    if (auto stopping = registry.stopping.find(job_id); stopping != registry.stopping.end())
        registry.stopping.erase(stopping);
    // Searches every workspace, because the entry that named the job's workspace may have been
    // collected long before.
    for (auto& [workspace, claims] : registry.claims) release_claims(claims, job_id);
    registry.claim_owners.erase(std::string(job_id));
}

std::vector<FinishedResult> take_finished_results(JobRegistry& registry, std::string_view session_id,
                                                  std::optional<std::span<const std::string>> job_ids) {
    std::vector<FinishedResult> taken;
    // No list means every job, while an empty list means none.
    const auto listed = [&](const std::string& id) {
        return !job_ids || std::ranges::find(*job_ids, id) != job_ids->end();
    };
    // The board is rebuilt from the entries that stay, which keeps their order but invalidates
    // pointers and references into registry.jobs taken earlier.
    std::vector<RunningJob> kept;
    kept.reserve(registry.jobs.size());
    for (auto& job : registry.jobs) {
        const bool take = job.session_id == session_id && is_finished(job.state) &&
                          !registry.stopping.contains(job.job_id) && listed(job.job_id);
        // The last branch can use std::get without a check: only finished states get that far and
        // JobDone has been handled, so JobFailed is left.
        if (!take)
            kept.push_back(std::move(job));
        else if (auto* done = std::get_if<JobDone>(&job.state))
            taken.push_back({job.job_id, std::move(done->leader_text), std::move(done->summary)});
        else
            taken.push_back({job.job_id, std::move(std::get<JobFailed>(job.state))});
    }
    registry.jobs = std::move(kept);
    return taken;
}

// The stopping set is not consulted, so a direct job being stopped keeps its workspace busy until
// its finished state arrives.
const RunningJob* busy_direct_job(const JobRegistry& registry, std::string_view workspace_id) {
    for (const auto& job : registry.jobs)
        if (job.direct && job.workspace_id == workspace_id && is_unfinished(job.state)) return &job;
    return nullptr;
}

std::optional<std::string> worker_busy_note(const JobRegistry& registry, std::string_view workspace_id) {
    const RunningJob* job = busy_direct_job(registry, workspace_id);
    if (job == nullptr) return std::nullopt;
    return fmt::format("a worker is changing files in this workspace (job {}); wait for it to finish",
                       job->job_id);
}

// Counts finished entries still on the board too, unlike worker_is_busy.
bool has_job_on_provider(const JobRegistry& registry, std::string_view provider_id) {
    return std::ranges::any_of(registry.jobs,
                               [&](const RunningJob& job) { return job.provider_id == provider_id; });
}

// Both ids must match, since the same model id on another provider is a different worker.
bool worker_is_busy(const JobRegistry& registry, std::string_view provider_id, std::string_view model_id) {
    return std::ranges::any_of(registry.jobs, [&](const RunningJob& job) {
        return job.provider_id == provider_id && job.model_id == model_id && is_unfinished(job.state);
    });
}

}  // namespace tavlen::agent
