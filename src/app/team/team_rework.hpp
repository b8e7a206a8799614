#pragma once

// Sending a finished job back to the same worker once, with the leader's feedback.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/job_registry.hpp"
#include "app/team/leader_tool_output.hpp"
#include "app/team/worker_choice.hpp"
#include "core/runtime.hpp"
#include "storage/team_jobs.hpp"

namespace tavlen::app {

struct AppState;
struct RunContext;

// Sends a done, undecided job back to the same worker with the leader's feedback: its inputs read
// again, the worker checked, its files claimed again, its row running with try 2, and a new run started.
// Gives the job's tries afterwards.
core::Task<std::expected<std::uint32_t, ToolRefusal>> review_job(RunContext& run, AppState& state,
                                                                 storage::TeamJob job, std::string feedback);

// ---- pieces of the rework ------------------------------------------------------------------------------

// The job's worker as the run takes it back: its trust record and context length as read now, its tool
// use from the job's type and its tool test, assigned when its profile on `team` lists the type.
WorkerCandidate rework_candidate(const storage::TeamConfig& team, const storage::ModelRef& worker,
                                 storage::JobType type, std::optional<storage::TrustRecord> trust,
                                 std::optional<std::uint32_t> context_length, bool tool_test_passed);

// Claims for the job the owned paths of the workspace it does not hold yet and gives those; refused while
// the job is still unfinished on the board ("refused") or when another job holds a path ("files_busy",
// its holder's state as `session_id`'s chat sees it).
std::expected<std::vector<std::string>, ToolRefusal> claim_rework_files(agent::JobRegistry& registry,
                                                                        std::string_view session_id,
                                                                        std::string_view workspace_id,
                                                                        std::string_view job_id,
                                                                        std::span<const std::string> owned);

// Releases the paths a rework claimed, where the job still holds them; the paths it held before stay its.
void release_rework_claims(agent::JobRegistry& registry, std::string_view workspace_id,
                           std::string_view job_id, std::span<const std::string> claimed);

}  // namespace tavlen::app
