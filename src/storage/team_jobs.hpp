#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "storage/job_type.hpp"
#include "storage/query.hpp"
#include "storage/sqlite.hpp"
#include "storage/tasks.hpp"
#include "storage/team.hpp"

namespace tavlen::storage {

// One delegated job; its id is the id of the tool action that delegated it.
struct TeamJob {
    std::string id;
    std::string session_id;
    std::optional<std::string> task_id;
    JobType job_type = JobType::SummarizeFile;
    std::string provider_id;  // no foreign key: the job outlives a deleted provider
    std::string model_id;
    std::string status;  // "running", "done", "declined", "invalid", "failed", "cancelled", "interrupted"
    std::optional<std::string> result;
    std::optional<std::string> error;
    std::optional<std::uint32_t> latency_ms;
    bool used = false;
    std::uint32_t tries = 1;
    std::optional<std::string>
        decision;  // "accepted", "rejected", "discarded", "unreviewed"; none while undecided
    std::vector<std::string> owned_files;
    bool failed_tests = false;
    bool direct = false;
    std::optional<std::string> direct_note;
    std::vector<std::string> changed_files;
    bool collected = false;
    bool overran = false;

    bool operator==(const TeamJob&) const = default;
};

// The *_from_json readers take a record's JSON form back with the strict reader: a missing field or a
// value of the wrong kind is the JSON kind of StoreError, never an exception.
void to_json(Json& j, const TeamJob& job);
StoreResult<TeamJob> team_job_from_json(const Json& j);

inline constexpr std::string_view kJobColumns =
    "id, session_id, task_id, job_type, provider_id, model_id, status, result, error, latency_ms, used, tries, decision, owned_files, failed_tests, direct, direct_note, changed_files, collected, overran";

// Fails with "unknown job type {}", "invalid owned_files {}: {}" or "invalid changed_files {}: {}"
// (invalid-value kind).
StoreResult<TeamJob> team_job_from_row(const Row& row);

// Every operation takes the connection from a caller that holds the database lock.

StoreResult<std::optional<TeamJob>> get_team_job(Connection& c, std::string_view id);
// Fails with "team job {} vanished".
StoreResult<TeamJob> require_team_job(Connection& c, std::string_view id);

// Runs a query that selects kJobColumns; unreadable rows are skipped with a line on standard error.
template <typename... Args>
StoreResult<std::vector<TeamJob>> collect_job_rows(Connection& c, std::string_view sql, const Args&... args) {
    return query_skipping<TeamJob>(c, "team job", sql, team_job_from_row, args...);
}

// The chat's direct jobs in rowid order (unreadable rows skipped).
StoreResult<std::vector<TeamJob>> load_direct_jobs(Connection& c, std::string_view session_id);
// The chat's undecided jobs that still need a decision, in rowid order; an unreadable row fails the read.
StoreResult<std::vector<TeamJob>> load_undecided_jobs(Connection& c, std::string_view session_id);

// Each decision below and its trust outcome are written in one transaction, or neither is.

// The leader accepts a done, undecided job: true when this call accepted it, false when it had been
// accepted before (nothing is recorded again); otherwise fails with "job {} cannot be accepted now".
StoreResult<bool> accept_team_job(Connection& c, std::string_view id);
// Records "rejected", "discarded" or "unreviewed" once; any other text fails with
// "{} is not a decision to record", a decided job with "job {} has already been decided".
StoreResult<void> decide_team_job(Connection& c, std::string_view id, std::string_view decision);
// The leader reports that an accepted job's change failed its tests; once per job.
StoreResult<void> note_job_failed_tests(Connection& c, std::string_view id);
// The user declined a change built from the job's result; a second call changes nothing.
StoreResult<void> note_job_user_rejected(Connection& c, std::string_view id);
// Start-up: gives undecided jobs their decision and marks running jobs interrupted, in one
// transaction. Returns the number of jobs marked interrupted.
StoreResult<std::int64_t> settle_interrupted_jobs(Connection& c);

// ---- A job's life ----

// A job the leader delegated: its Queue task (running, its first start counted, titled "{job type} for
// the leader", with access ask), the task's first event "delegated by the leader", and the job's running
// row.
struct NewDelegatedJob {
    std::string job_id;
    std::string session_id;  // the leader's chat
    std::string workspace_id;
    JobType job_type = JobType::SummarizeFile;
    ModelRef worker;
    std::string instructions;  // the task's prompt
    std::vector<std::string> owned_files;
};
// Stores the three rows in one transaction, all or nothing: a task left running without its job would
// never be finished by anybody. Gives the stored task.
StoreResult<Task> insert_delegated_job(Connection& c, const NewDelegatedJob& job);

// The job and its task move to another worker: both change or neither.
StoreResult<void> move_team_job(Connection& c, std::string_view job_id, std::string_view task_id,
                                const ModelRef& worker);

// How a job's run ended, for its row and its worker's record.
struct TeamJobEnd {
    std::string status;  // "done", "declined", "invalid", "failed", "cancelled"
    std::optional<std::string> result;
    std::optional<std::string> error;
    std::optional<std::uint32_t> latency_ms;
    bool overran = false;
    std::string finished_at;  // time text
    // Counted on the worker's record (when its provider still exists), with the outcome it moves trust by.
    std::optional<TrustRun> run;
    std::optional<TrustOutcome> outcome;
};
// Writes the job's end and what its worker's record counts in one transaction.
StoreResult<void> record_team_job_end(Connection& c, const TeamJob& job, const TeamJobEnd& end);

// The leader's collect of a finished job's result.
StoreResult<void> mark_job_collected(Connection& c, std::string_view id);

// Sends a done, undecided, not yet reworked job back for its second try with the leader's feedback, and
// ends its worker's streak (unless pinned), in one transaction. Fails with "job {} has already been
// decided", "job {} is not finished" or "job {} has already been reworked once". Gives the job as now
// stored.
StoreResult<TeamJob> send_job_back(Connection& c, std::string_view id, std::string_view feedback);
// The leader's feedback of the job's rework; none when the job is gone or was never sent back.
StoreResult<std::optional<std::string>> get_job_feedback(Connection& c, std::string_view id);

// ---- Direct jobs ----

// Why the job did not run directly, for the Team page.
StoreResult<void> set_job_direct_note(Connection& c, std::string_view id, std::string_view note);
StoreResult<void> mark_job_direct(Connection& c, std::string_view id);
// Replaces the files the job changed.
StoreResult<void> set_job_changed_files(Connection& c, std::string_view id,
                                        const std::vector<std::string>& paths);
// Adds the path to the files the job changed unless it is listed, in a transaction of its own. Fails
// with "team job {} vanished".
StoreResult<void> list_job_changed_file(Connection& c, std::string_view id, const std::string& path);

// The decisions on a job whose worker changed the files itself.
enum class DirectDecision { Accept, Reject, TestsFailed };
// Records the decision with its trust outcome (none unless the job ended "done", or "declined" for a
// rejection or failed tests) in one transaction. A job that cannot take it fails with "job {} cannot be
// reviewed that way now"; failed tests count as accepted and failed.
StoreResult<void> decide_direct_job(Connection& c, std::string_view id, DirectDecision decision);

// ---- What the leader's chat is told ----

// The chat's finished jobs whose results may still be applied: done and undecided or accepted, in rowid
// order (unreadable rows skipped).
StoreResult<std::vector<TeamJob>> load_ready_jobs(Connection& c, std::string_view session_id);
// The chat's direct jobs whose changed files nobody reviewed ("unreviewed") and that its model was not
// told of yet, in rowid order; an unreadable row fails the read.
StoreResult<std::vector<TeamJob>> load_unreported_direct_changes(Connection& c, std::string_view session_id);
// The chat's model was told of these jobs: all of them are marked, or none.
StoreResult<void> mark_jobs_reported(Connection& c, std::span<const std::string> ids);
// Whether a job of the chat changed files in the project.
StoreResult<bool> has_file_changing_jobs(Connection& c, std::string_view session_id);

}  // namespace tavlen::storage
