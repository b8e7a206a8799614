#pragma once

// Direct mode of a team job: a trusted worker carries out a code_task by changing its owned files itself
// while it works, and the leader decides on the diff afterwards. The runner asks three things of it: once
// the job holds a slot, whether the job runs directly (and, if so, the prepared run); for every tool call
// of a direct worker, its tool message, with the checks that must hold at the moment of each write; and at
// the end, the result, the summary and the text the leader reads.
//
// Locks, in this order only: a direct run's own lock (held for the whole of one write), then the database
// lock briefly, never while a file is written; the job registry's lock only to copy claims or set the
// job's flag. The file and Git work runs on the blocking pool, one call at a time per job.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/delegate_check.hpp"
#include "agent/direct_job_files.hpp"
#include "agent/job_records.hpp"
#include "agent/tool_context.hpp"
#include "agent/worker_prompts.hpp"
#include "core/cancel_token.hpp"
#include "core/guarded.hpp"
#include "core/runtime.hpp"
#include "storage/chats.hpp"
#include "storage/team.hpp"
#include "storage/tool_actions.hpp"

namespace tavlen::app {

class App;
struct AppState;
struct JobRun;

// The turns of a direct worker: rounds of tool calls before the one last request without tools.
inline constexpr std::uint32_t kDirectToolRounds = 30;

// What deciding and preparing read of the runner's job.
struct DirectJobPlan {
    std::string job_id;  // also the id of the leader's team_delegate tool action
    std::string session_id;
    std::string workspace_id;
    std::string run_key;  // the job's run slot: "job:" and its Queue task's id
    std::uint32_t tries = 1;
    agent::JobRequest request;  // its type, owned files (normalised, in order) and read inputs
    storage::ModelRef worker;
    bool tool_test_passed = false;                           // the worker's model passed the tool test
    storage::AccessMode access = storage::AccessMode::None;  // of the leader's turn that sent the job
    core::CancelToken stop;                                  // the job's
};

// The plan of a run that holds its slot under `run_key`, as the runner has it then (before the time
// limit puts its worker on a token of its own).
DirectJobPlan direct_plan(const JobRun& run, std::string run_key);

// One direct job, shared by the runner, each of its worker's tool calls and the closing step.
struct DirectRun {
    AppState* state = nullptr;
    App* app = nullptr;  // events go through it; null where nobody listens
    std::string job_id;
    std::string session_id;
    std::string workspace_id;
    std::string message_id;  // the leader message holding the team_delegate call
    std::string provider_id;
    std::string model_id;
    std::string worker_name;  // worker_display_name
    storage::Provenance provenance;
    std::vector<agent::StartFile> start;
    std::shared_ptr<agent::DirectFileState> files;
    std::shared_ptr<const agent::ToolContext> context;  // on the workspace root, with `files` as its scope
    core::CancelToken stop;
    storage::AccessMode access = storage::AccessMode::None;
    // The run's lock and its stop flag: a write holds it from its re-checks to its stored result, and
    // finishing sets the flag under it, so no write is half done at the end and none comes after.
    core::Guarded<bool> stopped;
    std::uint64_t writes = 0;  // numbered writes so far; changed only under `stopped`'s lock
};

// How deciding and preparing came out. `run` set: the job runs directly with `messages`. Otherwise it
// runs as a normal job; `note` is what was stored as the job's direct_note, if anything.
struct DirectStart {
    std::shared_ptr<DirectRun> run;
    std::optional<agent::WorkerMessages> messages;
    std::optional<std::string> note;
};

// Decides whether the job runs directly and prepares it: the worker's permission, its tool test, the
// chat's Mode, Git, the restore check, the workspace's changing-files mark, the leader's call, the start
// snapshot, the row's and the registry's direct flags. Every reason not to becomes the job's direct_note
// (only when the worker may edit directly at all) and the job runs normally; from the mark on, a failing
// step clears the mark again. The caller holds none of AppState's locks.
core::Task<DirectStart> start_direct_job(AppState& state, App* app, DirectJobPlan plan);

// One tool call of a direct worker, synchronously: its tool message, or the failure that ends the job
// (the job was stopped, the chat's Mode no longer allows direct changes, the job's row or an action
// could not be stored). Writes are re-checked, listed in changed_files before they happen, and stored
// as the leader chat's tool actions numbered "{job}:{n}"; events go out after the run's lock is let go.
// For the blocking pool.
std::expected<std::string, agent::JobFailure> run_direct_call(DirectRun& run, std::string_view name,
                                                              std::string_view arguments);

// run_direct_call on the blocking pool.
core::Task<std::expected<std::string, agent::JobFailure>> run_direct_job(std::shared_ptr<DirectRun> run,
                                                                         std::string name,
                                                                         std::string arguments);

// How a direct job ended: the result to store (in every case), its one-line summary, the text for the
// leader, and the failure the job ends with, if any (the run's own, or one its final answer gave).
struct DirectClose {
    std::string result;
    std::string summary;
    std::string leader_text;
    std::optional<agent::JobFailure> failure;
};

// Ends the job's writes, diffs its files against their start, stores the final changed_files and builds
// what the runner records and publishes. The caller holds none of AppState's locks.
core::Task<DirectClose> close_direct_job(std::shared_ptr<DirectRun> run, agent::DirectOutcome outcome,
                                         float elapsed_secs);

// The stored result of a direct job: compact JSON with "diff", "files" (both left out when nothing
// changed) and "notes", in that order.
std::string direct_result_json(const agent::DirectChanges& changes, std::string_view notes);

// "changed nothing", "changed 1 file directly", "changed {} files directly".
std::string direct_summary(std::size_t files);

}  // namespace tavlen::app
