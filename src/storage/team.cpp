/*
 * Keeps a team of models in SQLite: one leader, ordered workers, per-model user settings and a
 * trust record for each model and job type. Rows become structs through the row readers, which
 * turn stored words back into enums and pass on the first failure, and the structs have a JSON
 * form with a matching reader for each. Trust moves in two independent ways: a pure rule computes
 * the next level, streak and share from an outcome, while finished runs only add to counters and
 * latency totals. Functions share no state beyond the connection passed in, so a caller that needs
 * several calls to hold together must wrap them in its own transaction.
 */
#include "storage/team.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/text_case.hpp"
#include "storage/query.hpp"
#include "storage/record_json.hpp"
#include "storage/stored_json.hpp"
#include "storage/transaction.hpp"

namespace tavlen::storage {

// ---- the trust rule ----

TrustState trust_step(TrustState state, TrustOutcome outcome, bool pinned) {
    // A pin freezes level, streak and share alike, so this test comes before any change to the
    // state.
    if (pinned) return state;
    TrustState next = state;
    const auto code = static_cast<std::uint8_t>(outcome);
    // Codes 2 to 6, from RejectedByLeader to Overran, halve the share with integer division and a
    // floor of 10: 100, 50, 25, 12, then 10, where it stays. The test depends on the numeric order
    // of TrustOutcome, so a new or moved outcome must keep the penalised ones inside this range.
    // No outcome earns the share back; reset_trust_records restores it to 100.
    if (code >= 2 && code <= 6) next.share = std::max<std::uint8_t>(10, state.share / 2);
    switch (outcome) {
        case TrustOutcome::AcceptedFirstTry:
            // The streak stops at the largest value instead of wrapping to 0, which would throw
            // away a long run of acceptances.
            if (next.streak < std::numeric_limits<std::uint32_t>::max()) ++next.streak;
            // Each promotion spends the streak, so the next level is counted from zero: 5
            // first-try acceptances in a row lead from Probation to Trusted and 15 more to
            // Autonomous, 20 in all. The else keeps one outcome from promoting twice. Untrusted
            // matches neither branch, so acceptances raise its streak but not its level.
            if (next.level == TrustLevel::Probation && next.streak >= 5) {
                next.level = TrustLevel::Trusted;
                next.streak = 0;
            } else if (next.level == TrustLevel::Trusted && next.streak >= 15) {
                next.level = TrustLevel::Autonomous;
                next.streak = 0;
            }
            break;
        case TrustOutcome::RejectedByLeader:
            next.streak = 0;
            // A leader's rejection costs Autonomous one step, down to Trusted, and takes Trusted
            // down to Probation.
            next.level = state.level == TrustLevel::Autonomous ? TrustLevel::Trusted : TrustLevel::Probation;
            break;
        case TrustOutcome::RejectedByUser:
            next.streak = 0;
            // A user's rejection weighs more than a leader's: even Autonomous drops straight to
            // Probation, and the climb starts over.
            next.level = TrustLevel::Probation;
            break;
        case TrustOutcome::AcceptedAfterRework:
        case TrustOutcome::FailedTests:
        case TrustOutcome::InvalidResult:
        case TrustOutcome::Overran:
            // The level survives these four outcomes and only progress towards the next one is
            // lost. Rework, code 1, also leaves the share alone, while the other three have
            // already had it halved above.
            next.streak = 0;
            break;
        case TrustOutcome::Declined:
            // Declining a job is neutral: code 7 lies outside the halving range, and streak and
            // level stay as they were.
            break;
    }
    return next;
}

// ---- JSON ----

void to_json(Json& j, const TrustRecord& r) {
    // The keys written here must match those in read_trust_record, since the strict reader rejects
    // a record with a missing field. Only the average latency is exported, so the total and the
    // number of timed runs behind it can't be recovered from JSON.
    j = Json::object();
    j["provider_id"] = r.provider_id;
    j["model_id"] = r.model_id;
    j["job_type"] = r.job_type;
    j["level"] = r.level;
    j["runs"] = r.runs;
    j["accepted_by_leader"] = r.accepted_by_leader;
    j["rejected_by_leader"] = r.rejected_by_leader;
    j["rejected_by_user"] = r.rejected_by_user;
    j["declined"] = r.declined;
    j["invalid"] = r.invalid;
    j["avg_latency_ms"] = nullable(r.avg_latency_ms);
    j["last_run_at"] = nullable(r.last_run_at);
    j["pinned_by_user"] = r.pinned_by_user;
    j["streak"] = r.streak;
    j["failed_tests"] = r.failed_tests;
    j["share"] = r.share;
}

namespace {

// Each entry ties a JSON key to the member of r it fills. A field added to TrustRecord needs an
// entry here and a line in to_json, or it is lost on the way through JSON.
cj::ReadResult<TrustRecord> read_trust_record(const cj::Value& v) {
    TrustRecord r;
    return read_into(v, r, {cj::field("provider_id", r.provider_id),
                            cj::field("model_id", r.model_id),
                            cj::field("job_type", r.job_type),
                            cj::field("level", r.level),
                            cj::field("runs", r.runs),
                            cj::field("accepted_by_leader", r.accepted_by_leader),
                            cj::field("rejected_by_leader", r.rejected_by_leader),
                            cj::field("rejected_by_user", r.rejected_by_user),
                            cj::field("declined", r.declined),
                            cj::field("invalid", r.invalid),
                            cj::field("avg_latency_ms", r.avg_latency_ms),
                            cj::field("last_run_at", r.last_run_at),
                            cj::field("pinned_by_user", r.pinned_by_user),
                            cj::field("streak", r.streak),
                            cj::field("failed_tests", r.failed_tests),
                            cj::field("share", r.share)});
}

}  // namespace

StoreResult<TrustRecord> trust_record_from_json(const Json& j) {
    return record_from_json<TrustRecord>(j, read_trust_record);
}

void to_json(Json& j, const ModelProfile& p) {
    j = Json::object();
    j["provider_id"] = p.provider_id;
    j["model_id"] = p.model_id;
    j["nickname"] = nullable(p.nickname);
    // An absent list and an empty one mean different things, so they need different JSON: absent
    // allows any job, while an empty list names none.
    j["assigned_jobs"] = nullable(p.assigned_jobs);
    j["direct_edits"] = p.direct_edits;
}

namespace {

cj::ReadResult<ModelProfile> read_model_profile(const cj::Value& v) {
    ModelProfile p;
    return read_into(v, p, {cj::field("provider_id", p.provider_id),
                            cj::field("model_id", p.model_id),
                            cj::field("nickname", p.nickname),
                            cj::field("assigned_jobs", p.assigned_jobs),
                            cj::field("direct_edits", p.direct_edits)});
}

}  // namespace

StoreResult<ModelProfile> model_profile_from_json(const Json& j) {
    return record_from_json<ModelProfile>(j, read_model_profile);
}

void to_json(Json& j, const ModelRef& m) {
    j = Json::object();
    j["provider_id"] = m.provider_id;
    j["model_id"] = m.model_id;
}

namespace {

cj::ReadResult<ModelRef> read_model_ref(const cj::Value& v) {
    ModelRef m;
    return read_into(v, m, {cj::field("provider_id", m.provider_id),
                            cj::field("model_id", m.model_id)});
}

}  // namespace

StoreResult<ModelRef> model_ref_from_json(const Json& j) {
    return record_from_json<ModelRef>(j, read_model_ref);
}

void to_json(Json& j, const TeamConfig& t) {
    j = Json::object();
    // A team without a leader still writes the key, because read_team_config expects it. Workers
    // and profiles are converted element by element by the to_json overloads above.
    j["leader"] = nullable(t.leader);
    j["workers"] = t.workers;
    j["profiles"] = t.profiles;
}

namespace {

// The nested records go through the same readers that serve them on their own, so a change to the
// form of ModelRef or ModelProfile applies inside a team as well.
cj::ReadResult<TeamConfig> read_team_config(const cj::Value& v) {
    TeamConfig t;
    return read_into(v, t, {record_field("leader", t.leader, read_model_ref),
                            record_field("workers", t.workers, read_model_ref),
                            record_field("profiles", t.profiles, read_model_profile)});
}

}  // namespace

StoreResult<TeamConfig> team_config_from_json(const Json& j) {
    return record_from_json<TeamConfig>(j, read_team_config);
}

// ---- rows ----

namespace {

// The second argument names the kind of word in the error, giving messages such as "unknown job
// type {}".
StoreResult<JobType> stored_job_type(const std::string& text) {
    return stored_word<JobType>(text, "job type");
}
StoreResult<TrustLevel> stored_trust_level(const std::string& text) {
    return stored_word<TrustLevel>(text, "trust level");
}

}  // namespace

// The column numbers follow the order of kTrustColumns, from provider_id at 0 to share at 16.
// Adding or moving a column there means renumbering here, and every query that uses this reader
// must select exactly that list.
StoreResult<TrustRecord> trust_record_from_row(const Row& row) {
    ColumnReader r(row);
    const auto job_type_text = r.text(2);
    // The reader holds a failed read until asked, so it is checked before the text is parsed.
    // Otherwise a column that couldn't be read would be reported as an unknown job type.
    if (auto e = r.error()) return std::unexpected(*e);
    auto job_type = stored_job_type(job_type_text);
    if (!job_type) return std::unexpected(job_type.error());
    const auto level_text = r.text(3);
    if (auto e = r.error()) return std::unexpected(*e);
    auto level = stored_trust_level(level_text);
    if (!level) return std::unexpected(level.error());

    TrustRecord t;
    t.job_type = *job_type;
    t.level = *level;
    const auto total_latency = r.i64(10);
    const auto timed_runs = r.i64(11);
    const auto share = r.i64(16);
    t.provider_id = r.text(0);
    t.model_id = r.text(1);
    t.runs = r.u32(4);
    t.accepted_by_leader = r.u32(5);
    t.rejected_by_leader = r.u32(6);
    t.rejected_by_user = r.u32(7);
    t.declined = r.u32(8);
    t.invalid = r.u32(9);
    t.last_run_at = r.opt_text(12);
    t.pinned_by_user = r.flag(13);
    t.streak = r.u32(14);
    t.failed_tests = r.u32(15);
    if (auto e = r.error()) return std::unexpected(*e);
    // Without timed runs there is nothing to divide by, and the average stays none. The division
    // drops the fraction, so 1000 ms over 3 runs gives 333, and the clamp keeps odd totals within
    // 32 bits.
    if (timed_runs >= 1)
        t.avg_latency_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(
            total_latency / timed_runs, 0, std::numeric_limits<std::uint32_t>::max()));
    // Clamping happens in 64 bits before the cast: a stored 5 reads as 10 and 300 as 100, where a
    // bare cast would turn 300 into 44.
    t.share = static_cast<std::uint8_t>(std::clamp<std::int64_t>(share, 10, 100));
    return t;
}

// Column numbers follow kProfileColumns. SQL NULL in assigned_jobs leaves the list as none, and a
// single unknown job name fails the whole row, which load_model_profiles then skips.
StoreResult<ModelProfile> model_profile_from_row(const Row& row) {
    ColumnReader r(row);
    const auto assigned = r.opt_text(3);
    if (auto e = r.error()) return std::unexpected(*e);
    ModelProfile p;
    if (assigned) {
        // The list is parsed into a local vector and stored in the profile only once every name is
        // known, and the error quotes the stored text so the bad row can be found.
        auto names = read_string_list(*assigned);
        if (!names)
            return std::unexpected(
                StoreError::invalid(fmt::format("invalid assigned_jobs {}: {}", *assigned, names.error())));
        std::vector<JobType> jobs;
        for (const auto& name : *names) {  // duplicates are kept
            auto type = stored_job_type(name);
            if (!type) return std::unexpected(type.error());
            jobs.push_back(*type);
        }
        p.assigned_jobs = std::move(jobs);
    }
    p.provider_id = r.text(0);
    p.model_id = r.text(1);
    p.nickname = r.opt_text(2);
    p.direct_edits = r.flag(4);
    if (auto e = r.error()) return std::unexpected(*e);
    return p;
}

// ---- trust ----

StoreResult<std::vector<TrustRecord>> load_trust_records(Connection& c) {
    // Job types sort by their stored text, not by the order of the enum.
    return query_skipping<TrustRecord>(
        c, "trust record",
        fmt::format("SELECT {} FROM trust_records ORDER BY provider_id, model_id, job_type", kTrustColumns),
        trust_record_from_row);
}

StoreResult<void> delete_provider_trust_records(Connection& c, std::string_view provider_id) {
    // Deleting nothing counts as success, so a provider without records needs no check first.
    if (auto r = c.execute("DELETE FROM trust_records WHERE provider_id = ?1", provider_id); !r)
        return std::unexpected(std::move(r.error()));
    return {};
}

StoreResult<bool> provider_exists(Connection& c, std::string_view provider_id) {
    // Only the presence of a row matters; the selected 1 is a placeholder value.
    auto found = query_optional<std::int64_t>(
        c, "SELECT 1 FROM providers WHERE id = ?1", [](const Row& row) { return row.i64(0); }, provider_id);
    if (!found) return std::unexpected(found.error());
    return found->has_value();
}

namespace {

// The input of trust_step as read from one row, with the pin kept apart because the rule takes it
// as a separate argument.
struct StoredTrust {
    TrustState state;
    bool pinned = false;
};

// Reads the four columns in the order selected by record_trust_outcome, which is not the order of
// kTrustColumns. Unlike trust_record_from_row it doesn't clamp the share: a stored 5 reaches the
// rule as 5, and 300 is an error.
StoreResult<StoredTrust> stored_trust_from_row(const Row& row) {
    ColumnReader r(row);
    const auto level_text = r.text(0);
    const auto streak = r.u32(1);
    const auto share = r.i64(2);
    const auto pinned = r.flag(3);
    if (auto e = r.error()) return std::unexpected(*e);
    // The rule works on the stored share as it is, so only what fits a byte can be read.
    if (share < 0 || share > std::numeric_limits<std::uint8_t>::max())
        return std::unexpected(StoreError::sqlite(fmt::format("Integer {} out of range at index 2", share)));
    auto level = stored_trust_level(level_text);
    if (!level) return std::unexpected(level.error());
    // The braces fill TrustState by position, streak, share, level, so reordering that struct must
    // be matched here.
    return StoredTrust{{streak, static_cast<std::uint8_t>(share), *level}, pinned};
}

}  // namespace

StoreResult<void> record_trust_outcome(Connection& c, std::string_view provider_id, std::string_view model_id,
                                       JobType job_type, TrustOutcome outcome) {
    // Trust is kept only for models of servers that still exist.
    auto exists = provider_exists(c, provider_id);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return {};
    const auto type = to_text(job_type);
    // Makes sure a row exists before it is read. Columns not named take the table's defaults, and
    // an existing record is left untouched.
    auto made = c.execute(
        "INSERT INTO trust_records (provider_id, model_id, job_type) VALUES (?1, ?2, ?3) ON CONFLICT DO "
        "NOTHING",
        provider_id, model_id, type);
    if (!made) return std::unexpected(made.error());
    auto stored =
        query_optional<StoredTrust>(c,
                                    "SELECT level, streak, share, pinned_by_user FROM trust_records "
                                    "WHERE provider_id = ?1 AND model_id = ?2 AND job_type = ?3",
                                    stored_trust_from_row, provider_id, model_id, type);
    if (!stored) return std::unexpected(stored.error());
    // The insert above has just ensured the row, so finding none is an error and not an empty
    // result.
    if (!*stored) return std::unexpected(StoreError::sqlite("Query returned no rows"));
    // From probation with streak 4 and share 50, AcceptedFirstTry gives trusted, streak 0 and
    // share 50, and the update below adds 1 to accepted_by_leader. For a pinned record the state
    // is written back unchanged, yet its counter still rises.
    const auto next = trust_step((*stored)->state, outcome, (*stored)->pinned);
    // Yields 1 when the outcome is in the list and 0 otherwise, so one fixed UPDATE serves every
    // outcome. InvalidResult, Overran and Declined match no list and raise no counter here;
    // count_trust_run keeps the invalid and declined totals.
    const auto counts = [outcome](std::initializer_list<TrustOutcome> which) {
        return std::find(which.begin(), which.end(), outcome) != which.end() ? 1 : 0;
    };
    // Parameters 1 to 3 are the key, 4 to 6 the new state and 7 to 10 the increments, in the order
    // accepted, rejected by leader, rejected by user, failed tests. Swapping two increments would
    // still run but count the wrong thing.
    auto updated = c.execute(
        "UPDATE trust_records SET level = ?4, streak = ?5, share = ?6, "
        "accepted_by_leader = accepted_by_leader + ?7, rejected_by_leader = rejected_by_leader + ?8, rejected_by_user = rejected_by_user + ?9, failed_tests = failed_tests + ?10 "
        "WHERE provider_id = ?1 AND model_id = ?2 AND job_type = ?3",
        provider_id, model_id, type, to_text(next.level), static_cast<std::int64_t>(next.streak),
        static_cast<std::int64_t>(next.share),
        counts({TrustOutcome::AcceptedFirstTry, TrustOutcome::AcceptedAfterRework}),
        counts({TrustOutcome::RejectedByLeader}), counts({TrustOutcome::RejectedByUser}),
        counts({TrustOutcome::FailedTests}));
    if (!updated) return std::unexpected(updated.error());
    return {};
}

// ---- profiles and membership ----

StoreResult<std::vector<ModelProfile>> load_model_profiles(Connection& c) {
    return query_skipping<ModelProfile>(
        c, "model profile",
        fmt::format("SELECT {} FROM model_profiles ORDER BY provider_id, model_id", kProfileColumns),
        model_profile_from_row);
}

StoreResult<std::optional<ModelProfile>> get_model_profile(Connection& c, const ModelRef& model) {
    // None means that the user has set nothing for the model, since such rows are pruned.
    return query_optional<ModelProfile>(
        c,
        fmt::format("SELECT {} FROM model_profiles WHERE provider_id = ?1 AND model_id = ?2",
                    kProfileColumns),
        model_profile_from_row, model.provider_id, model.model_id);
}

StoreResult<void> prune_model_profile(Connection& c, const ModelRef& model) {
    // The conditions spell out what an empty profile is, matching the defaults of ModelProfile. A
    // new profile column needs its own condition, or a row holding only that setting would be
    // deleted.
    auto r = c.execute(
        "DELETE FROM model_profiles WHERE provider_id = ?1 AND model_id = ?2 AND nickname IS NULL "
        "AND assigned_jobs IS NULL AND direct_edits = 0",
        model.provider_id, model.model_id);
    if (!r) return std::unexpected(r.error());
    return {};
}

StoreResult<std::optional<TrustRecord>> get_trust_record(Connection& c, const ModelRef& model,
                                                         JobType job_type) {
    return query_optional<TrustRecord>(
        c,
        fmt::format("SELECT {} FROM trust_records WHERE provider_id = ?1 AND model_id = ?2 AND job_type = ?3",
                    kTrustColumns),
        trust_record_from_row, model.provider_id, model.model_id, to_text(job_type));
}

StoreResult<void> reset_trust_streak(Connection& c, const ModelRef& model, JobType job_type) {
    // Level and share stay as they are. The pin is tested in the statement itself, so a pinned or
    // missing record simply matches no row and the call succeeds.
    auto r = c.execute(
        "UPDATE trust_records SET streak = 0 WHERE provider_id = ?1 AND model_id = ?2 AND job_type = ?3 "
        "AND pinned_by_user = 0",
        model.provider_id, model.model_id, to_text(job_type));
    if (!r) return std::unexpected(r.error());
    return {};
}

StoreResult<void> reset_trust_records(Connection& c, const ModelRef& model) {
    // There is no pin condition here, so pinned records are reset too. The pin flag, the counters
    // and the latency totals are kept. The word 'probation' must stay equal to the one in
    // EnumNames for TrustLevel.
    auto r = c.execute(
        "UPDATE trust_records SET level = 'probation', streak = 0, share = 100 "
        "WHERE provider_id = ?1 AND model_id = ?2",
        model.provider_id, model.model_id);
    if (!r) return std::unexpected(r.error());
    return {};
}

// One upsert covers both cases: a first run inserts its values as the starting totals, and a later
// one adds them through excluded. Level, streak and share are not touched; those move through
// record_trust_outcome.
StoreResult<void> count_trust_run(Connection& c, const ModelRef& model, JobType job_type,
                                  const TrustRun& run) {
    // An untimed run adds 0 to both the total and the number of timed runs, so it raises runs
    // without pulling the average down. With 600 ms over 2 timed runs, a run of 400 ms gives 1000
    // over 3, read back as 333.
    const bool timed = run.latency_ms.has_value();
    auto r = c.execute(
        "INSERT INTO trust_records (provider_id, model_id, job_type, runs, declined, invalid, "
        "total_latency_ms, timed_runs, last_run_at) VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, ?7, ?8) "
        "ON CONFLICT (provider_id, model_id, job_type) DO UPDATE SET runs = runs + 1, "
        "declined = declined + excluded.declined, invalid = invalid + excluded.invalid, "
        "total_latency_ms = total_latency_ms + excluded.total_latency_ms, "
        "timed_runs = timed_runs + excluded.timed_runs, last_run_at = excluded.last_run_at",
        model.provider_id, model.model_id, to_text(job_type), run.declined ? 1 : 0, run.invalid ? 1 : 0,
        timed ? static_cast<std::int64_t>(*run.latency_ms) : 0, timed ? 1 : 0, run.at);
    if (!r) return std::unexpected(r.error());
    return {};
}

namespace {

// The column is one of the profile's own, named by the caller below, never by input.
template <typename Value>
StoreResult<void> set_profile_column(Connection& c, const ModelRef& model, std::string_view column,
                                     const Value& value) {
    // A column name can't be a bound parameter, so it is formatted into the statement, while the
    // value is bound. On conflict only this column changes and the other settings of the model
    // survive.
    auto r =
        c.execute(fmt::format("INSERT INTO model_profiles (provider_id, model_id, {0}) VALUES (?1, ?2, ?3) "
                              "ON CONFLICT (provider_id, model_id) DO UPDATE SET {0} = excluded.{0}",
                              column),
                  model.provider_id, model.model_id, value);
    if (!r) return std::unexpected(r.error());
    // Clearing the last setting leaves an empty row, and so does clearing a setting of a model
    // that had no row, since the upsert has just made one. Pruning afterwards removes it in both
    // cases.
    return prune_model_profile(c, model);
}

StoreResult<void> remove_worker_row(Connection& c, const ModelRef& model) {
    auto r = c.execute("DELETE FROM team_workers WHERE provider_id = ?1 AND model_id = ?2", model.provider_id,
                       model.model_id);
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace

StoreResult<void> set_profile_nickname(Connection& c, const ModelRef& model,
                                       const std::optional<std::string>& nickname) {
    return set_profile_column(c, model, "nickname", nickname);
}

StoreResult<void> set_profile_assigned_jobs(Connection& c, const ModelRef& model,
                                            const std::optional<std::string>& assigned_jobs) {
    // The text is stored without being parsed; model_profile_from_row checks the list and its
    // names when the row is read.
    return set_profile_column(c, model, "assigned_jobs", assigned_jobs);
}

StoreResult<void> set_profile_direct_edits(Connection& c, const ModelRef& model, bool direct_edits) {
    // Stored as 0 or 1 because prune_model_profile compares the column with 0.
    return set_profile_column(c, model, "direct_edits", static_cast<std::int64_t>(direct_edits ? 1 : 0));
}

StoreResult<void> store_team_leader(Connection& c, const std::optional<ModelRef>& leader) {
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    // Removing the leader doesn't make it a worker: only a leader replaced by another model
    // returns to the workers.
    if (!leader) {
        if (auto r = c.execute("DELETE FROM team_leader"); !r) return std::unexpected(r.error());
        return tx->commit();
    }
    // The old leader must be read before the upsert below overwrites the single row that names it.
    auto current = get_team_leader(c);
    if (!current) return std::unexpected(current.error());
    // With leader A and workers B and C, choosing B appends A and then takes B out, leaving C and
    // A. Choosing the current leader again skips this step, so it isn't added to the workers.
    if (*current && **current != *leader) {
        // The replaced leader goes to the end of the team order.
        if (auto r = remove_worker_row(c, **current); !r) return r;
        // This insert has no conflict clause and needs the removal before it: a leftover worker
        // row for the old leader would otherwise clash or keep a second, earlier place.
        auto r = c.execute("INSERT INTO team_workers (provider_id, model_id, added_at) VALUES (?1, ?2, ?3)",
                           (*current)->provider_id, (*current)->model_id, core::now_text());
        if (!r) return std::unexpected(r.error());
    }
    if (auto r = remove_worker_row(c, *leader); !r) return r;
    // The fixed id 1 keeps the table to one row, so a new leader replaces the old one, and
    // get_team_leader reads that same id.
    auto r = c.execute(
        "INSERT INTO team_leader (id, provider_id, model_id) VALUES (1, ?1, ?2) "
        "ON CONFLICT (id) DO UPDATE SET provider_id = excluded.provider_id, model_id = excluded.model_id",
        leader->provider_id, leader->model_id);
    if (!r) return std::unexpected(r.error());
    return tx->commit();
}

StoreResult<void> add_team_worker(Connection& c, const ModelRef& model) {
    // On conflict the old added_at stays, which is what keeps the worker's place. The nickname
    // check is not part of this call; check_nickname_clash has to run before it.
    auto r = c.execute(
        "INSERT INTO team_workers (provider_id, model_id, added_at) VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING",
        model.provider_id, model.model_id, core::now_text());
    if (!r) return std::unexpected(r.error());
    return {};
}

StoreResult<void> remove_team_worker(Connection& c, const ModelRef& model) {
    return remove_worker_row(c, model);
}

namespace {

StoreResult<ModelRef> model_ref_from_row(const Row& row) {
    ColumnReader r(row);
    ModelRef m{r.text(0), r.text(1)};
    if (auto e = r.error()) return std::unexpected(*e);
    return m;
}

}  // namespace

StoreResult<std::optional<ModelRef>> get_team_leader(Connection& c) {
    return query_optional<ModelRef>(c, "SELECT provider_id, model_id FROM team_leader WHERE id = 1",
                                    model_ref_from_row);
}

StoreResult<std::vector<ModelRef>> load_team_workers(Connection& c) {
    // The rowid settles the order of workers whose added_at texts are equal.
    return query_all<ModelRef>(c, "SELECT provider_id, model_id FROM team_workers ORDER BY added_at, rowid",
                               model_ref_from_row);
}

StoreResult<std::vector<ModelRef>> load_team_models(Connection& c) {
    auto leader = get_team_leader(c);
    if (!leader) return std::unexpected(leader.error());
    auto workers = load_team_workers(c);
    if (!workers) return std::unexpected(workers.error());
    std::vector<ModelRef> models;
    // The outer dereference opens the result and the inner one the optional, so a team without a
    // leader gives just the workers.
    if (*leader) models.push_back(std::move(**leader));
    models.insert(models.end(), std::make_move_iterator(workers->begin()),
                  std::make_move_iterator(workers->end()));
    return models;
}

StoreResult<TeamConfig> load_team_config(Connection& c) {
    // Three separate reads make up the result, and the first failure ends the call with no partial
    // team. The profiles are those of all models that have one, on the team or not.
    auto leader = get_team_leader(c);
    if (!leader) return std::unexpected(leader.error());
    auto workers = load_team_workers(c);
    if (!workers) return std::unexpected(workers.error());
    auto profiles = load_model_profiles(c);
    if (!profiles) return std::unexpected(profiles.error());
    return TeamConfig{std::move(*leader), std::move(*workers), std::move(*profiles)};
}

StoreResult<void> check_nickname_clash(Connection& c, const ModelRef& model) {
    auto team = load_team_models(c);
    if (!team) return std::unexpected(team.error());
    // Membership is an exact match on provider and model id, so the same model id on another
    // provider still goes through the check below.
    if (std::find(team->begin(), team->end(), model) != team->end()) return {};
    auto profiles = load_model_profiles(c);
    if (!profiles) return std::unexpected(profiles.error());
    // Both sides are lowercased before comparing: adding "Scout-7" fails when another model has
    // the nickname "scout-7". Profiles of models outside the team count as well.
    const auto id = core::lowercase(model.model_id);
    for (const auto& p : *profiles) {
        // The same model id, on this server or another, is never its own clash.
        if (core::lowercase(p.model_id) == id) continue;
        if (p.nickname && core::lowercase(*p.nickname) == id)
            return std::unexpected(StoreError::message(
                fmt::format("{} is {}'s nickname; change that nickname first", model.model_id, p.model_id)));
    }
    return {};
}

std::string_view removed_server_name() {
    // The view points at a string literal, so it stays valid for the whole run of the program.
    return "a removed server";
}

}  // namespace tavlen::storage
