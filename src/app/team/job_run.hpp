#pragma once

// One run of a delegated team job as the job runner is given it, the failures that more than one stage
// of a run reports, the name under which a worker appears in a run's texts, and the two stages before the
// answer check: waiting for room on the worker's model server (and moving to another worker while it
// waits; job_slot.hpp), and the worker's model turns with their read-only tool rounds (worker_turns.hpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/answer_check.hpp"
#include "agent/delegate_check.hpp"
#include "agent/job_records.hpp"
#include "agent/job_registry.hpp"
#include "agent/prepare_error.hpp"
#include "agent/tool_context.hpp"
#include "agent/tool_output.hpp"
#include "agent/worker_prompts.hpp"
#include "app/base/run_registry.hpp"
#include "app/team/job_slot.hpp"
#include "app/team/leader_tool_output.hpp"
#include "app/team/worker_choice.hpp"
#include "core/cancel_token.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "providers/chat_stream.hpp"
#include "providers/stream_state.hpp"
#include "storage/chats.hpp"
#include "storage/tasks.hpp"
#include "storage/team.hpp"

namespace tavlen::app {

class App;
struct AppState;
struct DirectRun;

// The clock and the fixed time limits of job runs. The program uses the defaults; tests shrink the
// limits and drive the clock through the TeamJobs they build.
struct JobTimings {
    // A waiting job looks again at the latest after this long, woken or not.
    std::chrono::steady_clock::duration recheck = std::chrono::seconds(2);
    // Waiting this long behind work that is not the team's gives the job up.
    std::chrono::steady_clock::duration busy_give_up = std::chrono::seconds(600);
    // A silent-server mark keeps its server from being a move target for this long.
    std::chrono::steady_clock::duration silent_mark = kSilentMarkLasts;
    // When set, replaces the job time limit of the settings (team_job_timeout_secs).
    std::optional<std::chrono::steady_clock::duration> job_time_limit;
    // The monotonic clock that busy time and silent marks are measured on.
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

// What run_team_job is given; everything is owned by the run.
struct JobRun {
    std::string job_id;      // also the id of the leader's team_delegate tool action
    std::string session_id;  // the leader's chat
    std::string workspace_id;
    WorkerCandidate worker;  // the worker that has the job now
    std::string label;       // worker_label's label of `worker`
    agent::JobRequest request;
    storage::Task task;  // the job's Queue task; its id forms the run key
    // The choice's other candidates in ranking order (the chosen one removed); empty for a rework.
    std::vector<WorkerCandidate> candidates;
    // What the choice did to the rotation credits; empty for a rework.
    std::vector<RotationChange> rotation;
    core::CancelToken stop;                                  // shared with the job's registry entry
    std::uint32_t tries = 1;                                 // 2 for the one rework
    storage::AccessMode access = storage::AccessMode::None;  // of the leader's turn that sent the job
    agent::WorkerMessages messages;
    // Set once the job runs directly: its worker's calls, and the edits among them, go through it.
    std::shared_ptr<DirectRun> direct;
    // The application handle: events go through it; null where nobody listens (tests of the stages).
    App* app = nullptr;
    // The state the run works on; the application handle's when null.
    AppState* state = nullptr;
};

// The run's state: `state`, else the application handle's. One of them must be set.
AppState& job_run_state(const JobRun& run);

// ---- Failures more than one stage gives ----------------------------------------------------------------

// {"stopped", cancelled}.
agent::JobFailure stopped_failure();
// "{label}'s server sent no reply in time, ..." with code server_silent.
agent::JobFailure silent_server_failure(std::string_view label);
// "{label} answered, but {}" (invalid_result) or "{label} declined: {}" (worker_declined).
agent::JobFailure answer_failure(std::string_view label, const agent::AnswerError& error);

// The leader's refusal for a file another job holds: the holder's text without its "files_busy: " head,
// with the code files_busy.
ToolRefusal files_busy_refusal(const agent::FilesBusy& busy);

// ---- The board --------------------------------------------------------------------------------------------

// A job's entry on the board while it waits for its worker's server, named `server`; since now.
agent::RunningJob waiting_job_entry(std::string job_id, std::string session_id, std::string workspace_id,
                                    const storage::ModelRef& worker, std::string server,
                                    core::CancelToken stop, storage::JobType type);

// ---- Labels
// ------------------------------------------------------------------------------------------------

struct WorkerLabel {
    std::string label;   // "{worker's name} on {server's name}"
    std::string server;  // the provider's name, or "a removed server"
    bool operator==(const WorkerLabel&) const = default;
};

// The worker's name (worker_display_name) on its server's name, read under the database lock; the caller
// holds none of AppState's locks. A storage failure reads as no profile and a removed server.
WorkerLabel worker_label(AppState& state, const storage::ModelRef& worker);

// check_worker_answer on the blocking pool.
core::Task<std::expected<agent::CheckedAnswer, agent::AnswerError>> check_answer_task(
    std::filesystem::path root, agent::JobRequest request, std::string reply);

// ---- The library ----------------------------------------------------------------------------------------

// The stages of job runs, with the clock and time limits they all go by.
class TeamJobs {
  public:
    // `credits` are the rotation credits a move undoes and charges; the process's own when null.
    explicit TeamJobs(JobTimings timings = {}, RotationCredits* credits = nullptr)
        : timings_(std::move(timings)), credits_(credits) {}

    const JobTimings& timings() const { return timings_; }
    RotationCredits& credits() const { return credits_ ? *credits_ : rotation_credits(); }

    // Waits until the run's worker (or a candidate it moves to) has room on its model server under the
    // settings' limits, and registers the run's slot there ("job:" and the task id, read-only, left out
    // of the queue's count) in the same hold of the job registry's lock that marks the entry Running.
    // May change the run's worker, label and rotation. Fails with stopped, the job was dropped, no slot,
    // no_eligible_worker or server_busy. Holds no lock across a wait.
    core::Task<std::expected<SlotTaken, agent::JobFailure>> wait_for_slot(JobRun& run) const;

    // The worker's requests and read-only tool rounds up to its final reply text. Sets `server_replied`
    // the first time the server sends anything; the runner reads it after a time limit dropped the run.
    core::Task<std::expected<std::string, agent::JobFailure>> run_worker_turns(
        JobRun& run, std::shared_ptr<std::atomic<bool>> server_replied) const;

  private:
    JobTimings timings_;
    RotationCredits* credits_ = nullptr;
};

}  // namespace tavlen::app
