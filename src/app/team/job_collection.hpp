#pragma once

// What a leader's reply does around its team jobs: it marks its run as waiting for them while it waits,
// and it takes their finished results off the job registry's board, noting on each job's row that the
// leader has read it.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/job_registry.hpp"

namespace tavlen::app {

struct AppState;

// Keeps the chat's run marked as waiting for its team jobs (so its model server does not count as busy
// for their slots) while it lives; dropping it clears the mark without waking anyone. Move-only.
class RunWaitingMark {
  public:
    RunWaitingMark(AppState& state, std::string session_id);
    RunWaitingMark(RunWaitingMark&& other) noexcept;
    RunWaitingMark& operator=(RunWaitingMark&&) = delete;
    RunWaitingMark(const RunWaitingMark&) = delete;
    RunWaitingMark& operator=(const RunWaitingMark&) = delete;
    ~RunWaitingMark();

  private:
    AppState* state_;
    std::string session_id_;
};

// Marks the chat's run (when it has one) as waiting for its team jobs, then wakes everybody waiting on
// runs_changed (a slot wait may now count the server as free). Takes the running-runs lock for the mark
// only; the caller holds none of AppState's locks.
[[nodiscard]] RunWaitingMark mark_run_waiting(AppState& state, std::string_view session_id);

// Takes the chat's finished results (only the listed jobs' when a list is given) off the board, then,
// when it took any, sets collected = 1 on exactly those jobs' rows in one transaction. A storage failure
// rolls back, leaves a line on standard error naming the job and is otherwise dropped: the results come
// back either way, in registry order. Takes the registry lock, releases it, then the database lock.
std::vector<agent::FinishedResult> mark_job_collected(AppState& state, std::string_view session_id,
                                                      std::optional<std::span<const std::string>> job_ids);

}  // namespace tavlen::app
