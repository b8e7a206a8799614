#pragma once

// The leader's view of its workers: what keeps each worker from a job type (also behind team_barriers),
// which workers' servers are not answering, and the team section of the leader's system prompt, built
// at every turn from the reply's roster and the chat's current modes.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/chat/run_context.hpp"
#include "app/team/team_leadership.hpp"
#include "app/team/team_probes.hpp"
#include "core/runtime.hpp"
#include "storage/settings.hpp"
#include "storage/team.hpp"

namespace tavlen::app {

struct AppState;

// One job type a worker cannot take now, with why.
struct WorkerBarrier {
    std::string provider_id;
    std::string model_id;
    storage::JobType job_type = storage::JobType::SummarizeFile;
    std::string reason;

    bool operator==(const WorkerBarrier&) const = default;
};

// The barrier rows of the workers, in their order, from their servers' answers: only a worker whose
// server answered and lists its model is judged, each job type it takes in id order, with no context
// need, the tools need for find_usages and the reasoning need for review_diff when it has no list.
std::vector<WorkerBarrier> barriers_from_answers(std::span<const storage::ModelRef> workers,
                                                 const std::vector<storage::ModelProfile>& profiles,
                                                 const ProbeAnswers& answers);

// The same after asking the workers' servers through the probe cache. Never fails; a fired `cancel`
// drops the probes still asking.
core::Task<std::vector<WorkerBarrier>> worker_barriers(AppState& state,
                                                       std::vector<storage::ModelRef> workers,
                                                       std::vector<storage::ModelProfile> profiles,
                                                       core::CancelToken cancel = {});

// The workers whose server was asked and gave no answer, in order.
std::vector<storage::ModelRef> offline_workers(std::span<const storage::ModelRef> workers,
                                               const ProbeAnswers& answers);

// The reply's roster from the workers leader_workers gave: barriers filled and the workers whose server
// is not answering marked offline, both from the probe cache. A fired `stop` ends the wait and leaves
// the workers as given.
core::Task<std::vector<LeaderWorker>> gather_roster(AppState& state, std::vector<LeaderWorker> workers,
                                                   core::CancelToken stop);

// "about 1 s each" ... "about 1.6 min each".
std::string latency_extra(std::uint32_t average_ms);

// A worker's trust items over the job types shown for it.
std::vector<std::string> trust_items(const LeaderWorker& entry, std::span<const storage::JobType> shown);

// What one turn's team section is built from.
struct TeamSectionInputs {
    std::span<const LeaderWorker> roster;
    storage::TeamDelegation delegation = storage::TeamDelegation::Balanced;
    std::optional<std::string> leader_nickname;  // the chat model's own nickname
    bool may_change_files = false;
    bool edits_unasked = false;  // approval accept_edits, auto or bypass
};

// The whole team section. Pure.
std::string team_section(const TeamSectionInputs& inputs);

// Whether the chat leads, and its workers as leader_workers gives them.
using LeaderWorkers = std::function<std::optional<std::vector<LeaderWorker>>(const RunContext&, AppState&)>;

// The team leadership built on a leader_workers: the roster gathered once per reply, racing the reply's
// stop; the section rebuilt at every turn with the team_delegation setting and the chat model's own
// nickname read afresh (balanced and none when they cannot be read).
class TeamRoster final : public TeamLeadership {
  public:
    explicit TeamRoster(LeaderWorkers leader_workers) : leader_workers_(std::move(leader_workers)) {}

    std::optional<std::vector<LeaderWorker>> leader_workers(const RunContext& run, AppState& state) override;
    core::Task<std::vector<LeaderWorker>> reply_roster(const RunContext& run, AppState& state,
                                                      std::vector<LeaderWorker> workers) override;
    std::string leader_section(const RunContext& run, AppState& state,
                               const LeaderSectionInputs& inputs) override;

  private:
    LeaderWorkers leader_workers_;
};

}  // namespace tavlen::app
