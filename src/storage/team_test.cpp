/*
 * Checks how a model's trust moves per job type, and the tables for profiles, the leader and the
 * workers. The bare rule, trust_step, comes first: it turns a state and an outcome into a new
 * state without a database. The database tests then go through record_trust_outcome, which applies
 * that rule to a stored row and raises counters, or write team rows and read them back. Declined
 * often serves to create a trust row, since that outcome moves no trust and raises no counter.
 */
#include "storage/team.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/record_json.hpp"
#include "storage/test_db.hpp"

namespace tavlen::storage {
namespace {

using L = TrustLevel;
using O = TrustOutcome;

// A first-try acceptance adds one to the streak and promotes Probation at 5 and Trusted at 15,
// starting the streak over. Rework only clears the streak. Rejections, failed tests, invalid
// results and overruns clear it and halve the share. From Autonomous, the leader's rejection costs
// one level, but the user's drops straight to Probation.
TEST(TrustStep, EveryOutcomeAtEveryLevel) {
    // TrustState holds streak, share and level in that order, so {5, 30, L::Untrusted} means
    // streak 5 and share 30. The case itself starts with the level.
    struct Case {
        L level;
        std::uint32_t streak;
        O outcome;
        TrustState expected;
    };
    // Share 30 halves to 15; streaks sit one short of a promotion where there is one.
    const Case cases[] = {
        {L::Untrusted, 4, O::AcceptedFirstTry, {5, 30, L::Untrusted}},
        {L::Untrusted, 4, O::AcceptedAfterRework, {0, 30, L::Untrusted}},
        {L::Untrusted, 4, O::RejectedByLeader, {0, 15, L::Probation}},
        {L::Untrusted, 4, O::RejectedByUser, {0, 15, L::Probation}},
        {L::Untrusted, 4, O::FailedTests, {0, 15, L::Untrusted}},
        {L::Untrusted, 4, O::InvalidResult, {0, 15, L::Untrusted}},
        {L::Untrusted, 4, O::Overran, {0, 15, L::Untrusted}},
        {L::Untrusted, 4, O::Declined, {4, 30, L::Untrusted}},
        {L::Probation, 4, O::AcceptedFirstTry, {0, 30, L::Trusted}},
        {L::Probation, 3, O::AcceptedFirstTry, {4, 30, L::Probation}},
        {L::Probation, 4, O::AcceptedAfterRework, {0, 30, L::Probation}},
        {L::Probation, 4, O::RejectedByLeader, {0, 15, L::Probation}},
        {L::Probation, 4, O::RejectedByUser, {0, 15, L::Probation}},
        {L::Probation, 4, O::FailedTests, {0, 15, L::Probation}},
        {L::Probation, 4, O::InvalidResult, {0, 15, L::Probation}},
        {L::Probation, 4, O::Overran, {0, 15, L::Probation}},
        {L::Probation, 4, O::Declined, {4, 30, L::Probation}},
        {L::Trusted, 14, O::AcceptedFirstTry, {0, 30, L::Autonomous}},
        {L::Trusted, 4, O::AcceptedFirstTry, {5, 30, L::Trusted}},
        {L::Trusted, 14, O::AcceptedAfterRework, {0, 30, L::Trusted}},
        {L::Trusted, 14, O::RejectedByLeader, {0, 15, L::Probation}},
        {L::Trusted, 14, O::RejectedByUser, {0, 15, L::Probation}},
        {L::Trusted, 14, O::FailedTests, {0, 15, L::Trusted}},
        {L::Trusted, 14, O::InvalidResult, {0, 15, L::Trusted}},
        {L::Trusted, 14, O::Overran, {0, 15, L::Trusted}},
        {L::Trusted, 14, O::Declined, {14, 30, L::Trusted}},
        {L::Autonomous, 14, O::AcceptedFirstTry, {15, 30, L::Autonomous}},
        {L::Autonomous, 14, O::AcceptedAfterRework, {0, 30, L::Autonomous}},
        {L::Autonomous, 14, O::RejectedByLeader, {0, 15, L::Trusted}},
        {L::Autonomous, 14, O::RejectedByUser, {0, 15, L::Probation}},
        {L::Autonomous, 14, O::FailedTests, {0, 15, L::Autonomous}},
        {L::Autonomous, 14, O::InvalidResult, {0, 15, L::Autonomous}},
        {L::Autonomous, 14, O::Overran, {0, 15, L::Autonomous}},
        {L::Autonomous, 14, O::Declined, {14, 30, L::Autonomous}},
    };
    // Each case runs twice from the same start, once free and once pinned, so the pin is tested
    // against every outcome and not just the harmful ones.
    for (const auto& c : cases) {
        const TrustState start{c.streak, 30, c.level};
        SCOPED_TRACE(
            fmt::format("{} streak {} outcome {}", to_text(c.level), c.streak, static_cast<int>(c.outcome)));
        EXPECT_EQ(trust_step(start, c.outcome, false), c.expected);
        EXPECT_EQ(trust_step(start, c.outcome, true), start);  // pinned: unchanged
    }
}

TEST(TrustStep, ShareHalvesWithAFloorOfTen) {
    // Halving is integer division followed by the floor: 21 gives 10, 12 gives 6 and is lifted to
    // 10. A share already below the floor rises, so 5 becomes 10.
    const std::pair<std::uint8_t, std::uint8_t> cases[] = {{100, 50}, {22, 11}, {21, 10},
                                                           {12, 10},  {10, 10}, {5, 10}};
    for (auto [before, after] : cases) {
        // The cast to int makes the message show a number; a std::uint8_t would be streamed as a
        // character.
        EXPECT_EQ(trust_step({0, before, L::Probation}, O::InvalidResult, false).share, after) << int(before);
        // The floor belongs to the halving only: an acceptance leaves even a share of 5 as it is.
        EXPECT_EQ(trust_step({0, before, L::Probation}, O::AcceptedFirstTry, false).share, before)
            << int(before);
    }
}

class TeamTest : public ::testing::Test {
  protected:
    // Two servers are needed because the team and nickname tests mix models from both, and trust
    // is stored only for servers that exist.
    void SetUp() override {
        db.add_provider("p1");
        db.add_provider("p2");
    }
    // For tests that work with a single trust row. With an empty list it returns a default record,
    // so the failed size check is reported instead of front() being called on nothing.
    TrustRecord only_record() {
        auto list = load_trust_records(db.conn());
        EXPECT_TRUE(list) << list.error().text();
        EXPECT_EQ(list->size(), 1u);
        return list->empty() ? TrustRecord{} : list->front();
    }
    TestDb db;
};

TEST_F(TeamTest, OutcomesCreateTheRecordMoveTrustAndCountOnce) {
    // No server "gone" was added. The call still succeeds but writes nothing, so a late outcome
    // for a removed server is no error.
    ASSERT_TRUE(record_trust_outcome(db.conn(), "gone", "m", JobType::CodeTask, O::AcceptedFirstTry));
    EXPECT_EQ(db.one("SELECT count(*) FROM trust_records"), "0");

    // The first outcome creates the row at Probation with share 100 and is applied at once, so the
    // streak already reads 1.
    ASSERT_TRUE(record_trust_outcome(db.conn(), "p1", "m", JobType::CodeTask, O::AcceptedFirstTry));
    auto r = only_record();
    EXPECT_EQ(r.level, L::Probation);
    EXPECT_EQ(r.streak, 1u);
    EXPECT_EQ(r.share, 100);
    EXPECT_EQ(r.accepted_by_leader, 1u);

    // The five outcomes from RejectedByLeader to Overran take the share from 100 to 50, 25 and 12,
    // then to the floor of 10 twice. Rework comes first and still counts as an acceptance, which
    // brings accepted_by_leader to 2.
    for (auto o : {O::AcceptedAfterRework, O::RejectedByLeader, O::RejectedByUser, O::FailedTests,
                   O::InvalidResult, O::Overran, O::Declined})
        ASSERT_TRUE(record_trust_outcome(db.conn(), "p1", "m", JobType::CodeTask, o));
    r = only_record();
    EXPECT_EQ(r.accepted_by_leader, 2u);
    EXPECT_EQ(r.rejected_by_leader, 1u);
    EXPECT_EQ(r.rejected_by_user, 1u);
    EXPECT_EQ(r.failed_tests, 1u);
    // InvalidResult and Declined were both recorded above, yet `invalid` and `declined` stay at 0:
    // recording an outcome does not raise them.
    EXPECT_EQ(r.runs, 0u);  // the runner's counters are not touched here
    EXPECT_EQ(r.declined, 0u);
    EXPECT_EQ(r.invalid, 0u);
    EXPECT_EQ(r.share, 10);  // 100 halved five times, floored at 10
}

// Pinning freezes level, streak and share, but not the history of what happened.
TEST_F(TeamTest, APinnedRecordKeepsItsTrustWhileItsCountersRise) {
    ASSERT_TRUE(record_trust_outcome(db.conn(), "p1", "m", JobType::ReviewDiff, O::Declined));
    // These values differ from those of a new record, so keeping them cannot be mistaken for a
    // reset to the defaults.
    db.exec("UPDATE trust_records SET pinned_by_user = 1, level = 'trusted', streak = 3, share = 40");
    for (auto o : {O::RejectedByLeader, O::RejectedByUser, O::FailedTests, O::AcceptedFirstTry})
        ASSERT_TRUE(record_trust_outcome(db.conn(), "p1", "m", JobType::ReviewDiff, o));
    // Unpinned, the first three outcomes would have cut the share of 40 and lowered the level.
    // Here each outcome only raises its own counter by 1.
    const auto r = only_record();
    EXPECT_EQ(r.level, L::Trusted);
    EXPECT_EQ(r.streak, 3u);
    EXPECT_EQ(r.share, 40);
    EXPECT_EQ(r.rejected_by_leader, 1u);
    EXPECT_EQ(r.rejected_by_user, 1u);
    EXPECT_EQ(r.failed_tests, 1u);
    EXPECT_EQ(r.accepted_by_leader, 1u);
}

TEST_F(TeamTest, TrustRecordReadsClampShareAndDeriveLatency) {
    ASSERT_TRUE(record_trust_outcome(db.conn(), "p1", "m", JobType::FindUsages, O::Declined));
    // Without timed runs there is nothing to divide by, so the average is absent instead of 0.
    EXPECT_FALSE(only_record().avg_latency_ms);
    db.exec("UPDATE trust_records SET total_latency_ms = 1000, timed_runs = 3, share = 5");
    auto r = only_record();
    // 1000 ms over 3 timed runs is cut to 333 by integer division.
    EXPECT_EQ(r.avg_latency_ms, 333u);
    // Reading lifts the stored 5 to 10, just as it lowers the stored 250 below to 100; the row
    // itself is not changed by a read.
    EXPECT_EQ(r.share, 10);
    db.exec("UPDATE trust_records SET share = 250");
    EXPECT_EQ(only_record().share, 100);
    // The rule works on the stored share, which must fit a byte.
    ASSERT_TRUE(record_trust_outcome(db.conn(), "p1", "m", JobType::FindUsages, O::InvalidResult));
    // Half of the stored 250 is 125. Had the rule used the clamped 100, the row would now hold 50.
    EXPECT_EQ(db.one("SELECT share FROM trust_records"), "125");
    // 256 is the first value that no longer fits a byte, so recording fails instead of wrapping
    // round to 0.
    db.exec("UPDATE trust_records SET share = 256");
    auto failed = record_trust_outcome(db.conn(), "p1", "m", JobType::FindUsages, O::InvalidResult);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "Integer 256 out of range at index 2");

    // The failed call left 256 in the row, which reads as 100. The JSON carries the derived
    // average but neither the total nor the number of timed runs.
    const Json j = only_record();
    EXPECT_EQ(
        j.dump(),
        R"({"provider_id":"p1","model_id":"m","job_type":"find_usages","level":"probation","runs":0,)"
        R"("accepted_by_leader":0,"rejected_by_leader":0,"rejected_by_user":0,"declined":0,"invalid":0,)"
        R"("avg_latency_ms":333,"last_run_at":null,"pinned_by_user":false,"streak":0,"failed_tests":0,)"
        R"("share":100})");
}

// Listings leave out a bad row and report it on stderr, so one damaged entry does not hide the
// others. Reading a single profile returns the error.
TEST_F(TeamTest, UnreadableTrustAndProfileRowsAreSkippedByListingsOnly) {
    ASSERT_TRUE(record_trust_outcome(db.conn(), "p1", "a", JobType::CodeTask, O::Declined));
    ASSERT_TRUE(record_trust_outcome(db.conn(), "p1", "b", JobType::CodeTask, O::Declined));
    ASSERT_TRUE(record_trust_outcome(db.conn(), "p1", "c", JobType::CodeTask, O::Declined));
    // Makes SQLite skip CHECK constraints on this connection, so that the bad values can be
    // written whatever the tables demand.
    db.exec("PRAGMA ignore_check_constraints = 1");
    db.exec("UPDATE trust_records SET job_type = 'Code_task' WHERE model_id = 'a'");
    db.exec("UPDATE trust_records SET level = 'legend' WHERE model_id = 'b'");
    // Profile x is a valid list with an unknown job type, y names the same type twice, and z is
    // not JSON. Only y is readable, and its duplicate is kept.
    db.exec(
        "INSERT INTO model_profiles (provider_id, model_id, assigned_jobs) VALUES "
        "('p1', 'x', '[\"code_task\",\"teach\"]'), ('p1', 'y', '[\"code_task\",\"code_task\"]'), "
        "('p1', 'z', 'nope')");

    ::testing::internal::CaptureStderr();
    auto records = load_trust_records(db.conn());
    auto profiles = load_model_profiles(db.conn());
    const auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(records && profiles);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front().model_id, "c");
    ASSERT_EQ(profiles->size(), 1u);
    EXPECT_EQ(profiles->front().assigned_jobs, (std::vector<JobType>{JobType::CodeTask, JobType::CodeTask}));
    EXPECT_EQ(err,
              "skipping unreadable trust record row: unknown job type Code_task\n"
              "skipping unreadable trust record row: unknown trust level legend\n"
              "skipping unreadable model profile row: unknown job type teach\n"
              "skipping unreadable model profile row: invalid assigned_jobs nope: expected ident at line 1 "
              "column 2\n");

    // The row that the listing skipped is an error when asked for by its key.
    auto x = get_model_profile(db.conn(), {"p1", "x"});
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().text(), "stored value is invalid: unknown job type teach");
}

// Pruning deletes a profile only if it has no nickname, no assigned jobs and no direct edits. A
// nickname alone saves the row.
TEST_F(TeamTest, ProfilesPruneOnlyWhenEmpty) {
    db.exec("INSERT INTO model_profiles (provider_id, model_id, nickname) VALUES ('p1', 'named', 'Ada')");
    db.exec("INSERT INTO model_profiles (provider_id, model_id) VALUES ('p1', 'empty')");
    ASSERT_TRUE(prune_model_profile(db.conn(), {"p1", "named"}));
    ASSERT_TRUE(prune_model_profile(db.conn(), {"p1", "empty"}));
    auto profiles = load_model_profiles(db.conn());
    ASSERT_TRUE(profiles);
    EXPECT_EQ(*profiles, (std::vector<ModelProfile>{{"p1", "named", "Ada", std::nullopt, false}}));
    EXPECT_EQ(
        Json(profiles->front()).dump(),
        R"({"provider_id":"p1","model_id":"named","nickname":"Ada","assigned_jobs":null,"direct_edits":false})");
    // A pruned profile reads as a success holding an empty optional, so absence is not an error.
    auto none = get_model_profile(db.conn(), {"p1", "empty"});
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(TeamTest, LeaderAndWorkersMakeTheTeam) {
    EXPECT_FALSE(*get_team_leader(db.conn()));
    db.exec(
        "INSERT INTO team_workers VALUES ('p2', 'w2', '2026-01-01T00:00:00.000Z'), "
        "('p1', 'w1', '2026-01-01T00:00:00.000Z'), ('p1', 'w0', '2025-01-01T00:00:00.000Z')");
    // Workers come by the time they were added, so w0 is first. w2 and w1 share a time, and w2
    // leads because it was inserted first, although p1 would sort before p2.
    const std::vector<ModelRef> workers{{"p1", "w0"}, {"p2", "w2"}, {"p1", "w1"}};
    EXPECT_EQ(*load_team_models(db.conn()), workers);

    db.exec("INSERT INTO team_leader VALUES (1, 'p1', 'w1')");
    // w1 is leader and worker at once, so it appears at the front and again in its place among the
    // workers.
    std::vector<ModelRef> team{{"p1", "w1"}};
    team.insert(team.end(), workers.begin(), workers.end());
    EXPECT_EQ(*load_team_models(db.conn()), team);  // the leader first, duplicates kept

    auto config = load_team_config(db.conn());
    ASSERT_TRUE(config);
    EXPECT_EQ(
        Json(*config).dump(),
        R"({"leader":{"provider_id":"p1","model_id":"w1"},"workers":[{"provider_id":"p1","model_id":"w0"},)"
        R"({"provider_id":"p2","model_id":"w2"},{"provider_id":"p1","model_id":"w1"}],"profiles":[]})");
    EXPECT_EQ(team_config_from_json(Json(*config)), *config);
    EXPECT_EQ(removed_server_name(), "a removed server");
}

// The comparison ignores case, also beyond ASCII: 'ÄRGER' blocks "ärger", which SQLite's built-in
// case folding would not match. It spans servers too, since that nickname belongs to a model on p1
// and the new model is on p2.
TEST_F(TeamTest, AModelIdMayNotEqualAnotherModelsNickname) {
    db.exec(
        "INSERT INTO model_profiles (provider_id, model_id, nickname) VALUES "
        "('p1', 'qwen', 'ÄRGER'), ('p2', 'dup', 'Dup'), ('p1', 'llama', 'Mistral')");
    struct Case {
        ModelRef model;
        const char* error;  // empty: allowed
    };
    // The message quotes the id as given and names the model that holds the nickname, because that
    // is the one to change.
    const Case cases[] = {
        {{"p2", "ärger"}, "ärger is qwen's nickname; change that nickname first"},
        {{"p1", "MISTRAL"}, "MISTRAL is llama's nickname; change that nickname first"},
        {{"p1", "DUP"}, ""},  // the profile of a model with that id, on another server, does not block it
        {{"p1", "gemma"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model.model_id);
        auto r = check_nickname_clash(db.conn(), c.model);
        if (*c.error == '\0') {
            EXPECT_TRUE(r) << r.error().text();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
    // This very model was refused in the table above; once it has a worker row, the check lets it
    // through.
    db.exec("INSERT INTO team_workers VALUES ('p1', 'MISTRAL', 't')");
    EXPECT_TRUE(check_nickname_clash(db.conn(), {"p1", "MISTRAL"}));  // already on the team
}

// Becoming leader takes a model out of the workers, and the leader it replaces is added at their
// end.
TEST_F(TeamTest, ANewLeaderLeavesTheWorkersAndTheOldOneGoesLast) {
    ASSERT_TRUE(add_team_worker(db.conn(), {"p1", "a"}));
    ASSERT_TRUE(add_team_worker(db.conn(), {"p2", "b"}));
    ASSERT_TRUE(add_team_worker(db.conn(), {"p1", "a"}));  // already there: keeps its place
    ASSERT_TRUE(store_team_leader(db.conn(), ModelRef{"p1", "lead"}));
    // The workers were a, b. Promoting a leaves b, and the former leader follows as the last one.
    ASSERT_TRUE(store_team_leader(db.conn(), ModelRef{"p1", "a"}));
    EXPECT_EQ(*get_team_leader(db.conn()), (ModelRef{"p1", "a"}));
    EXPECT_EQ(*load_team_workers(db.conn()), (std::vector<ModelRef>{{"p2", "b"}, {"p1", "lead"}}));
    // Handled as an ordinary change, this would add a to the workers as the former leader; the
    // count of 2 shows that it does not.
    ASSERT_TRUE(store_team_leader(db.conn(), ModelRef{"p1", "a"}));  // the same leader again: no change
    EXPECT_EQ(load_team_workers(db.conn())->size(), 2u);
    // Clearing the leader does not make it a worker: a is missing from the list checked below.
    ASSERT_TRUE(store_team_leader(db.conn(), std::nullopt));
    EXPECT_FALSE(*get_team_leader(db.conn()));
    ASSERT_TRUE(remove_team_worker(db.conn(), {"p2", "b"}));
    EXPECT_EQ(*load_team_workers(db.conn()), (std::vector<ModelRef>{{"p1", "lead"}}));

    // A leader that cannot be stored leaves the team as it was.
    db.exec("CREATE TRIGGER no_leader BEFORE INSERT ON team_leader BEGIN SELECT RAISE(ABORT, 'no'); END");
    // Promoting "lead" would take it out of the workers. As the insert is refused, that removal
    // must be undone and the worker is still listed.
    ASSERT_FALSE(store_team_leader(db.conn(), ModelRef{"p1", "lead"}));
    EXPECT_EQ(*load_team_workers(db.conn()), (std::vector<ModelRef>{{"p1", "lead"}}));
}

// Each setter writes its own column and leaves the others alone. The first one also creates the
// row, and clearing the last remaining value deletes it.
TEST_F(TeamTest, ProfileFieldsAreWrittenOneByOneAndAnEmptyProfileGoes) {
    const ModelRef model{"p1", "m"};
    ASSERT_TRUE(set_profile_nickname(db.conn(), model, "Ada"));
    // The jobs are passed as JSON text and stored as they are, not as a list of JobType.
    ASSERT_TRUE(set_profile_assigned_jobs(db.conn(), model, R"(["code_task"])"));
    ASSERT_TRUE(set_profile_direct_edits(db.conn(), model, true));
    EXPECT_EQ(db.one("SELECT nickname || ' ' || assigned_jobs || ' ' || direct_edits FROM model_profiles"),
              R"(Ada ["code_task"] 1)");
    ASSERT_TRUE(set_profile_nickname(db.conn(), model, std::nullopt));
    ASSERT_TRUE(set_profile_assigned_jobs(db.conn(), model, std::nullopt));
    // The row survives here only because direct edits are still on.
    EXPECT_EQ(db.one("SELECT count(*) FROM model_profiles"), "1");
    ASSERT_TRUE(set_profile_direct_edits(db.conn(), model, false));
    EXPECT_EQ(db.one("SELECT count(*) FROM model_profiles"), "0");
}

TEST_F(TeamTest, TrustResetsTouchOnlyTheirModel) {
    for (auto* model : {"m", "other"}) {
        // Overran halves the share from 100 to 50 and leaves the streak at 0; the two acceptances
        // then raise it to 2. Both models start the resets with the same values.
        for (auto o : {O::Overran, O::AcceptedFirstTry, O::AcceptedFirstTry})
            ASSERT_TRUE(record_trust_outcome(db.conn(), "p1", model, JobType::CodeTask, o));
    }
    // Clearing the streak leaves the share at 50; only the full reset below brings it back to 100.
    ASSERT_TRUE(reset_trust_streak(db.conn(), {"p1", "m"}, JobType::CodeTask));
    auto m = get_trust_record(db.conn(), {"p1", "m"}, JobType::CodeTask);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->streak, 0u);
    EXPECT_EQ((*m)->share, 50);
    ASSERT_TRUE(reset_trust_records(db.conn(), {"p1", "m"}));
    // The record still exists after the reset, with its starting share, rather than being deleted.
    EXPECT_EQ((*get_trust_record(db.conn(), {"p1", "m"}, JobType::CodeTask))->share, 100);
    // The other model on the same server keeps streak 2 and share 50, so the resets go by model
    // and not by server alone.
    const auto other = *get_trust_record(db.conn(), {"p1", "other"}, JobType::CodeTask);
    EXPECT_EQ(other->streak, 2u);
    EXPECT_EQ(other->share, 50);
    // Trust is kept per job type: nothing was recorded for this one, so there is no record.
    EXPECT_FALSE(*get_trust_record(db.conn(), {"p1", "m"}, JobType::WriteUnitTest));
}

}  // namespace
}  // namespace tavlen::storage
