#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

#include "storage/enum_text.hpp"
#include "storage/job_type.hpp"
#include "storage/sqlite.hpp"

namespace tavlen::storage {

// How far a worker model is trusted for one job type, in increasing order (codes 0 to 3).
enum class TrustLevel { Untrusted, Probation, Trusted, Autonomous };

template <>
struct EnumNames<TrustLevel> {
    static constexpr std::array<std::string_view, 4> names{"untrusted", "probation", "trusted", "autonomous"};
};

// The event a trust update records, codes 0 to 7.
enum class TrustOutcome : std::uint8_t {
    AcceptedFirstTry = 0,     // counts accepted_by_leader
    AcceptedAfterRework = 1,  // counts accepted_by_leader
    RejectedByLeader = 2,     // counts rejected_by_leader
    RejectedByUser = 3,       // counts rejected_by_user
    FailedTests = 4,          // counts failed_tests
    InvalidResult = 5,
    Overran = 6,
    Declined = 7,
};

// The part of a trust record that the trust rule reads and writes.
struct TrustState {
    std::uint32_t streak = 0;
    std::uint8_t share = 100;  // percent
    TrustLevel level = TrustLevel::Probation;

    bool operator==(const TrustState&) const = default;
};

// The trust rule: the next streak, share and level after one outcome. A pinned state comes back as it
// is; no outcome leads to untrusted. Pure.
TrustState trust_step(TrustState state, TrustOutcome outcome, bool pinned);

struct TrustRecord {
    std::string provider_id;
    std::string model_id;
    JobType job_type = JobType::SummarizeFile;
    TrustLevel level = TrustLevel::Probation;
    std::uint32_t runs = 0;
    std::uint32_t accepted_by_leader = 0;
    std::uint32_t rejected_by_leader = 0;
    std::uint32_t rejected_by_user = 0;
    std::uint32_t declined = 0;
    std::uint32_t invalid = 0;
    std::optional<std::uint32_t> avg_latency_ms;  // total_latency_ms / timed_runs; none without timed runs
    std::optional<std::string> last_run_at;
    bool pinned_by_user = false;
    std::uint32_t streak = 0;
    std::uint32_t failed_tests = 0;
    std::uint8_t share = 100;  // 10..100 as read

    bool operator==(const TrustRecord&) const = default;
};

// What the user set for one model; a row holding nothing is pruned.
struct ModelProfile {
    std::string provider_id;
    std::string model_id;
    std::optional<std::string> nickname;
    std::optional<std::vector<JobType>> assigned_jobs;  // none: any job
    bool direct_edits = false;

    bool operator==(const ModelProfile&) const = default;
};

struct ModelRef {
    std::string provider_id;
    std::string model_id;

    bool operator==(const ModelRef&) const = default;
};

struct TeamConfig {
    std::optional<ModelRef> leader;
    std::vector<ModelRef> workers;  // in the order they were added
    std::vector<ModelProfile> profiles;

    bool operator==(const TeamConfig&) const = default;
};

// The *_from_json readers take a record's JSON form back with the strict reader: a missing field or a
// value of the wrong kind is the JSON kind of StoreError, never an exception.
void to_json(Json& j, const TrustRecord& r);
StoreResult<TrustRecord> trust_record_from_json(const Json& j);
void to_json(Json& j, const ModelProfile& p);
StoreResult<ModelProfile> model_profile_from_json(const Json& j);
void to_json(Json& j, const ModelRef& m);
StoreResult<ModelRef> model_ref_from_json(const Json& j);
void to_json(Json& j, const TeamConfig& t);
StoreResult<TeamConfig> team_config_from_json(const Json& j);

inline constexpr std::string_view kTrustColumns =
    "provider_id, model_id, job_type, level, runs, accepted_by_leader, rejected_by_leader, rejected_by_user, declined, invalid, total_latency_ms, timed_runs, last_run_at, pinned_by_user, streak, failed_tests, share";
inline constexpr std::string_view kProfileColumns =
    "provider_id, model_id, nickname, assigned_jobs, direct_edits";

// Fails with "unknown job type {}" or "unknown trust level {}" (invalid-value kind).
StoreResult<TrustRecord> trust_record_from_row(const Row& row);
// Fails with "invalid assigned_jobs {}: {}" or "unknown job type {}" (invalid-value kind).
StoreResult<ModelProfile> model_profile_from_row(const Row& row);

// Every operation takes the connection from a caller that holds the database lock; none but
// store_team_leader opens a transaction of its own.

// Every readable trust record by provider, model and job type; unreadable rows are skipped with a line
// on standard error.
StoreResult<std::vector<TrustRecord>> load_trust_records(Connection& c);
// Forgets every trust record of a provider, as when it now names another server.
StoreResult<void> delete_provider_trust_records(Connection& c, std::string_view provider_id);
// Applies one outcome to a model's record for a job type inside the caller's transaction: nothing for a
// provider that no longer exists, otherwise the record is made when missing, moved by trust_step and the
// outcome's counter raised.
StoreResult<void> record_trust_outcome(Connection& c, std::string_view provider_id, std::string_view model_id,
                                       JobType job_type, TrustOutcome outcome);
StoreResult<bool> provider_exists(Connection& c, std::string_view provider_id);

// Every readable profile by provider and model; unreadable rows are skipped with a line on standard error.
StoreResult<std::vector<ModelProfile>> load_model_profiles(Connection& c);
StoreResult<std::optional<ModelProfile>> get_model_profile(Connection& c, const ModelRef& model);
// Deletes the model's profile row when it holds nothing.
StoreResult<void> prune_model_profile(Connection& c, const ModelRef& model);
StoreResult<std::optional<ModelRef>> get_team_leader(Connection& c);
// The workers in the order they were added.
StoreResult<std::vector<ModelRef>> load_team_workers(Connection& c);
// The leader (when there is one) followed by the workers; no duplicate is removed.
StoreResult<std::vector<ModelRef>> load_team_models(Connection& c);
StoreResult<TeamConfig> load_team_config(Connection& c);
// Before a model joins the team: fails with "{} is {}'s nickname; change that nickname first" when its
// id equals, ignoring case, the nickname of another model. A model already on the team is not checked.
StoreResult<void> check_nickname_clash(Connection& c, const ModelRef& model);
// The model's record for one job type, or none.
StoreResult<std::optional<TrustRecord>> get_trust_record(Connection& c, const ModelRef& model,
                                                         JobType job_type);
// Ends the model's streak of first-try acceptances for the job type, unless the user pinned its record.
StoreResult<void> reset_trust_streak(Connection& c, const ModelRef& model, JobType job_type);
// Puts every record of the model back on probation with no streak and a full share.
StoreResult<void> reset_trust_records(Connection& c, const ModelRef& model);

// One finished run of a job as the model's record counts it.
struct TrustRun {
    bool declined = false;
    bool invalid = false;
    std::optional<std::uint32_t> latency_ms;  // none when the run is not timed
    std::string at;                           // time text of the run's end
};
// Counts the run on the model's record for the job type, made when missing.
StoreResult<void> count_trust_run(Connection& c, const ModelRef& model, JobType job_type,
                                  const TrustRun& run);

// Profile fields, each written by an upsert of its own column; the row is dropped afterwards when it
// holds nothing.
StoreResult<void> set_profile_nickname(Connection& c, const ModelRef& model,
                                       const std::optional<std::string>& nickname);
// `assigned_jobs`: the JSON list of job type names, or none for any job.
StoreResult<void> set_profile_assigned_jobs(Connection& c, const ModelRef& model,
                                            const std::optional<std::string>& assigned_jobs);
StoreResult<void> set_profile_direct_edits(Connection& c, const ModelRef& model, bool direct_edits);

// Makes `leader` the team's leader in one transaction: it leaves the workers, and a replaced leader goes
// to the end of the team order. None removes the leader.
StoreResult<void> store_team_leader(Connection& c, const std::optional<ModelRef>& leader);
// Adds the model to the end of the team's workers; one already there keeps its place.
StoreResult<void> add_team_worker(Connection& c, const ModelRef& model);
StoreResult<void> remove_team_worker(Connection& c, const ModelRef& model);

// Stands for the name of a model server whose provider row no longer exists.
std::string_view removed_server_name();

}  // namespace tavlen::storage
