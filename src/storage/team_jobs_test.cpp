/*
 * Drives the life of team_jobs rows through a test database: reading them, accepting, rejecting,
 * sending back, settling after an interruption and reporting to the leader's chat. Jobs are mostly
 * put in place with plain SQL in the state a test needs, then handed to the storage functions.
 * Results are checked in the job read back and, where a decision affects trust, in the
 * trust_records row for the same model and job type, because one call may write both tables. Steps
 * inside a test build on each other: counters carry over, so moving a step changes the numbers
 * expected after it.
 */
#include "storage/team_jobs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/chats.hpp"
#include "storage/record_json.hpp"
#include "storage/tasks.hpp"
#include "storage/team.hpp"
#include "storage/test_db.hpp"
#include "storage/tool_actions.hpp"
#include "testing/write_refusal.hpp"

namespace tavlen::storage {
namespace {

// gtest builds a new fixture object, and with it a new TestDb, for each test, so ids and trust
// counters never carry over from one test to another.
class TeamJobsTest : public ::testing::Test {
  protected:
    // The order follows the references: the session names provider p1, and the message is stored
    // under the session's id.
    void SetUp() override {
        db.add_provider("p1");
        session =
            insert_session(db.conn(), std::nullopt, "p1", "lead", "t", ChatMode::Chat, AccessMode::Agent, {})
                ->id;
        message = insert_message(db.conn(), session, MessageRole::Assistant, "", true)->id;
    }
    // A job row as the job runner writes it, with `extra` column assignments applied afterwards.
    // The leader's team_delegate action a job hangs on.
    std::string delegate_action() {
        // Each call stores a separate action under the same message. Its id is used as the job's
        // id, which lets one test hold several jobs.
        NewToolAction n{session,      message,     "c",    "team_delegate",    "s",
                        "{}",         "p1",        "lead", ToolCategory::Read, ActionStatus::Running,
                        std::nullopt, std::nullopt};
        return insert_tool_action(db.conn(), n)->id;
    }
    // `extra` becomes the SET list of an UPDATE, so job("status = 'done', tries = 2") yields a
    // finished second try. Columns it does not name keep the values from the INSERT or the table's
    // defaults. The text goes into the SQL unchanged, so string values need their own single
    // quotes.
    std::string job(const std::string& extra = "") {
        const auto id = delegate_action();
        // Every row gets the same created_at, 't'. Tests that expect jobs in insertion order
        // therefore cannot get that order from this column alone.
        db.exec(
            "INSERT INTO team_jobs (id, session_id, job_type, provider_id, model_id, status, created_at) "
            "VALUES ('" +
            id + "', '" + session + "', 'code_task', 'p1', 'worker', 'running', 't')");
        if (!extra.empty()) db.exec("UPDATE team_jobs SET " + extra + " WHERE id = '" + id + "'");
        return id;
    }
    // `column` may be any SQL expression over the trust row, and some tests join several counters
    // into one string with it. When no row matches, the inner SELECT yields NULL and COALESCE
    // turns it into 'none', which keeps a missing record apart from a counter of 0.
    std::string trust(const std::string& column) {
        return db.one("SELECT COALESCE((SELECT " + column +
                      " FROM trust_records WHERE model_id = 'worker' AND job_type = 'code_task'), 'none')");
    }
    // Uses EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions
    // that return void.
    TeamJob read(const std::string& id) {
        auto j = require_team_job(db.conn(), id);
        EXPECT_TRUE(j) << j.error().text();
        return *j;
    }
    TestDb db;
    std::string session;
    std::string message;
};

TEST_F(TeamJobsTest, RowsReadIntoRecords) {
    const auto id =
        job("status = 'done', latency_ms = 1200, owned_files = '[\"a.cpp\"]', direct_note = 'n', tries = 2");
    const auto j = read(id);
    EXPECT_EQ(j.job_type, JobType::CodeTask);
    EXPECT_EQ(j.status, "done");
    EXPECT_EQ(j.latency_ms, 1200u);
    EXPECT_EQ(j.tries, 2u);
    EXPECT_EQ(j.owned_files, (std::vector<std::string>{"a.cpp"}));
    // The column was never set for this job, and it reads as an empty list rather than as an
    // error.
    EXPECT_TRUE(j.changed_files.empty());
    // A round trip through JSON must give back an equal record, so a set field that either
    // direction drops makes this fail.
    EXPECT_EQ(team_job_from_json(Json(j)), j);

    // An absent id has two outcomes: get_team_job succeeds with an empty optional, while
    // require_team_job turns the same absence into an error that names the id.
    EXPECT_FALSE(*get_team_job(db.conn(), "nope"));
    auto missing = require_team_job(db.conn(), "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "stored value is invalid: team job nope vanished");
}

// Contrasts two policies for a row that cannot be parsed: load_direct_jobs leaves it out and
// writes a line to stderr, load_undecided_jobs fails as a whole.
TEST_F(TeamJobsTest, UnreadableRowsAreSkippedByCollectedListsOnly) {
    // All three rows are direct, running and undecided, so both loaders below select them and
    // differ only in how they treat the bad ones.
    const auto good = job("direct = 1");
    // Job type names are matched with their case, so the capital C is enough to make the row
    // unreadable.
    const auto bad_type = job("direct = 1, job_type = 'Code_task'");
    // The value is valid JSON but an object, and the column must hold a list.
    const auto bad_files = job("direct = 1, changed_files = '{}'");
    ::testing::internal::CaptureStderr();
    auto direct = load_direct_jobs(db.conn(), session);
    const auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(direct) << direct.error().text();
    ASSERT_EQ(direct->size(), 1u);
    EXPECT_EQ(direct->front().id, good);
    EXPECT_EQ(
        err,
        "skipping unreadable team job row: unknown job type Code_task\n"
        "skipping unreadable team job row: invalid changed_files {}: invalid type: map, expected a sequence "
        "at line 1 column 0\n");

    // The first unreadable row ends this load, so the error is about the job type and the row with
    // the bad changed_files is never mentioned.
    auto undecided = load_undecided_jobs(db.conn(), session);
    ASSERT_FALSE(undecided);
    EXPECT_EQ(undecided.error().text(), "stored value is invalid: unknown job type Code_task");
    (void)bad_type;
    (void)bad_files;
}

// Running and done jobs without a decision count as undecided, whether delegated or direct. Failed
// jobs and decided jobs do not; those are the rows below whose ids are not kept.
TEST_F(TeamJobsTest, UndecidedJobsAreThoseThatStillNeedADecision) {
    const auto running = job();
    const auto done = job("status = 'done'");
    job("status = 'failed'");
    job("status = 'done', decision = 'accepted'");
    const auto direct_running = job("direct = 1");
    const auto direct_changed = job("direct = 1, status = 'done', changed_files = '[\"a\"]'");
    job("direct = 1, status = 'failed'");
    auto undecided = load_undecided_jobs(db.conn(), session);
    ASSERT_TRUE(undecided) << undecided.error().text();
    std::vector<std::string> ids;
    for (const auto& j : *undecided) ids.push_back(j.id);
    // The ids must also come in the order the jobs were inserted.
    EXPECT_EQ(ids, (std::vector<std::string>{running, done, direct_running, direct_changed}));
}

// accept_team_job has three outcomes: true when it records the acceptance, false when the job was
// accepted before, and an error when the job is not done. Only the first may touch trust.
TEST_F(TeamJobsTest, AcceptingRecordsTrustOnceAndOnlyForDoneJobs) {
    const auto first_try = job("status = 'done'");
    auto accepted = accept_team_job(db.conn(), first_try);
    ASSERT_TRUE(accepted) << accepted.error().text();
    EXPECT_TRUE(*accepted);
    EXPECT_EQ(trust("accepted_by_leader"), "1");
    EXPECT_EQ(trust("streak"), "1");
    const auto j = read(first_try);
    EXPECT_TRUE(j.used);
    EXPECT_EQ(j.decision, "accepted");

    // Repeating the call is harmless: it reports false and the counter stays at 1.
    auto again = accept_team_job(db.conn(), first_try);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(*again);
    EXPECT_EQ(trust("accepted_by_leader"), "1");

    // With tries at 2 the acceptance counts as one after rework. The accepted counter still rises
    // from 1 to 2, but the streak of 1 earned by the first job falls back to 0.
    const auto reworked = job("status = 'done', tries = 2");
    ASSERT_TRUE(*accept_team_job(db.conn(), reworked));
    EXPECT_EQ(trust("accepted_by_leader"), "2");
    EXPECT_EQ(trust("streak"), "0");  // accepted after rework

    const auto running = job();
    auto refused = accept_team_job(db.conn(), running);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), fmt::format("job {} cannot be accepted now", running));
    EXPECT_FALSE(read(running).decision);
    // The jobs share provider, model and job type, so their outcomes meet in a single trust row,
    // and the refused job added none.
    EXPECT_EQ(db.one("SELECT count(*) FROM trust_records"), "1");
}

TEST_F(TeamJobsTest, DecisionsAreRecordedOnceWithTheirTrust) {
    const auto rejected = job("status = 'done'");
    // Acceptance has its own function, which also sets `used`. Passing "accepted" here is refused
    // before anything is written.
    auto bad = decide_team_job(db.conn(), rejected, "accepted");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "accepted is not a decision to record");
    EXPECT_FALSE(read(rejected).decision);

    ASSERT_TRUE(decide_team_job(db.conn(), rejected, "rejected"));
    EXPECT_EQ(read(rejected).decision, "rejected");
    EXPECT_EQ(trust("rejected_by_leader"), "1");
    // A second decision is refused even when it differs from the first, and the stored one stays.
    auto twice = decide_team_job(db.conn(), rejected, "discarded");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text(), fmt::format("job {} has already been decided", rejected));
    EXPECT_EQ(read(rejected).decision, "rejected");

    // A change the user already declined was counted then; the leader's rejection is not counted again.
    const auto declined = job("status = 'done'");
    ASSERT_TRUE(note_job_user_rejected(db.conn(), declined));
    ASSERT_TRUE(note_job_user_rejected(db.conn(), declined));  // noted before: no error, no count
    EXPECT_EQ(trust("rejected_by_user"), "1");
    ASSERT_TRUE(decide_team_job(db.conn(), declined, "rejected"));
    EXPECT_EQ(read(declined).decision, "rejected");
    EXPECT_EQ(trust("rejected_by_leader"), "1");

    // Discarding closes a job without blaming the model: rejected_by_leader keeps the 1 it got
    // from the first job.
    const auto dropped = job("status = 'done'");
    ASSERT_TRUE(decide_team_job(db.conn(), dropped, "discarded"));
    EXPECT_EQ(read(dropped).decision, "discarded");
    EXPECT_EQ(trust("rejected_by_leader"), "1");
}

// A test failure can be noted only after acceptance, so the first call is refused.
TEST_F(TeamJobsTest, FailedTestsAreNotedOnceForAcceptedJobs) {
    const auto id = job("status = 'done'");
    auto early = note_job_failed_tests(db.conn(), id);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().text(), fmt::format("job {} has not been accepted", id));
    ASSERT_TRUE(*accept_team_job(db.conn(), id));
    ASSERT_TRUE(note_job_failed_tests(db.conn(), id));
    // Unlike a repeated user rejection, a repeated test failure is an error. In both cases the
    // counter stays at 1.
    auto twice = note_job_failed_tests(db.conn(), id);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text(), fmt::format("tests failure for job {} is already noted", id));
    EXPECT_EQ(trust("failed_tests"), "1");
    EXPECT_TRUE(read(id).failed_tests);
}

// A decision and its trust update must be stored together. The trust half is made to fail here,
// and the job must then look untouched.
TEST_F(TeamJobsTest, AFailedTrustUpdateRollsTheDecisionBack) {
    const auto id = job("status = 'done'");
    // Creates the trust row that the next statement spoils; the UPDATE would match nothing without
    // it.
    ASSERT_TRUE(record_trust_outcome(db.conn(), "p1", "worker", JobType::CodeTask, TrustOutcome::Declined));
    db.exec("UPDATE trust_records SET share = 999");  // the trust rule cannot read this share
    auto r = decide_team_job(db.conn(), id, "rejected");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Integer 999 out of range at index 2");
    EXPECT_FALSE(read(id).decision);
    // Accepting sets two fields, decision and used, so both are checked to be back at their
    // earlier values.
    auto a = accept_team_job(db.conn(), id);
    ASSERT_FALSE(a);
    const auto after = read(id);
    EXPECT_FALSE(after.decision);
    EXPECT_FALSE(after.used);
    // The connection is left outside any transaction.
    EXPECT_TRUE(db.conn().execute_batch("BEGIN; COMMIT;"));
}

// Settling closes whatever a stopped program left open. Running jobs become interrupted; then
// undecided delegated jobs are discarded, while direct ones are marked unreviewed. Failed jobs
// keep both their status and their empty decision.
TEST_F(TeamJobsTest, SettlingAtStartUp) {
    const auto delegated_running = job();
    const auto delegated_done = job("status = 'done'");
    const auto delegated_failed = job("status = 'failed'");
    const auto direct_running = job("direct = 1");
    const auto direct_changed = job("direct = 1, status = 'done', changed_files = '[\"a\"]'");
    const auto direct_failed = job("direct = 1, status = 'failed'");
    auto n = settle_interrupted_jobs(db.conn());
    ASSERT_TRUE(n) << n.error().text();
    // The result counts the jobs that were still running, not all rows changed: four rows get a
    // decision here, but only two were running.
    EXPECT_EQ(*n, 2);
    // An empty decision means that the job must still be undecided afterwards.
    struct Expect {
        std::string id;
        const char* status;
        std::optional<std::string> decision;
    };
    const Expect expected[] = {
        {delegated_running, "interrupted", "discarded"}, {delegated_done, "done", "discarded"},
        {delegated_failed, "failed", std::nullopt},      {direct_running, "interrupted", "unreviewed"},
        {direct_changed, "done", "unreviewed"},          {direct_failed, "failed", std::nullopt},
    };
    for (const auto& e : expected) {
        const auto j = read(e.id);
        EXPECT_EQ(j.status, e.status) << e.id;
        EXPECT_EQ(j.decision, e.decision) << e.id;
    }
    // Only the two interrupted jobs receive an end time. The other rows were put into their states
    // by SQL that left finished_at empty.
    EXPECT_EQ(db.one("SELECT count(*) FROM team_jobs WHERE finished_at IS NOT NULL"), "2");
    // A second pass finds no running job, so settling can be repeated without effect on the count.
    EXPECT_EQ(*settle_interrupted_jobs(db.conn()), 0);
}

// One call writes a task, a task event and the job row. The first half checks that the three
// agree, the second that a failure leaves none of them.
TEST_F(TeamJobsTest, ADelegatedJobStoresItsTaskEventAndRowOrNothing) {
    db.add_workspace("w");
    // The job takes over the id of the leader's action, which is why read(id) finds it further
    // down.
    const std::string id = delegate_action();
    const NewDelegatedJob delegated{
        id, session, "w", JobType::WriteUnitTest, {"p1", "worker"}, "cover a.cpp", {"a_test.cpp"}};
    auto task = insert_delegated_job(db.conn(), delegated);
    ASSERT_TRUE(task) << task.error().text();
    EXPECT_EQ(task->title, "write_unit_test for the leader");
    EXPECT_EQ(task->status, TaskStatus::Running);
    EXPECT_EQ(task->attempt, 1u);
    // The task gets Ask although the fixture's session was created with Agent, so access is not
    // taken over from the leader's chat.
    EXPECT_EQ(task->access, AccessMode::Ask);
    // The task is stored as already running, so both times come from the same moment.
    EXPECT_EQ(task->started_at, task->created_at);
    EXPECT_EQ(task->parent_session_id, session);
    EXPECT_EQ(task->job_type, JobType::WriteUnitTest);
    EXPECT_EQ(db.one("SELECT note || ' ' || to_status FROM task_events WHERE task_id = '" + task->id + "'"),
              "delegated by the leader running");
    const auto job = read(id);
    EXPECT_EQ(job.task_id, task->id);
    EXPECT_EQ(job.status, "running");
    EXPECT_EQ(job.owned_files, (std::vector<std::string>{"a_test.cpp"}));

    // The trigger aborts the job row's insert. A task or event written earlier in the same call
    // must then be undone, so both counts stay at the 1 left by the first, successful call.
    db.exec("CREATE TRIGGER no_jobs BEFORE INSERT ON team_jobs BEGIN SELECT RAISE(ABORT, 'no jobs'); END");
    auto refused = insert_delegated_job(
        db.conn(),
        NewDelegatedJob{delegate_action(), session, "w", JobType::CodeTask, {"p1", "worker"}, "x", {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(db.one("SELECT count(*) FROM tasks"), "1");
    EXPECT_EQ(db.one("SELECT count(*) FROM task_events"), "1");
}

TEST_F(TeamJobsTest, OnlyADoneUndecidedJobGoesBackOnce) {
    // Gives the model a streak of 1 first, so that the fall to 0 after sending the job back can be
    // seen.
    ASSERT_TRUE(
        record_trust_outcome(db.conn(), "p1", "worker", JobType::CodeTask, TrustOutcome::AcceptedFirstTry));
    // A result and the collected mark are set beforehand because sending back has to clear both;
    // otherwise the old answer would pass for that of the second try.
    const auto id = job("status = 'done', result = 'r', collected = 1");
    auto sent = send_job_back(db.conn(), id, "use the other name");
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(sent->status, "running");
    EXPECT_EQ(sent->tries, 2u);
    EXPECT_FALSE(sent->result);
    EXPECT_FALSE(sent->collected);
    EXPECT_EQ(trust("streak"), "0");
    EXPECT_EQ(*get_job_feedback(db.conn(), id), "use the other name");
    EXPECT_EQ(*get_job_feedback(db.conn(), "nope"), std::nullopt);

    // The job went back to running with tries at 2. Marking it done again makes the refusal below
    // come from the rework limit and not from the job being unfinished.
    db.exec("UPDATE team_jobs SET status = 'done' WHERE id = '" + id + "'");
    // Each job() in this table inserts its own row while the array is built. The last entry has no
    // decision, yet `used` alone is enough to count as decided.
    const struct {
        std::string id;
        std::string refusal;
    } refused[] = {
        {id, "has already been reworked once"},
        {job(), "is not finished"},
        {job("status = 'done', decision = 'rejected'"), "has already been decided"},
        {job("status = 'done', used = 1"), "has already been decided"},
    };
    for (const auto& r : refused) {
        auto again = send_job_back(db.conn(), r.id, "again");
        ASSERT_FALSE(again) << r.id;
        EXPECT_EQ(again.error().text(), fmt::format("job {} {}", r.id, r.refusal));
        // A refused call must not store its feedback either: the first job keeps "use the other
        // name" and the others never had any.
        EXPECT_NE(*get_job_feedback(db.conn(), r.id), "again");
    }
}

TEST_F(TeamJobsTest, DirectDecisionsCountTrustOnlyForAnsweredJobs) {
    // The status settles whether trust counts, the decision settles what is stored. Done and
    // declined jobs raise a counter, while failed, cancelled and interrupted ones raise none.
    // TestsFailed is stored as accepted.
    const struct {
        const char* status;
        DirectDecision decision;
        const char* counter;  // the trust counter that rises, or none
        const char* stored;   // decision afterwards
    } cases[] = {
        {"done", DirectDecision::Accept, "accepted_by_leader", "accepted"},
        {"failed", DirectDecision::Accept, nullptr, "accepted"},
        {"declined", DirectDecision::Reject, "rejected_by_leader", "rejected"},
        {"cancelled", DirectDecision::Reject, nullptr, "rejected"},
        {"done", DirectDecision::TestsFailed, "failed_tests", "accepted"},
        {"interrupted", DirectDecision::TestsFailed, nullptr, "accepted"},
    };
    for (const auto& c : cases) {
        // Starting each case without trust rows makes the counter exactly 1, or the record absent,
        // whatever the cases before it did.
        db.exec("DELETE FROM trust_records");
        const auto id = job(fmt::format("direct = 1, status = '{}'", c.status));
        ASSERT_TRUE(decide_direct_job(db.conn(), id, c.decision)) << c.status;
        EXPECT_EQ(read(id).decision, c.stored) << c.status;
        // For cases that must not count, "runs" is looked up only to get 'none' back, which proves
        // that no trust row was created at all, not merely that a counter stayed at 0.
        EXPECT_EQ(trust(c.counter ? c.counter : "runs"), c.counter ? "1" : "none") << c.status;
        auto twice = decide_direct_job(db.conn(), id, c.decision);
        ASSERT_FALSE(twice) << c.status;
        EXPECT_EQ(twice.error().text(), fmt::format("job {} cannot be reviewed that way now", id));
    }
}

// Listing a.cpp, b.cpp and a.cpp again gives [a.cpp, b.cpp]: a repeat succeeds, adds nothing and
// does not move the first entry.
TEST_F(TeamJobsTest, AChangedFileIsListedOnce) {
    const auto id = job("direct = 1");
    for (const char* path : {"a.cpp", "b.cpp", "a.cpp"})
        ASSERT_TRUE(list_job_changed_file(db.conn(), id, path));
    EXPECT_EQ(read(id).changed_files, (std::vector<std::string>{"a.cpp", "b.cpp"}));
    // Setting replaces the whole list, so a.cpp goes, whereas listing only adds to it.
    ASSERT_TRUE(set_job_changed_files(db.conn(), id, {"b.cpp"}));
    EXPECT_EQ(read(id).changed_files, (std::vector<std::string>{"b.cpp"}));
    auto gone = list_job_changed_file(db.conn(), "nope", "a.cpp");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "stored value is invalid: team job nope vanished");
    // SQLite refuses BEGIN inside an open transaction, so this passes only if the failed call left
    // none behind.
    EXPECT_TRUE(db.conn().execute_batch("BEGIN; COMMIT;"));
}

// Ending a job stores its result on the row and, if the server still exists, adds the run to the
// model's trust record.
TEST_F(TeamJobsTest, AJobsEndCountsItsRunWhileItsServerExists) {
    const auto id = job();
    const TeamJobEnd end{"declined",
                         std::nullopt,
                         "no",
                         1500u,
                         true,
                         "2026-01-01T00:00:00.000Z",
                         TrustRun{true, false, 1500u, "2026-01-01T00:00:00.000Z"},
                         TrustOutcome::Overran};
    ASSERT_TRUE(record_team_job_end(db.conn(), read(id), end));
    const auto ended = read(id);
    EXPECT_EQ(ended.status, "declined");
    EXPECT_EQ(ended.error, "no");
    EXPECT_EQ(ended.latency_ms, 1500u);
    EXPECT_TRUE(ended.overran);
    EXPECT_EQ(trust("runs || ' ' || declined || ' ' || total_latency_ms || ' ' || timed_runs"), "1 1 1500 1");
    // A new trust record starts at share 100, and the Overran outcome halves it once.
    EXPECT_EQ(trust("share"), "50");

    // An untimed run adds no latency; a job whose server was removed counts nothing.
    TeamJobEnd untimed = end;
    // Without a latency, runs rises to 2 while total_latency_ms stays 1500 and timed_runs stays 1,
    // so an average over timed runs is not pulled down.
    untimed.run->latency_ms.reset();
    // The run is still counted without an outcome; the outcome only moves trust.
    untimed.outcome.reset();
    ASSERT_TRUE(record_team_job_end(db.conn(), read(job()), untimed));
    EXPECT_EQ(trust("runs || ' ' || total_latency_ms || ' ' || timed_runs"), "2 1500 1");
    TeamJob orphan = read(job());
    // Only the copy in memory names the missing server; the stored row still belongs to p1. The
    // function must go by the record it is given.
    orphan.provider_id = "gone";
    ASSERT_TRUE(record_team_job_end(db.conn(), orphan, end));
    EXPECT_EQ(trust("runs"), "2");
    // The removed server affects trust only: the job's own end is still written.
    EXPECT_EQ(read(orphan.id).status, "declined");
}

TEST_F(TeamJobsTest, TheLeadersChatHearsOfReadyJobsAndOfUnreviewedChangesOnce) {
    EXPECT_FALSE(*has_file_changing_jobs(db.conn(), session));
    const auto done = job("status = 'done'");
    const auto accepted = job("status = 'done', decision = 'accepted'");
    job("status = 'done', decision = 'rejected'");
    job("status = 'failed'");
    // The delegated jobs so far list no changed files, and the answer stays false until direct
    // jobs with changes exist.
    EXPECT_FALSE(*has_file_changing_jobs(db.conn(), session));
    const auto unreviewed = job("direct = 1, status = 'done', decision = 'unreviewed', changed_files = '[\"a\"]'");
    job("direct = 1, status = 'failed', decision = 'unreviewed'");  // changed nothing
    const auto interrupted =
        job("direct = 1, status = 'interrupted', decision = 'unreviewed', changed_files = '[\"b\"]'");
    job("direct = 1, status = 'done', decision = 'rejected', changed_files = '[\"c\"]'");
    EXPECT_TRUE(*has_file_changing_jobs(db.conn(), session));

    // Reduces a loaded list to its ids. The check inside is not fatal, so the `if` keeps a failed
    // load from being read and returns an empty list.
    const auto ids = [](const StoreResult<std::vector<TeamJob>>& jobs) {
        EXPECT_TRUE(jobs) << jobs.error().text();
        std::vector<std::string> out;
        if (jobs)
            for (const auto& j : *jobs) out.push_back(j.id);
        return out;
    };
    // Delegated jobs are ready when done and either undecided or accepted. The rejected and failed
    // ones stay out, and so do the direct jobs.
    EXPECT_EQ(ids(load_ready_jobs(db.conn(), session)), (std::vector<std::string>{done, accepted}));
    // A direct job is listed when it is unreviewed and has changed files, even if it was
    // interrupted. The failed one changed nothing and the rejected one has been decided.
    EXPECT_EQ(ids(load_unreported_direct_changes(db.conn(), session)),
              (std::vector<std::string>{unreviewed, interrupted}));

    // Told of both or of neither.
    const std::vector<std::string> told{unreviewed, interrupted};
    // The trigger refuses the update for the second id only, so a mark already set on the first
    // job has to be rolled back.
    db.exec(::tavlen::testing::refusing_trigger("UPDATE OF reported ON team_jobs WHEN NEW.id = '" + interrupted + "'"));
    EXPECT_FALSE(mark_jobs_reported(db.conn(), told));
    db.exec(::tavlen::testing::kDropRefusal);
    EXPECT_EQ(ids(load_unreported_direct_changes(db.conn(), session)), told);
    ASSERT_TRUE(mark_jobs_reported(db.conn(), told));
    // Once marked, the same changes are not offered again.
    EXPECT_EQ(ids(load_unreported_direct_changes(db.conn(), session)), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavlen::storage
