/*
 * Keeps the jobs a leader gives to worker models as rows of team_jobs, and turns those rows into
 * TeamJob values and JSON. A row starts as 'running', gets its end status from
 * record_team_job_end, can go back to 'running' through send_job_back, and takes a decision while
 * that column is still NULL. The state rules mostly sit in the WHERE clause of an UPDATE, and the
 * count of changed rows tells the function whether the call applied. Where a decision also moves a
 * worker's trust, both writes share one Transaction, so a return before commit drops both.
 */
#include "storage/team_jobs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "storage/record_json.hpp"
#include "storage/stored_json.hpp"
#include "storage/team.hpp"
#include "storage/transaction.hpp"

namespace tavlen::storage {

// An empty optional still gets its key, through nullable, because the strict reader treats a
// missing field as an error. The keys must stay the same as those in read_team_job, or a job
// written here can't be read back.
void to_json(Json& j, const TeamJob& job) {
    j = Json::object();
    j["id"] = job.id;
    j["session_id"] = job.session_id;
    j["task_id"] = nullable(job.task_id);
    j["job_type"] = job.job_type;
    j["provider_id"] = job.provider_id;
    j["model_id"] = job.model_id;
    j["status"] = job.status;
    j["result"] = nullable(job.result);
    j["error"] = nullable(job.error);
    j["latency_ms"] = nullable(job.latency_ms);
    j["used"] = job.used;
    j["tries"] = job.tries;
    j["decision"] = nullable(job.decision);
    j["owned_files"] = job.owned_files;
    j["failed_tests"] = job.failed_tests;
    j["direct"] = job.direct;
    j["direct_note"] = nullable(job.direct_note);
    j["changed_files"] = job.changed_files;
    j["collected"] = job.collected;
    j["overran"] = job.overran;
}

namespace {

// Each field ties a JSON key to a member of the local job, and read_into fills them in one pass. A
// new TeamJob member has to be added here and in to_json together.
cj::ReadResult<TeamJob> read_team_job(const cj::Value& v) {
    TeamJob job;
    return read_into(v, job, {cj::field("id", job.id),
                            cj::field("session_id", job.session_id),
                            cj::field("task_id", job.task_id),
                            cj::field("job_type", job.job_type),
                            cj::field("provider_id", job.provider_id),
                            cj::field("model_id", job.model_id),
                            cj::field("status", job.status),
                            cj::field("result", job.result),
                            cj::field("error", job.error),
                            cj::field("latency_ms", job.latency_ms),
                            cj::field("used", job.used),
                            cj::field("tries", job.tries),
                            cj::field("decision", job.decision),
                            cj::field("owned_files", job.owned_files),
                            cj::field("failed_tests", job.failed_tests),
                            cj::field("direct", job.direct),
                            cj::field("direct_note", job.direct_note),
                            cj::field("changed_files", job.changed_files),
                            cj::field("collected", job.collected),
                            cj::field("overran", job.overran)});
}

}  // namespace

StoreResult<TeamJob> team_job_from_json(const Json& j) {
    return record_from_json<TeamJob>(j, read_team_job);
}

namespace {

// Parses the text of a file list column. The column name serves just the error message, which also
// quotes the stored text, so a bad value can be found in the database.
StoreResult<std::vector<std::string>> file_list(const std::string& text, std::string_view column) {
    auto list = read_string_list(text);
    if (!list)
        return std::unexpected(
            StoreError::invalid(fmt::format("invalid {} {}: {}", column, text, list.error())));
    return std::move(*list);
}

}  // namespace

// The numbers are positions in kJobColumns, counted from 0: job_type is 3, owned_files 13 and
// overran 19. A column put in the middle of that list shifts all positions after it, so a query
// used with this reader must select kJobColumns unchanged.
StoreResult<TeamJob> team_job_from_row(const Row& row) {
    ColumnReader r(row);
    const auto type_text = r.text(3);
    // Checked before the text is parsed, so that a failed column read is reported as itself and
    // not as an unknown job type.
    if (auto e = r.error()) return std::unexpected(*e);
    auto type = stored_word<JobType>(type_text, "job type");
    if (!type) return std::unexpected(type.error());
    TeamJob job;
    job.job_type = *type;
    job.id = r.text(0);
    job.session_id = r.text(1);
    job.task_id = r.opt_text(2);
    job.provider_id = r.text(4);
    job.model_id = r.text(5);
    job.status = r.text(6);
    job.result = r.opt_text(7);
    job.error = r.opt_text(8);
    job.latency_ms = r.opt_u32(9);
    job.used = r.flag(10);
    job.tries = r.u32(11);
    job.decision = r.opt_text(12);
    const auto owned = r.text(13);
    job.failed_tests = r.flag(14);
    job.direct = r.flag(15);
    job.direct_note = r.opt_text(16);
    const auto changed = r.text(17);
    job.collected = r.flag(18);
    job.overran = r.flag(19);
    // One check covers all reads since the previous one. It has to come before the two lists are
    // parsed, since their text means nothing if its read failed.
    if (auto e = r.error()) return std::unexpected(*e);
    auto owned_files = file_list(owned, "owned_files");
    if (!owned_files) return std::unexpected(owned_files.error());
    auto changed_files = file_list(changed, "changed_files");
    if (!changed_files) return std::unexpected(changed_files.error());
    job.owned_files = std::move(*owned_files);
    job.changed_files = std::move(*changed_files);
    return job;
}

StoreResult<std::optional<TeamJob>> get_team_job(Connection& c, std::string_view id) {
    return query_optional<TeamJob>(c, fmt::format("SELECT {} FROM team_jobs WHERE id = ?1", kJobColumns),
                                   team_job_from_row, id);
}

StoreResult<TeamJob> require_team_job(Connection& c, std::string_view id) {
    return require(get_team_job(c, id), fmt::format("team job {} vanished", id));
}

StoreResult<std::vector<TeamJob>> load_direct_jobs(Connection& c, std::string_view session_id) {
    return collect_job_rows(
        c,
        fmt::format("SELECT {} FROM team_jobs WHERE session_id = ?1 AND direct = 1 ORDER BY rowid",
                    kJobColumns),
        session_id);
}

// The two kinds of job differ here: a delegated job waits for a decision while running or done, a
// direct one while running or once it has changed files, whatever its status. A 'failed' direct
// job with changed files is therefore listed, a 'failed' delegated one is not. The test on
// changed_files compares text, so an empty list must be stored as exactly '[]'.
StoreResult<std::vector<TeamJob>> load_undecided_jobs(Connection& c, std::string_view session_id) {
    return query_all<TeamJob>(
        c,
        fmt::format("SELECT {} FROM team_jobs WHERE session_id = ?1 AND decision IS NULL AND "
                    "((direct = 0 AND status IN ('running', 'done')) OR "
                    "(direct = 1 AND (status = 'running' OR changed_files != '[]'))) ORDER BY rowid",
                    kJobColumns),
        team_job_from_row, session_id);
}

// The job is read before the update, so job holds the state from before this call. The conditions
// in the UPDATE decide whether the job can be accepted; the earlier copy serves to explain a
// refusal and to pick the trust outcome.
StoreResult<bool> accept_team_job(Connection& c, std::string_view id) {
    auto job = require_team_job(c, id);
    if (!job) return std::unexpected(job.error());
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    auto changed = c.execute(
        "UPDATE team_jobs SET used = 1, decision = 'accepted' WHERE id = ?1 AND status = 'done' AND decision "
        "IS NULL",
        id);
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) {
        // Both fields are needed: decide_direct_job can set 'accepted' for failed tests without
        // setting used, and such a job gets the error below instead of false.
        if (job->used && job->decision == "accepted") return false;  // accepted before; the guard rolls back
        return std::unexpected(StoreError::message(fmt::format("job {} cannot be accepted now", id)));
    }
    // tries is 1 until send_job_back raises it to 2, so 1 means the first result was accepted and
    // 2 means the reworked one was.
    const auto outcome = job->tries == 1 ? TrustOutcome::AcceptedFirstTry : TrustOutcome::AcceptedAfterRework;
    if (auto t = record_trust_outcome(c, job->provider_id, job->model_id, job->job_type, outcome); !t)
        return std::unexpected(t.error());
    if (auto cm = tx->commit(); !cm) return std::unexpected(cm.error());
    return true;
}

// 'accepted' is refused because acceptance also sets used and records its own trust outcome, which
// accept_team_job does. Of the three words taken here, 'rejected' alone can move trust; the other
// two just close the job.
StoreResult<void> decide_team_job(Connection& c, std::string_view id, std::string_view decision) {
    if (decision != "rejected" && decision != "discarded" && decision != "unreviewed")
        return std::unexpected(StoreError::message(fmt::format("{} is not a decision to record", decision)));
    auto job = require_team_job(c, id);
    if (!job) return std::unexpected(job.error());
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    // Status is not part of the condition, so a job that is still running can be decided too. The
    // NULL test lets the first decision stand and makes a later one fail.
    auto changed =
        c.execute("UPDATE team_jobs SET decision = ?2 WHERE id = ?1 AND decision IS NULL", id, decision);
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0)
        return std::unexpected(StoreError::message(fmt::format("job {} has already been decided", id)));
    // user_rejected is not among kJobColumns, so the TeamJob read above doesn't carry it and it
    // needs a query of its own. note_job_user_rejected sets it.
    auto user_rejected = query_optional<bool>(
        c, "SELECT user_rejected FROM team_jobs WHERE id = ?1", [](const Row& row) { return row.flag(0); },
        id);
    if (!user_rejected) return std::unexpected(user_rejected.error());
    // A rejection of a change the user already declined was counted then; it is not counted twice.
    if (decision == "rejected" && !user_rejected->value_or(false)) {
        if (auto t = record_trust_outcome(c, job->provider_id, job->model_id, job->job_type,
                                          TrustOutcome::RejectedByLeader);
            !t)
            return std::unexpected(t.error());
    }
    return tx->commit();
}

StoreResult<void> note_job_failed_tests(Connection& c, std::string_view id) {
    auto job = require_team_job(c, id);
    if (!job) return std::unexpected(job.error());
    if (job->decision != "accepted")
        return std::unexpected(StoreError::message(fmt::format("job {} has not been accepted", id)));
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    // The condition on failed_tests makes the count of changed rows 0 on a second call, which then
    // fails before trust is touched. A direct job whose failed tests were recorded by
    // decide_direct_job ends there too.
    auto changed = c.execute("UPDATE team_jobs SET failed_tests = 1 WHERE id = ?1 AND failed_tests = 0", id);
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0)
        return std::unexpected(
            StoreError::message(fmt::format("tests failure for job {} is already noted", id)));
    if (auto t = record_trust_outcome(c, job->provider_id, job->model_id, job->job_type,
                                      TrustOutcome::FailedTests);
        !t)
        return std::unexpected(t.error());
    return tx->commit();
}

// Sets a flag and leaves the decision alone, so the leader can still decide the job. The trust
// outcome is recorded just when the flag goes from 0 to 1; a repeated call commits without a
// change and succeeds.
StoreResult<void> note_job_user_rejected(Connection& c, std::string_view id) {
    auto job = require_team_job(c, id);
    if (!job) return std::unexpected(job.error());
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    auto changed =
        c.execute("UPDATE team_jobs SET user_rejected = 1 WHERE id = ?1 AND user_rejected = 0", id);
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 1) {
        if (auto t = record_trust_outcome(c, job->provider_id, job->model_id, job->job_type,
                                          TrustOutcome::RejectedByUser);
            !t)
            return std::unexpected(t.error());
    }
    return tx->commit();
}

StoreResult<std::int64_t> settle_interrupted_jobs(Connection& c) {
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    // Decisions first: they look for status 'running', which the last step changes.
    // A direct worker may have changed files that nobody looked at.
    auto unreviewed = c.execute(
        "UPDATE team_jobs SET decision = 'unreviewed' WHERE direct = 1 AND decision IS NULL "
        "AND (status = 'running' OR changed_files != '[]')");
    if (!unreviewed) return std::unexpected(unreviewed.error());
    // A delegated result the leader never decided on is dropped.
    auto discarded = c.execute(
        "UPDATE team_jobs SET decision = 'discarded' WHERE direct = 0 "
        "AND (status = 'running' OR (status = 'done' AND decision IS NULL))");
    if (!discarded) return std::unexpected(discarded.error());
    // Takes direct and delegated jobs alike. The returned count comes from this statement, so a
    // job that had already ended and only got its decision above is not in it: a 'done' delegated
    // job without a decision becomes 'discarded' but adds nothing.
    auto interrupted =
        c.execute("UPDATE team_jobs SET status = 'interrupted', finished_at = ?1 WHERE status = 'running'",
                  core::now_text());
    if (!interrupted) return std::unexpected(interrupted.error());
    if (auto cm = tx->commit(); !cm) return std::unexpected(cm.error());
    return static_cast<std::int64_t>(*interrupted);
}

// ---- A job's life ----

StoreResult<Task> insert_delegated_job(Connection& c, const NewDelegatedJob& job) {
    // The text form goes into both the task's title and the job_type column, where
    // team_job_from_row reads it back through stored_word.
    const auto type = to_text(job.job_type);
    // Written as the app writes file lists everywhere, so that a path that is not UTF-8 is kept too.
    const std::string owned = dump_text(Json(job.owned_files));
    NewTask task{job.workspace_id, fmt::format("{} for the leader", type), job.instructions,
                 job.worker.provider_id, job.worker.model_id};
    task.delegated = NewTask::Delegation{job.session_id, job.job_type};

    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    // The task goes first because the job's row needs its id. The row also takes the task's
    // created_at, so both carry the same time.
    auto stored = insert_task(c, task);
    if (!stored) return std::unexpected(stored.error());
    // Columns not named here get the table's defaults. direct is one of them; mark_job_direct sets
    // it later.
    auto row = c.execute(
        "INSERT INTO team_jobs (id, session_id, task_id, job_type, provider_id, model_id, status, created_at, "
        "owned_files) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'running', ?7, ?8)",
        job.job_id, job.session_id, stored->id, type, job.worker.provider_id, job.worker.model_id,
        stored->created_at, owned);
    if (!row) return std::unexpected(row.error());
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
    return std::move(*stored);
}

StoreResult<void> move_team_job(Connection& c, std::string_view job_id, std::string_view task_id,
                                const ModelRef& worker) {
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = c.execute("UPDATE team_jobs SET provider_id = ?2, model_id = ?3 WHERE id = ?1", job_id,
                           worker.provider_id, worker.model_id);
        !r)
        return std::unexpected(r.error());
    // A failure here returns before the commit, which also undoes the new worker on the job's row.
    if (auto r = update_task_model(c, task_id, worker.provider_id, worker.model_id); !r) return r;
    return tx->commit();
}

// The run is counted for the worker named in job, not the one in the stored row. After
// move_team_job, the caller must pass a job that names the new worker, or the old one gets the run
// and its outcome.
StoreResult<void> record_team_job_end(Connection& c, const TeamJob& job, const TeamJobEnd& end) {
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    auto updated = c.execute(
        "UPDATE team_jobs SET status = ?2, result = ?3, error = ?4, latency_ms = ?5, finished_at = ?6, "
        "overran = ?7 WHERE id = ?1",
        job.id, end.status, end.result, end.error,
        end.latency_ms ? std::optional<std::int64_t>(*end.latency_ms) : std::nullopt, end.finished_at,
        end.overran ? 1 : 0);
    if (!updated) return std::unexpected(updated.error());
    // end.outcome is looked at only inside this branch, so an outcome without a run moves no
    // trust.
    if (end.run) {
        auto exists = provider_exists(c, job.provider_id);
        if (!exists) return std::unexpected(exists.error());
        // A provider that was deleted meanwhile is not a failure: the counting is skipped and the
        // job's end is still committed.
        if (*exists) {
            const ModelRef worker{job.provider_id, job.model_id};
            if (auto counted = count_trust_run(c, worker, job.job_type, *end.run); !counted) return counted;
            if (end.outcome)
                if (auto moved =
                        record_trust_outcome(c, job.provider_id, job.model_id, job.job_type, *end.outcome);
                    !moved)
                    return moved;
        }
    }
    return tx->commit();
}

// send_job_back clears this flag again, so the result of a second try starts out as not collected.
StoreResult<void> mark_job_collected(Connection& c, std::string_view id) {
    auto r = c.execute("UPDATE team_jobs SET collected = 1 WHERE id = ?1", id);
    if (!r) return std::unexpected(r.error());
    return {};
}

StoreResult<TeamJob> send_job_back(Connection& c, std::string_view id, std::string_view feedback) {
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    // The condition tries < 2 allows one rework: the first call raises tries from 1 to 2, and a
    // later one matches no row. The fields of the first run are cleared so that the running job
    // doesn't show an old result, error or end time.
    auto changed = c.execute(
        "UPDATE team_jobs SET status = 'running', tries = tries + 1, feedback = ?2, result = NULL, "
        "error = NULL, latency_ms = NULL, finished_at = NULL, collected = 0 "
        "WHERE id = ?1 AND status = 'done' AND used = 0 AND decision IS NULL AND tries < 2",
        id, feedback);
    if (!changed) return std::unexpected(changed.error());
    // Read after the update and inside the transaction, so on success it is the job as now stored,
    // with tries at 2 and status 'running'. If nothing changed, the same copy tells why.
    auto job = require_team_job(c, id);
    if (!job) return std::unexpected(job.error());
    if (*changed == 0) {
        // The order of these tests picks the message. A decided job is named first; then tries
        // below 2 leaves status as the reason, as for a 'failed' job on its first try; what
        // remains has used up its rework.
        if (job->decision || job->used)
            return std::unexpected(StoreError::message(fmt::format("job {} has already been decided", id)));
        if (job->tries < 2)
            return std::unexpected(StoreError::message(fmt::format("job {} is not finished", id)));
        return std::unexpected(StoreError::message(fmt::format("job {} has already been reworked once", id)));
    }
    if (auto reset = reset_trust_streak(c, ModelRef{job->provider_id, job->model_id}, job->job_type); !reset)
        return std::unexpected(reset.error());
    if (auto done = tx->commit(); !done) return std::unexpected(done.error());
    return std::move(*job);
}

StoreResult<std::optional<std::string>> get_job_feedback(Connection& c, std::string_view id) {
    auto stored = query_optional<std::optional<std::string>>(
        c, "SELECT feedback FROM team_jobs WHERE id = ?1", [](const Row& row) { return row.opt_text(0); },
        id);
    if (!stored) return std::unexpected(stored.error());
    // The outer optional is empty when there is no such row, the inner one when the column is
    // NULL. The caller gets an empty optional for both.
    if (!*stored) return std::optional<std::string>{};
    return std::move(**stored);
}

// ---- Direct jobs ----

StoreResult<void> set_job_direct_note(Connection& c, std::string_view id, std::string_view note) {
    auto r = c.execute("UPDATE team_jobs SET direct_note = ?2 WHERE id = ?1", id, note);
    if (!r) return std::unexpected(r.error());
    return {};
}

// The flag moves the job to the direct rules in load_undecided_jobs and settle_interrupted_jobs,
// where changed files count and a 'done' status alone does not.
StoreResult<void> mark_job_direct(Connection& c, std::string_view id) {
    auto r = c.execute("UPDATE team_jobs SET direct = 1 WHERE id = ?1", id);
    if (!r) return std::unexpected(r.error());
    return {};
}

StoreResult<void> set_job_changed_files(Connection& c, std::string_view id,
                                        const std::vector<std::string>& paths) {
    auto r = c.execute("UPDATE team_jobs SET changed_files = ?2 WHERE id = ?1", id, dump_text(Json(paths)));
    if (!r) return std::unexpected(r.error());
    return {};
}

// The list is stored as one text and rewritten whole, so reading and writing share a transaction;
// a path added between the two would otherwise be lost.
StoreResult<void> list_job_changed_file(Connection& c, std::string_view id, const std::string& path) {
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    auto job = require_team_job(c, id);
    if (!job) return std::unexpected(job.error());
    std::vector<std::string> listed = job->changed_files;
    // Paths are compared as exact text, so "a.cpp" and "./a.cpp" would be two entries. A path
    // already listed returns without a commit, as there is nothing to keep.
    if (std::ranges::find(listed, path) != listed.end()) return {};
    listed.push_back(path);
    if (auto r = set_job_changed_files(c, id, listed); !r) return r;
    return tx->commit();
}

StoreResult<void> decide_direct_job(Connection& c, std::string_view id, DirectDecision decision) {
    auto job = require_team_job(c, id);
    if (!job) return std::unexpected(job.error());
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    std::string_view sql;
    // Each statement carries its own condition, and one that matches no row leads to the shared
    // error below. Accept and Reject need an undecided job, while TestsFailed also takes an
    // accepted one whose failure is not yet noted.
    switch (decision) {
        case DirectDecision::Accept:
            sql = "UPDATE team_jobs SET decision = 'accepted', used = 1 WHERE id = ?1 AND decision IS NULL";
            break;
        case DirectDecision::Reject:
            sql = "UPDATE team_jobs SET decision = 'rejected' WHERE id = ?1 AND decision IS NULL";
            break;
        case DirectDecision::TestsFailed:
            // A direct change that fails its tests counts as accepted and failed.
            sql =
                "UPDATE team_jobs SET decision = COALESCE(decision, 'accepted'), failed_tests = 1 "
                "WHERE id = ?1 AND failed_tests = 0 AND (decision IS NULL OR decision = 'accepted')";
            break;
    }
    auto changed = c.execute(sql, id);
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0)
        return std::unexpected(
            StoreError::message(fmt::format("job {} cannot be reviewed that way now", id)));
    // Only a job that ended with its change is held against or for its worker.
    const bool done = job->status == "done";
    // Decision and trust are separate: a 'failed' job with changed files still gets its decision
    // but no outcome. For a 'declined' job, Reject and TestsFailed count against the worker, while
    // Accept records no trust.
    const bool answered = done || job->status == "declined";
    std::optional<TrustOutcome> outcome;
    if (decision == DirectDecision::Accept && done) outcome = TrustOutcome::AcceptedFirstTry;
    if (decision == DirectDecision::Reject && answered) outcome = TrustOutcome::RejectedByLeader;
    if (decision == DirectDecision::TestsFailed && answered) outcome = TrustOutcome::FailedTests;
    if (outcome)
        if (auto t = record_trust_outcome(c, job->provider_id, job->model_id, job->job_type, *outcome); !t)
            return std::unexpected(t.error());
    return tx->commit();
}

// ---- What the leader's chat is told ----

StoreResult<std::vector<TeamJob>> load_ready_jobs(Connection& c, std::string_view session_id) {
    return collect_job_rows(c,
                            fmt::format("SELECT {} FROM team_jobs WHERE session_id = ?1 AND status = 'done' "
                                        "AND (decision IS NULL OR decision = 'accepted') ORDER BY rowid",
                                        kJobColumns),
                            session_id);
}

// These rows get 'unreviewed' from settle_interrupted_jobs or decide_team_job. They keep coming
// back on each call until mark_jobs_reported sets reported.
StoreResult<std::vector<TeamJob>> load_unreported_direct_changes(Connection& c, std::string_view session_id) {
    return query_all<TeamJob>(c,
                              fmt::format("SELECT {} FROM team_jobs WHERE session_id = ?1 AND direct = 1 "
                                          "AND decision = 'unreviewed' AND changed_files != '[]' AND reported = 0 "
                                          "ORDER BY rowid",
                                          kJobColumns),
                              team_job_from_row, session_id);
}

// An empty list commits without a change, and an id given twice just sets the flag again.
StoreResult<void> mark_jobs_reported(Connection& c, std::span<const std::string> ids) {
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    for (const auto& id : ids)
        if (auto r = c.execute("UPDATE team_jobs SET reported = 1 WHERE id = ?1", id); !r)
            return std::unexpected(r.error());
    return tx->commit();
}

// Status and decision play no part, so a rejected job with changed files counts too. EXISTS gives
// one row holding 0 or 1 even when the chat has no jobs.
StoreResult<bool> has_file_changing_jobs(Connection& c, std::string_view session_id) {
    auto found = query_optional<bool>(
        c, "SELECT EXISTS(SELECT 1 FROM team_jobs WHERE session_id = ?1 AND changed_files != '[]')",
        [](const Row& row) { return row.flag(0); }, session_id);
    if (!found) return std::unexpected(found.error());
    return found->value_or(false);
}

}  // namespace tavlen::storage
