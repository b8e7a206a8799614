/*
 * Checks when a team job gets its slot on a server, when it goes on waiting, when it moves to
 * another worker and with which failure it gives up. The tests set the two limits, store jobs and
 * run the wait either to its end with `finish` or in the background through a future. The time the
 * waits measure comes from a manual clock that the tests advance, while re-checks and the futures'
 * limits run in real time. The board, the run registry, the database and the rotation credits are
 * shared state, so what an earlier job still holds decides what the next one may do.
 */
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "app/team/job_collection.hpp"
#include "app/team/job_run.hpp"
#include "app/team/job_run_fixture.hpp"
#include "app/base/run_registry.hpp"
#include "storage/settings.hpp"
#include "storage/tasks.hpp"
#include "storage/team_jobs.hpp"
#include "storage/tool_actions.hpp"
#include "testing/write_refusal.hpp"

namespace tavlen::app {
namespace {

using namespace std::chrono_literals;
using agent::FailureCode;
using agent::JobFailure;
using SlotOutcome = std::expected<SlotTaken, JobFailure>;

// How a wait ends once its run's `stop` is cancelled. It is compared whole, so the text and the
// code both have to match.
const JobFailure kStopped{"stopped", FailureCode::Cancelled, false};

class JobSlot : public team_fixture::JobRunFixture {
  protected:
    // The display name "Lab" differs from the id "lab" on purpose of the checks: the board's
    // waiting state is expected to show the name, while runs and rows carry the id.
    JobSlot() {
        add_dead_provider("lab", "Lab");
        set_leader("lead", "boss");
        add_worker("lab", "w1");
    }

    // Starts from the default settings on each call, so one case's limits don't leak into the
    // next. A failed ASSERT in this helper leaves only the helper, not the test that called it.
    void limits(std::uint32_t team_max_jobs, std::uint32_t max_per_provider) {
        auto db = state_->db.lock();
        storage::AppSettings settings = storage::default_settings();
        settings.team_max_jobs = team_max_jobs;
        settings.queue.max_per_provider = max_per_provider;
        ASSERT_TRUE(storage::save_settings(db->connection, settings));
    }
    // Another chat's reply running on the provider.
    void chat_on(const std::string& key, const std::string& provider) {
        ASSERT_TRUE(register_run(*state_, key, {std::string("ws"), provider, std::nullopt, false, false}));
    }
    // The job still waits after `limit`.
    static bool waits(std::future<SlotOutcome>& f, std::chrono::milliseconds limit) {
        // Returns as soon as the result is there; the full limit is spent only when the job does
        // go on waiting.
        return f.wait_for(limit) != std::future_status::ready;
    }
    // The failure the wait ends with soon; a stand-in failure when it took a slot or goes on waiting.
    static JobFailure failure(std::future<SlotOutcome>& f) {
        if (waits(f, 3s)) return {"<still waiting>"};
        // `get` empties the future, so `failure` or `slot` can read a finished wait only once. A
        // test that needs another wait assigns a new future first.
        const SlotOutcome got = f.get();
        return got ? JobFailure{"<took a slot>"} : got.error();
    }
    // Whether the wait ends soon with a slot: whether it moved then.
    static std::optional<bool> slot(std::future<SlotOutcome>& f) {
        // An empty result equals neither true nor false, so a wait that hangs or fails can't pass
        // a comparison with either.
        if (waits(f, 3s)) return std::nullopt;
        const SlotOutcome got = f.get();
        if (!got) ADD_FAILURE() << got.error().message;
        return got ? std::optional(got->moved) : std::nullopt;
    }
    // The job ends and is forgotten, as a decision would leave it.
    void drop(const JobRun& run) {
        // The run's slot and the board's entry are kept in two registries, and both have to go
        // before the job stops standing in the way of later ones.
        release_run(*state_, job_run_key(run.task.id));
        agent::forget_job(*state_->job_registry.lock(), run.job_id);
    }
    // The wait writes a move into `run` (worker, label, rotation, task), so the run must stay in
    // place until the future has ended.
    std::future<SlotOutcome> wait(JobRun& run, const TeamJobs& jobs) {
        return start(jobs.wait_for_slot(run));
    }
    // Only for a job that is on the board, so not after `drop`.
    const agent::RunningJob& entry(const std::string& job_id) {
        const auto& jobs = state_->job_registry.lock()->jobs;
        return *std::ranges::find(jobs, job_id, &agent::RunningJob::job_id);
    }
    // Without a share the candidate has no trust record at all, as for a worker that never ran
    // this type of job. With one, such as 80, it has a record whose share was cut.
    static WorkerCandidate candidate(std::string provider, std::string model,
                                     std::optional<std::uint8_t> share) {
        WorkerCandidate c{std::move(provider), std::move(model), std::nullopt, std::nullopt, false, false};
        if (share) {
            // The ids are copied from `c`, as the parameters were moved from when `c` was built.
            c.trust.emplace();
            c.trust->provider_id = c.provider_id;
            c.trust->model_id = c.model_id;
            c.trust->share = *share;
        }
        return c;
    }

    // Declared ahead of the TeamJobs below, whose initialisers call `now()`. What `now()` returns
    // is itself called to read the time, so advancing the clock reaches waits that have already
    // begun.
    team_fixture::ManualClock clock_;
    // Quick re-checks: a wait that should go on has then been looked at many times.
    TeamJobs quick_{JobTimings{20ms, 600s, 300s, std::nullopt, clock_.now()}, &credits_};
    // Re-checks so rare that only runs_changed can start a job within a test.
    TeamJobs woken_only_{JobTimings{1h, 600s, 300s, std::nullopt, clock_.now()}, &credits_};
    // One balance for both TeamJobs, by rotation key; it starts empty, so a key's first change is
    // also its balance.
    RotationCredits credits_;
};

// The smaller limit decides how many jobs start, within bounds: a setting of 0 still lets one job
// start, and a team limit of 12 lets only 8. With 5 for the team and 2 for the server, 2 start.
TEST_F(JobSlot, TheTeamsLimitAndTheServersLimitCountAsTheSettingsSay) {
    struct Case {
        std::uint32_t team_max_jobs, max_per_provider;
        std::size_t starting;
    };
    for (const Case c : {Case{0, 50, 1}, Case{12, 50, 8}, Case{5, 0, 1}, Case{5, 2, 2}}) {
        SCOPED_TRACE(::testing::Message() << c.team_max_jobs << " " << c.max_per_provider);
        limits(c.team_max_jobs, c.max_per_provider);
        std::vector<JobRun> runs;
        // One job more than may start. The vector is filled before the first wait, because a wait
        // refers to its element and growing the vector would move it.
        for (std::size_t i = 0; i <= c.starting; ++i) runs.push_back(stored_job("lab", "w1"));
        for (std::size_t i = 0; i < c.starting; ++i) {
            const SlotOutcome got = finish(quick_.wait_for_slot(runs[i]));
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_FALSE(got->moved);
            EXPECT_EQ(entry(runs[i].job_id).state, agent::RunningJobState(agent::JobRunning{}));
        }
        std::future<SlotOutcome> last = wait(runs.back(), quick_);
        EXPECT_TRUE(waits(last, 200ms));
        EXPECT_EQ(entry(runs.back().job_id).state, agent::RunningJobState(agent::JobWaiting{"Lab"}));
        // Nothing else would end this wait: the jobs ahead of it are the team's own and hold their
        // slots until they are dropped below.
        runs.back().stop.cancel();
        EXPECT_EQ(failure(last), kStopped);
        // The registries outlive the loop's turn, so the next case would otherwise count these
        // jobs against its own limits.
        for (const JobRun& run : runs) {
            drop(run);
        }
    }
}

// Looks the slot up under the key made from the job's task id and checks what the registry holds
// there.
TEST_F(JobSlot, TheSlotIsTheJobsTaskRunOnTheWorkersServer) {
    limits(3, 5);
    JobRun run = stored_job("lab", "w1");
    ASSERT_TRUE(finish(quick_.wait_for_slot(run)));
    // The callback gets null when no run has the key. It copies the run out, so the checks below
    // don't touch the registry.
    const std::optional<ActiveRun> slot = with_run(
        *state_, job_run_key(run.task.id), [](ActiveRun* r) { return r ? std::optional(*r) : std::nullopt; });
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->provider_id, "lab");
    EXPECT_EQ(slot->task_id, run.task.id);
    EXPECT_EQ(slot->workspace_id, "ws");
    EXPECT_FALSE(slot->may_change_files);
    EXPECT_TRUE(slot->uncounted);

    // A second slot under the same key is refused.
    JobRun again = stored_job("lab", "w1");
    // The same task gives the same key. The limits of 3 and 5 leave room for a second job, so the
    // refusal comes from the key alone, and it ends the wait instead of prolonging it.
    again.task = run.task;
    std::future<SlotOutcome> refused = wait(again, quick_);
    EXPECT_EQ(failure(refused),
              (JobFailure{"could not take a slot on the worker's server", FailureCode::Failed, false}));
}

// Uses the one-hour re-checks after the first look: a job that starts within the three seconds of
// `slot` was woken, not found by chance.
TEST_F(JobSlot, OnlyOtherWorkOnTheServerKeepsAJobWaitingAndItsEndWakesTheJob) {
    limits(3, 1);
    // The leader's own reply on the worker's server does not count against its job.
    chat_on(chat_, "lab");
    JobRun first = stored_job("lab", "w1");
    ASSERT_TRUE(finish(woken_only_.wait_for_slot(first)));
    drop(first);

    chat_on("other", "lab");
    JobRun second = stored_job("lab", "w1");
    std::future<SlotOutcome> waiting = wait(second, woken_only_);
    EXPECT_TRUE(waits(waiting, 200ms));
    // Ends the other chat's run, which frees the only slot and wakes the job; it stays with its
    // own worker, hence false.
    release_run(*state_, "other");
    EXPECT_EQ(slot(waiting), false);

    // A chat that waits for its own jobs leaves its server to them.
    chat_on("third", "lab");
    // The second job holds a slot too, and with a limit of 1 it would block the third job just as
    // the chat does.
    drop(second);
    JobRun third = stored_job("lab", "w1");
    waiting = wait(third, woken_only_);
    EXPECT_TRUE(waits(waiting, 200ms));
    // The chat's run stays registered; the mark alone takes it out of the count and wakes the job.
    const RunWaitingMark mark = mark_run_waiting(*state_, "third");
    EXPECT_EQ(slot(waiting), false);
}

// Compares two reasons for waiting under the same limits of 1 and 1: the team's own job ahead,
// where time doesn't count, and another chat's run, where the 600s of the timings do.
TEST_F(JobSlot, OnlyWaitingBehindOtherWorkRunsOutOfTime) {
    limits(1, 1);
    // Behind the team's own running job: never given up.
    JobRun running = stored_job("lab", "w1");
    ASSERT_TRUE(finish(quick_.wait_for_slot(running)));
    JobRun own = stored_job("lab", "w1");
    std::future<SlotOutcome> own_wait = wait(own, quick_);
    EXPECT_TRUE(waits(own_wait, 100ms));
    // Six times the 600s limit, and the job must still be waiting.
    clock_.advance(3600s);
    EXPECT_TRUE(waits(own_wait, 200ms));
    own.stop.cancel();
    EXPECT_EQ(failure(own_wait), kStopped);
    // Must go before the second half, or the team's own job would stand in the way there as well.
    drop(running);

    // Behind another chat: ten minutes.
    chat_on("other", "lab");
    JobRun behind = stored_job("lab", "w1");
    std::future<SlotOutcome> busy_wait = wait(behind, quick_);
    // Gives the wait real time to begin and note its start before the clock moves; otherwise the
    // advance might fall before the start and not be counted.
    EXPECT_TRUE(waits(busy_wait, 100ms));
    clock_.advance(599s);
    EXPECT_TRUE(waits(busy_wait, 100ms));
    // 599s + 1s is exactly 600s, and that already ends the wait.
    clock_.advance(1s);
    EXPECT_EQ(
        failure(busy_wait),
        (JobFailure{
            "the worker's server was busy with other work (not this team's jobs) for 10 minutes, so the job "
            "never started; the job itself was fine",
            FailureCode::ServerBusy, false}));
}

TEST_F(JobSlot, AJobTakenOffTheBoardStopsWaitingAtTheNextLook) {
    limits(3, 1);
    chat_on("other", "lab");
    JobRun run = stored_job("lab", "w1");
    // Re-checks slow enough that the job can be forgotten between two looks, yet well within the
    // three seconds that `failure` allows.
    const TeamJobs jobs{JobTimings{200ms, 600s, 300s, std::nullopt, clock_.now()}, &credits_};
    std::future<SlotOutcome> waiting = wait(run, jobs);
    EXPECT_TRUE(waits(waiting, 100ms));
    // Forgotten without a wake: only the re-check finds it.
    state_->job_registry.with([&](agent::JobRegistry& registry) { agent::forget_job(registry, run.job_id); });
    EXPECT_EQ(failure(waiting), (JobFailure{"the job was dropped", FailureCode::Cancelled, false}));
}

// Three jobs in turn, each finding less room than the one before: the first moves by choice, the
// second only once its worker has left the team, the third ends when nobody is left.
TEST_F(JobSlot, ABusyJobMovesOnlyToSoundIdleWorkersUnlessItsWorkerLeftTheTeam) {
    limits(8, 1);
    add_dead_provider("p1", "P1");
    add_dead_provider("p2", "P2");
    add_worker("p1", "c1");
    add_worker("p2", "c2");
    chat_on("other", "lab");
    const std::string w1_key = rotation_key("lab", "w1", storage::JobType::SummarizeFile);
    const std::string c1_key = rotation_key("p1", "c1", storage::JobType::SummarizeFile);

    // c1's share was cut, c2 never ran this job type: the busy job goes to c2.
    JobRun first = stored_job("lab", "w1");
    first.candidates = {candidate("p1", "c1", 80), candidate("p2", "c2", std::nullopt)};
    // Stands for the turn that picking w1 was booked with. The move takes it back: the balance
    // goes from 0 to -0.5 and the run's list is emptied, as c2 books no change of its own.
    first.rotation = {{w1_key, 0.5}};
    const SlotOutcome moved = finish(quick_.wait_for_slot(first));
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_TRUE(moved->moved);
    EXPECT_EQ(first.worker.model_id, "c2");
    EXPECT_EQ(first.label, "c2 on P2");
    EXPECT_TRUE(first.rotation.empty());
    EXPECT_EQ(credits_.lock()->at(w1_key), -0.5);
    // The board, the run registry, the stored rows and the events must all name the new worker, so
    // each is checked apart.
    EXPECT_EQ(entry(first.job_id).provider_id, "p2");
    EXPECT_EQ(entry(first.job_id).model_id, "c2");
    EXPECT_EQ(with_run(*state_, job_run_key(first.task.id), [](ActiveRun* r) { return r->provider_id; }),
              "p2");
    {
        // The block lets go of the database before the next job is stored, which needs it again.
        auto db = state_->db.lock();
        const storage::TeamJob row = *storage::require_team_job(db->connection, first.job_id);
        EXPECT_EQ(std::pair(row.provider_id, row.model_id), std::pair(std::string("p2"), std::string("c2")));
        const storage::Task task = *storage::require_task(db->connection, first.task.id);
        EXPECT_EQ(std::pair(task.provider_id, task.model_id),
                  std::pair(std::optional<std::string>("p2"), std::string("c2")));
        // The run's own copy of the task is brought up to date too, not just the stored one.
        EXPECT_EQ(first.task, task);
        const auto action = **storage::get_tool_action(db->connection, first.job_id);
        EXPECT_EQ(action.provenance,
                  (storage::Provenance{first.job_id, storage::JobType::SummarizeFile, "p2", "c2"}));
    }
    ASSERT_EQ(events_of("task_updated").size(), 1u);
    EXPECT_EQ(events_of("task_updated")[0]["task"]["model_id"], "c2");
    ASSERT_EQ(events_of("tool_action_updated").size(), 1u);
    EXPECT_EQ(events_of("tool_action_updated")[0]["action"]["id"], first.job_id);

    // c2 has a job now and c1's share is cut: the next busy job waits, until its worker leaves the team.
    JobRun second = stored_job("lab", "w1");
    // The first job still holds the one slot p2 has, so only c1 is idle, and its cut share rules
    // it out while w1 is on the team.
    second.candidates = {candidate("p1", "c1", 80), candidate("p2", "c2", std::nullopt)};
    std::future<SlotOutcome> waiting = wait(second, quick_);
    EXPECT_TRUE(waits(waiting, 200ms));
    // With w1 gone, waiting for it makes no sense, and the cut share no longer keeps the job from
    // c1.
    sql("DELETE FROM team_workers WHERE model_id = 'w1'");
    ASSERT_EQ(slot(waiting), true);
    EXPECT_EQ(second.worker.model_id, "c1");
    // Its cut share pays one turn, which an undo gives back.
    EXPECT_EQ(second.rotation, (std::vector<RotationChange>{{c1_key, -1.0}}));
    EXPECT_EQ(credits_.lock()->at(c1_key), -1.0);

    // Nobody it could go to is left on the team.
    JobRun third = stored_job("lab", "w1");
    // The first two jobs occupy p2 and p1, so this one waits although its own worker is gone: c1
    // and c2 are busy but still on the team.
    third.candidates = {candidate("p1", "c1", 80), candidate("p2", "c2", std::nullopt)};
    waiting = wait(third, quick_);
    EXPECT_TRUE(waits(waiting, 200ms));
    sql("DELETE FROM team_workers");
    EXPECT_EQ(
        failure(waiting),
        (JobFailure{
            "the team changed while the job waited, and no worker it could go to is left; delegate it again",
            FailureCode::NoEligibleWorker, false}));
}

// The job's row and its task name the worker together: a move that cannot be stored whole leaves both
// as they were, says so on standard error, and the job still goes to its new worker.
TEST_F(JobSlot, AMoveThatCannotBeStoredChangesNeitherTheJobsRowNorItsTask) {
    limits(8, 1);
    add_dead_provider("p2", "P2");
    add_worker("p2", "c2");
    chat_on("other", "lab");
    JobRun job = stored_job("lab", "w1");
    job.candidates = {candidate("p2", "c2", std::nullopt)};
    // Makes the database refuse the task's half of the move, so the half for the job's row has to
    // be undone with it.
    sql(tavlen::testing::refusing_trigger("UPDATE OF model_id ON tasks"));
    ::testing::internal::CaptureStderr();
    const SlotOutcome moved = finish(quick_.wait_for_slot(job));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_TRUE(moved->moved);
    EXPECT_EQ(job.worker.model_id, "c2");
    EXPECT_TRUE(tavlen::testing::one_refusal_line(err, "could not record the new worker of team job " + job.job_id));
    auto db = state_->db.lock();
    // The run now names c2 while both rows still name w1 on lab.
    const storage::TeamJob row = *storage::require_team_job(db->connection, job.job_id);
    const storage::Task task = *storage::require_task(db->connection, job.task.id);
    EXPECT_EQ(std::pair(row.provider_id, row.model_id), std::pair(std::string("lab"), std::string("w1")));
    EXPECT_EQ(std::pair(task.provider_id, task.model_id),
              std::pair(std::optional<std::string>("lab"), std::string("w1")));
}

// Covers a candidate that is idle and has no cut share, so the silent mark is the one thing that
// holds the move back.
TEST_F(JobSlot, AServerMarkedSilentIsNoTargetForAJobThatIsMerelyBusy) {
    limits(8, 1);
    add_dead_provider("p1", "P1");
    add_worker("p1", "c1");
    chat_on("other", "lab");
    // The mark is 100s old against a window of 300s. The 200s added below bring it to exactly
    // 300s, which no longer counts as recent and is still short of the 600s at which the wait
    // would give up.
    state_->job_registry.lock()->silent_marks["p1"] = clock_.now()() - 100s;
    JobRun run = stored_job("lab", "w1");
    run.candidates = {candidate("p1", "c1", std::nullopt)};
    std::future<SlotOutcome> waiting = wait(run, quick_);
    EXPECT_TRUE(waits(waiting, 200ms));
    // The mark has aged out.
    clock_.advance(200s);
    EXPECT_EQ(slot(waiting), true);
}

}  // namespace
}  // namespace tavlen::app
