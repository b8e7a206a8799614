#pragma once

// Which worker model runs a delegated job: every possible worker screened (assignment, server answer,
// eligibility, trust), the acceptable ones ranked, and a weighted rotation over their trust shares
// picking the one that goes first. The rotation's credits are process-wide and never stored.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/delegate_check.hpp"
#include "agent/job_records.hpp"
#include "agent/job_registry.hpp"
#include "core/cancel_token.hpp"
#include "core/guarded.hpp"
#include "core/runtime.hpp"
#include "storage/team.hpp"

namespace tavlen::app {

struct AppState;

// One acceptable worker for one job.
struct WorkerCandidate {
    std::string provider_id;
    std::string model_id;
    std::optional<storage::TrustRecord> trust;    // for the job's type; none when it never ran one
    std::optional<std::uint32_t> context_length;  // as its server reports it
    bool uses_tools = false;                      // the job runs with the workspace read tools
    bool assigned = false;                        // its profile lists the job's type

    bool operator==(const WorkerCandidate&) const = default;
};

// Whether a worker's job of this type runs with the workspace read tools: find_usages always,
// write_unit_test and code_task when the worker passed its tool test.
bool worker_uses_tools(storage::JobType type, bool tool_test_passed);

// Whether the worker's profile lists the job's type among its assigned jobs.
bool assigned_to(const std::vector<storage::ModelProfile>& profiles, const storage::ModelRef& worker,
                 storage::JobType type);

// How much one rotation credit moved during a choice.
struct RotationChange {
    std::string key;
    double amount = 0.0;

    bool operator==(const RotationChange&) const = default;
};

// The chosen worker first, then the others in ranking order, and what the choice did to the credits.
struct WorkerChoice {
    std::vector<WorkerCandidate> candidates;
    std::vector<RotationChange> rotation;
};

// Rotation credits by key; a missing key counts as 0.0. Keys hold NUL bytes: always sized strings.
using RotationMap = std::map<std::string, double, std::less<>>;
using RotationCredits = core::Guarded<RotationMap>;

// The process's credits: created empty on first use, never stored, never pruned.
RotationCredits& rotation_credits();

// Provider id, NUL, model id, NUL, the job type's name.
std::string rotation_key(std::string_view provider_id, std::string_view model_id, storage::JobType job_type);

struct ShareEntry {
    std::string key;
    std::uint8_t share = 100;  // percent
};

// The weighted rotation over the entries in their order, on credits the caller holds locked: a share of
// 100 or more picks its entry at once; otherwise each credit grows by its share until one reaches a
// whole (less 2^-52), which pays for the pick; when none does, the highest credit (the earliest of
// equal ones) pays for all of them. Gives the picked index; for no entries 0, which is no choice.
std::size_t pick_by_share(std::span<const ShareEntry> entries, RotationMap& credits);

// A pick with the credits it moved (new minus old, every difference that is not exactly zero, in entry
// order).
struct RotationPick {
    std::size_t index = 0;
    std::vector<RotationChange> changes;
};

// Reads the entries' credits, picks and works out the differences in one hold of the credits' lock, so
// that concurrent choices cannot interleave their updates.
RotationPick rotate(std::span<const ShareEntry> entries, RotationCredits& credits);

// Takes each change's amount back off its key's credit, in order, under the credits' lock: applied to a
// choice's rotation it undoes that choice.
void adjust_rotation_credits(RotationCredits& credits, std::span<const RotationChange> changes);

// A silent-server mark keeps a server at the back of the ranking for this long.
inline constexpr std::chrono::seconds kSilentMarkLasts{300};

// The candidates in ranking order and how many of the first take part in the rotation.
struct Ranking {
    std::vector<WorkerCandidate> ranked;
    std::size_t taking_part = 0;
};

// Ranks the candidates at `now`: a server not marked silent first, then fewer unfinished jobs of the
// worker on the board, assigned the job's type, a higher trust level (probation without a record), fewer
// rejections by the user and invalid answers, a lower average latency (a known one first), and the given
// order. The candidates before the first one on a silent server take part; all do when the first is.
Ranking rank_candidates(const agent::JobRegistry& registry, std::vector<WorkerCandidate> candidates,
                        std::chrono::steady_clock::time_point now);

// Chooses the workers for a job that the leader's model delegates; fails with no_eligible_worker and the
// refusal for the leader, or failed with the storage text when the team cannot be read. The servers are
// asked (uncached) all at once; a fired `stop` abandons the choice while they are asked, with code
// cancelled and nothing changed. Holds one lock at a time, never across a wait.
core::Task<std::expected<WorkerChoice, agent::JobFailure>> choose_worker(AppState& state,
                                                                         storage::ModelRef leader,
                                                                         agent::JobRequest request,
                                                                         core::CancelToken stop = {},
                                                                         RotationCredits* credits = nullptr);

}  // namespace tavlen::app
