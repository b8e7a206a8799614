/*
 * Runs the claims and registry functions on local objects, with no lock and no runner; stop marks
 * are put in by hand. The tests start with a bare claims map, then follow one job from
 * registration through collection to forget_job, and go on to stopping, state changes, selective
 * collection and the busy questions. Jobs built by entry share one workspace and one worker, so a
 * test shows only the id, chat, state or direct flag it depends on.
 */
#include "agent/job_registry.hpp"

#include <gtest/gtest.h>

namespace tavlen::agent {
namespace {

using Paths = std::vector<std::string>;

// register_job keeps the state it is given, so passing JobDone or JobFailed puts a finished job on
// the board without a call to set_job_state.
RunningJob entry(std::string id, std::string chat, RunningJobState state = JobWaiting{"local"}) {
    RunningJob job;
    job.state = std::move(state);
    job.job_id = std::move(id);
    job.session_id = std::move(chat);
    job.workspace_id = "W";
    job.provider_id = "p";
    job.model_id = "m";
    return job;
}

// Gives the ids in board order, so comparing them checks the order as well as which jobs are left.
Paths ids(const JobRegistry& registry) {
    Paths out;
    for (const auto& job : registry.jobs) out.push_back(job.job_id);
    return out;
}

TEST(FileClaims, ClaimsAllOrNoneByNormalisedPath) {
    FileClaims claims;
    // Claiming nothing succeeds and leaves no key behind.
    EXPECT_EQ(claim_files(claims, "a", Paths{}), std::nullopt);
    EXPECT_TRUE(claims.empty());

    // Both spellings normalise to "src/a.js", so two paths give one claim.
    EXPECT_EQ(claim_files(claims, "a", Paths{"src/a.js", "./src//a.js"}), std::nullopt);
    EXPECT_EQ(claims, (FileClaims{{"src/a.js", "a"}}));
    // The same job claiming again (a rework) is no conflict.
    EXPECT_EQ(claim_files(claims, "a", Paths{" src\\a.js "}), std::nullopt);

    // Another job: the conflict names the path as given, and the free path before it stays unclaimed.
    EXPECT_EQ(claim_files(claims, "b", Paths{"lib/b.js", "./src//a.js"}), (FilesBusy{"./src//a.js", "a"}));
    EXPECT_EQ(claim_holder(claims, "lib/b.js"), std::nullopt);
    // The lookup normalises too, so a third spelling finds the same claim.
    EXPECT_EQ(claim_holder(claims, "./src/a.js"), "a");

    // Releasing for a job that owns nothing leaves the claims of others alone.
    release_claims(claims, "nobody");
    EXPECT_EQ(claims.size(), 1u);
    release_claims(claims, "a");
    EXPECT_TRUE(claims.empty());
}

TEST(JobRegistry, ClaimsAndHoldStatesFollowTheJobFromRegistrationToCollection) {
    JobRegistry registry;
    ASSERT_TRUE(
        std::holds_alternative<Registered>(register_job(registry, entry("J1", "S"), Paths{"src/x.c"})));

    // The free path comes first on purpose: had paths been claimed one by one, "lib/y.c" would be
    // left behind when "./src//x.c" meets J1's claim. The state is OtherChat because T asks about
    // a job of S.
    const auto second = register_job(registry, entry("J2", "T"), Paths{"lib/y.c", "./src//x.c"});
    EXPECT_EQ(std::get<FilesBusy>(second), (FilesBusy{"./src//x.c", "J1", HoldState::OtherChat}));
    EXPECT_EQ(ids(registry), Paths{"J1"});
    EXPECT_EQ(claim_holder(workspace_claims(registry, "W"), "lib/y.c"), std::nullopt);
    // J1 is in fact still waiting. Running here means that the asking chat's own job has an entry
    // on the board.
    EXPECT_EQ(job_hold_state(registry, "J1", "S"), HoldState::Running);

    // Registering J1 again changes nothing, not even with other paths.
    EXPECT_TRUE(
        std::holds_alternative<AlreadyRegistered>(register_job(registry, entry("J1", "S"), Paths{"z.c"})));
    EXPECT_EQ(ids(registry), Paths{"J1"});
    // Still only "src/x.c", so the refused second registration did not claim "z.c".
    EXPECT_EQ(workspace_claims(registry, "W").size(), 1u);

    // Done and collected: the entry goes, the claim stays with its owner for the leader's decision.
    set_job_state(registry, "J1", JobDone{"one line", "for the leader"});
    EXPECT_EQ(take_finished_results(registry, "S", std::nullopt),
              (std::vector<FinishedResult>{{"J1", std::string("for the leader"), "one line"}}));
    EXPECT_TRUE(registry.jobs.empty());
    EXPECT_EQ(claim_holder(workspace_claims(registry, "W"), "src/x.c"), "J1");
    // With the entry gone, the answer now comes from claim_owners, which still ties J1 to S. That
    // is why S sees a ready result and T sees another chat's job.
    EXPECT_EQ(job_hold_state(registry, "J1", "S"), HoldState::ResultReady);
    EXPECT_EQ(job_hold_state(registry, "J1", "T"), HoldState::OtherChat);
    // No trace of this id exists, which gives the last fallback of job_hold_state.
    EXPECT_EQ(job_hold_state(registry, "gone", "S"), HoldState::ResultReady);

    forget_job(registry, "J1");
    // The workspace's map remains and only its claims are gone.
    EXPECT_TRUE(workspace_claims(registry, "W").empty());
    EXPECT_TRUE(registry.claim_owners.empty());
}

TEST(JobRegistry, OnlyJobsOwningFilesGetAClaimOwner) {
    JobRegistry registry;
    // The reader claims no files, so it must be absent from claim_owners below.
    register_job(registry, entry("reader", "S"), Paths{});
    register_job(registry, entry("writer", "S"), Paths{"a.c"});
    EXPECT_EQ(registry.claim_owners, (std::unordered_map<std::string, std::string>{{"writer", "S"}}));
    // The workspace's map exists from its first registration on, even with nothing claimed.
    EXPECT_TRUE(registry.claims.contains("W"));
}

TEST(JobRegistry, StoppingJobsHoldTheirFilesUntilTheirRunnerEnds) {
    JobRegistry registry;
    register_job(registry, entry("J1", "S", JobRunning{}), Paths{"a.c"});
    // Stands in for a stop request; register_job and set_job_state never add this mark.
    registry.stopping.insert("J1");
    EXPECT_EQ(job_hold_state(registry, "J1", "S"), HoldState::Stopping);
    EXPECT_FALSE(job_is_running(registry, "J1"));
    // std::as_const selects the const overload, which a non-const registry would not reach by
    // itself.
    EXPECT_TRUE(open_jobs_of_session(std::as_const(registry), "S").empty());

    set_job_state(registry, "J1", JobRunning{});  // not an end: stays stopping
    EXPECT_TRUE(registry.stopping.contains("J1"));

    // The finished state removes both the entry and the mark. The result is discarded with them,
    // so the collection below finds nothing.
    set_job_state(registry, "J1", JobDone{"s", "t"});
    EXPECT_TRUE(registry.jobs.empty());
    EXPECT_FALSE(registry.stopping.contains("J1"));
    EXPECT_TRUE(take_finished_results(registry, "S", std::nullopt).empty());
}

TEST(JobRegistry, StateChangesStampTheEntryAndMissingJobsAreIgnored) {
    JobRegistry registry;
    register_job(registry, entry("J1", "S"), Paths{});
    set_job_state(registry, "J1", JobRunning{});
    // Refers into registry.jobs, so nothing may add or remove an entry before its last use below.
    // The calls in between only change J1 in place.
    const RunningJob& job = registry.jobs.front();
    EXPECT_EQ(job.state, RunningJobState(JobRunning{}));
    // entry leaves since unset, so the 24 characters can only come from the stamp in
    // set_job_state.
    EXPECT_EQ(job.since.size(), 24u);  // 2026-05-04T09:30:12.345Z
    EXPECT_TRUE(job_is_running(registry, "J1"));

    set_job_worker(registry, "J1", "q", "other");
    EXPECT_EQ(job.provider_id + "/" + job.model_id, "q/other");

    // Reports for an unknown id are dropped without creating an entry, as the unchanged list of
    // ids shows.
    set_job_state(registry, "nobody", JobDone{});
    set_job_worker(registry, "nobody", "x", "y");
    forget_job(registry, "nobody");
    EXPECT_EQ(ids(registry), Paths{"J1"});
    EXPECT_FALSE(job_is_running(registry, "nobody"));
}

TEST(JobRegistry, TakingFinishedResultsLeavesEveryOtherEntryInOrder) {
    JobRegistry registry;
    const JobFailure failure{"worker gave up", FailureCode::WorkerDeclined, false};
    register_job(registry, entry("J1", "S", JobDone{"a", "first"}), Paths{});
    register_job(registry, entry("J2", "S", JobRunning{}), Paths{});
    register_job(registry, entry("J3", "S", JobFailed{failure}), Paths{});
    register_job(registry, entry("J4", "T", JobDone{"b", "other chat"}), Paths{});
    register_job(registry, entry("J5", "S", JobDone{"c", "fifth"}), Paths{});

    const Paths only_j3{"J3"};
    // J1 and J5 are finished jobs of the same chat but are not on the list, so they stay. A
    // failure comes back as the outcome, with no summary.
    EXPECT_EQ(take_finished_results(registry, "S", only_j3), (std::vector<FinishedResult>{{"J3", failure}}));
    EXPECT_EQ(ids(registry), (Paths{"J1", "J2", "J4", "J5"}));

    // Leaves one job to take out of four: J2 is still running, J4 belongs to chat T and J5 is now
    // being stopped, so only J1 qualifies.
    registry.stopping.insert("J5");
    EXPECT_EQ(take_finished_results(registry, "S", std::nullopt),
              (std::vector<FinishedResult>{{"J1", std::string("first"), "a"}}));
    EXPECT_EQ(ids(registry), (Paths{"J2", "J4", "J5"}));
}

TEST(JobRegistry, BusyDirectJobsAndWorkers) {
    JobRegistry registry;
    RunningJob queued = entry("reader", "S", JobWaiting{"local"});
    RunningJob finished = entry("old", "S", JobDone{});
    // A direct job that has already finished, to show that the flag alone does not block the
    // workspace.
    finished.direct = true;
    RunningJob direct = entry("J2", "S", JobWaiting{"local"});
    direct.direct = true;
    register_job(registry, queued, Paths{});
    register_job(registry, finished, Paths{});
    // Neither entry counts: the reader is unfinished but not direct, and the old job is direct but
    // finished.
    EXPECT_EQ(worker_busy_note(registry, "W"), std::nullopt);
    register_job(registry, direct, Paths{});
    // J2 is only waiting for a slot, and that is enough to keep the workspace busy.
    EXPECT_EQ(worker_busy_note(registry, "W"),
              "a worker is changing files in this workspace (job J2); wait for it to finish");
    EXPECT_EQ(worker_busy_note(registry, "V"), std::nullopt);

    EXPECT_TRUE(worker_is_busy(registry, "p", "m"));
    // The reader and J2 share worker p/m, so both must finish before it counts as free.
    set_job_state(registry, "reader", JobDone{});
    set_job_state(registry, "J2", JobFailed{});
    EXPECT_FALSE(worker_is_busy(registry, "p", "m"));
    // The finished entries are still on the board, and has_job_on_provider does not look at their
    // state.
    EXPECT_TRUE(has_job_on_provider(registry, "p"));
}

}  // namespace
}  // namespace tavlen::agent
