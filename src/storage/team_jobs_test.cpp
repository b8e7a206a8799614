#include "storage/team_jobs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/chats.hpp"
#include "storage/record_json.hpp"
#include "storage/team.hpp"
#include "storage/test_db.hpp"
#include "storage/tool_actions.hpp"

namespace tavlen::storage {
namespace {

class TeamJobsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db.add_provider("p1");
        session =
            insert_session(db.conn(), std::nullopt, "p1", "lead", "t", ChatMode::Chat, AccessMode::Agent, {})
                ->id;
        message = insert_message(db.conn(), session, MessageRole::Assistant, "", true)->id;
    }
    // A job row as the job runner writes it, with `extra` column assignments applied afterwards.
    std::string job(const std::string& extra = "") {
        NewToolAction n{session,      message,     "c",    "team_delegate",    "s",
                        "{}",         "p1",        "lead", ToolCategory::Read, ActionStatus::Running,
                        std::nullopt, std::nullopt};
        const auto id = insert_tool_action(db.conn(), n)->id;
        db.exec(
            "INSERT INTO team_jobs (id, session_id, job_type, provider_id, model_id, status, created_at) "
            "VALUES ('" +
            id + "', '" + session + "', 'code_task', 'p1', 'worker', 'running', 't')");
        if (!extra.empty()) db.exec("UPDATE team_jobs SET " + extra + " WHERE id = '" + id + "'");
        return id;
    }
    std::string trust(const std::string& column) {
        return db.one("SELECT COALESCE((SELECT " + column +
                      " FROM trust_records WHERE model_id = 'worker' AND job_type = 'code_task'), 'none')");
    }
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
    EXPECT_TRUE(j.changed_files.empty());
    EXPECT_EQ(team_job_from_json(Json(j)), j);

    EXPECT_FALSE(*get_team_job(db.conn(), "nope"));
    auto missing = require_team_job(db.conn(), "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "stored value is invalid: team job nope vanished");
}

TEST_F(TeamJobsTest, UnreadableRowsAreSkippedByCollectedListsOnly) {
    const auto good = job("direct = 1");
    const auto bad_type = job("direct = 1, job_type = 'Code_task'");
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

    auto undecided = load_undecided_jobs(db.conn(), session);
    ASSERT_FALSE(undecided);
    EXPECT_EQ(undecided.error().text(), "stored value is invalid: unknown job type Code_task");
    (void)bad_type;
    (void)bad_files;
}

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
    EXPECT_EQ(ids, (std::vector<std::string>{running, done, direct_running, direct_changed}));
}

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

    auto again = accept_team_job(db.conn(), first_try);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(*again);
    EXPECT_EQ(trust("accepted_by_leader"), "1");

    const auto reworked = job("status = 'done', tries = 2");
    ASSERT_TRUE(*accept_team_job(db.conn(), reworked));
    EXPECT_EQ(trust("accepted_by_leader"), "2");
    EXPECT_EQ(trust("streak"), "0");  // accepted after rework

    const auto running = job();
    auto refused = accept_team_job(db.conn(), running);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), fmt::format("job {} cannot be accepted now", running));
    EXPECT_FALSE(read(running).decision);
    EXPECT_EQ(db.one("SELECT count(*) FROM trust_records"), "1");
}

TEST_F(TeamJobsTest, DecisionsAreRecordedOnceWithTheirTrust) {
    const auto rejected = job("status = 'done'");
    auto bad = decide_team_job(db.conn(), rejected, "accepted");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "accepted is not a decision to record");
    EXPECT_FALSE(read(rejected).decision);

    ASSERT_TRUE(decide_team_job(db.conn(), rejected, "rejected"));
    EXPECT_EQ(read(rejected).decision, "rejected");
    EXPECT_EQ(trust("rejected_by_leader"), "1");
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

    const auto dropped = job("status = 'done'");
    ASSERT_TRUE(decide_team_job(db.conn(), dropped, "discarded"));
    EXPECT_EQ(read(dropped).decision, "discarded");
    EXPECT_EQ(trust("rejected_by_leader"), "1");
}

TEST_F(TeamJobsTest, FailedTestsAreNotedOnceForAcceptedJobs) {
    const auto id = job("status = 'done'");
    auto early = note_job_failed_tests(db.conn(), id);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().text(), fmt::format("job {} has not been accepted", id));
    ASSERT_TRUE(*accept_team_job(db.conn(), id));
    ASSERT_TRUE(note_job_failed_tests(db.conn(), id));
    auto twice = note_job_failed_tests(db.conn(), id);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text(), fmt::format("tests failure for job {} is already noted", id));
    EXPECT_EQ(trust("failed_tests"), "1");
    EXPECT_TRUE(read(id).failed_tests);
}

TEST_F(TeamJobsTest, AFailedTrustUpdateRollsTheDecisionBack) {
    const auto id = job("status = 'done'");
    ASSERT_TRUE(record_trust_outcome(db.conn(), "p1", "worker", JobType::CodeTask, TrustOutcome::Declined));
    db.exec("UPDATE trust_records SET share = 999");  // the trust rule cannot read this share
    auto r = decide_team_job(db.conn(), id, "rejected");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Integer 999 out of range at index 2");
    EXPECT_FALSE(read(id).decision);
    auto a = accept_team_job(db.conn(), id);
    ASSERT_FALSE(a);
    const auto after = read(id);
    EXPECT_FALSE(after.decision);
    EXPECT_FALSE(after.used);
    // The connection is left outside any transaction.
    EXPECT_TRUE(db.conn().execute_batch("BEGIN; COMMIT;"));
}

TEST_F(TeamJobsTest, SettlingAtStartUp) {
    const auto delegated_running = job();
    const auto delegated_done = job("status = 'done'");
    const auto delegated_failed = job("status = 'failed'");
    const auto direct_running = job("direct = 1");
    const auto direct_changed = job("direct = 1, status = 'done', changed_files = '[\"a\"]'");
    const auto direct_failed = job("direct = 1, status = 'failed'");
    auto n = settle_interrupted_jobs(db.conn());
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 2);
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
    EXPECT_EQ(db.one("SELECT count(*) FROM team_jobs WHERE finished_at IS NOT NULL"), "2");
    EXPECT_EQ(*settle_interrupted_jobs(db.conn()), 0);
}

}  // namespace
}  // namespace tavlen::storage
