// How a job's run ends, stage by stage, against a scripted worker server: what its row, task, trust
// record, file claims and registry entry keep.

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/run_registry.hpp"
#include "app/chat/scripted_chat_fixture.hpp"
#include "app/team/job_run_fixture.hpp"
#include "app/team/job_runner.hpp"
#include "app/team/team_state.hpp"
#include "storage/query.hpp"

namespace tavlen::app {
namespace {

using nlohmann::json;
using tavlen::testing::ScriptedAnswer;

// Runs whole team jobs through run_team_job and checks the traces each ending leaves in the
// database, the job registry and the run slots. Where the worker is to answer, a test queues that
// answer before it starts the job. run_to_end suits endings that need no outside help, while
// start_run hands back a future so that a test can step in midway. Results are read back through
// text_of, state_of and holds_claim, which look at stored state, because the run itself returns
// nothing.
class JobRunnerRun : public team_fixture::JobRunFixture {
  protected:
    JobRunnerRun() {
        add_provider("lab", worker_server_);
        set_leader("lead", "boss");
        add_worker("lab", "w1");
    }
    // Takes the job by value, so a caller that passes a named JobRun can still read its job and
    // task ids after the run has ended.
    std::future<void> start_run(JobRun run) { return start(run_team_job(std::move(run))); }
    void run_to_end(JobRun run) { finish(run_team_job(std::move(run))); }
    // Waits until the worker's server has been asked for a chat answer after its first `before` requests.
    void wait_for_worker_request(std::size_t before) {
        // Requests are counted from 1 but stored from 0, so request n sits at n - 1. Requests to
        // other targets are skipped: with before = 2 and a third request for something else, the
        // loop goes on to wait for a fourth.
        for (std::size_t n = before + 1;; ++n) {
            ASSERT_TRUE(worker_server_.wait_for_requests(n));
            if (worker_server_.requests()[n - 1].target.find("chat/completions") != std::string::npos) return;
        }
    }
    void answer(const std::string& text) {
        worker_server_.enqueue(scripted_chat::kOpenAiChat, scripted_chat::plain_answer(text));
    }
    std::string text_of(const std::string& sql, const std::string& id) {
        auto db = state_->db.lock();
        auto read = storage::query_optional<std::string>(
            db->connection, sql, [](const storage::Row& r) { return r.text(0); }, id);
        // A failed query and a missing row both read as "(none)", so a mistake in the SQL looks
        // like an absent record. Tests that expect a row still fail on it.
        return read && *read ? **read : std::string("(none)");
    }
    // The job claims a.py, as a job that may change it would.
    JobRun claiming_job() {
        JobRun run = stored_job("lab", "w1");
        agent::workspace_claims(*state_->job_registry.lock(), "ws")["a.py"] = run.job_id;
        return run;
    }
    bool holds_claim(const std::string& job) {
        auto jobs = state_->job_registry.lock();
        return agent::claim_holder(agent::workspace_claims(*jobs, "ws"), "a.py") == job;
    }
    // Returns a copy, so the registry lock is released before the test looks at the state. Callers
    // keep that copy in a local, because std::get_if hands out a pointer into it.
    agent::RunningJobState state_of(const std::string& job) {
        auto jobs = state_->job_registry.lock();
        auto entry = std::ranges::find(jobs->jobs, job, &agent::RunningJob::job_id);
        EXPECT_NE(entry, jobs->jobs.end());
        // EXPECT_NE does not stop the function, so a missing entry must not be dereferenced here.
        // JobRunning stands in for it, which also fails a caller that expects an ended job.
        return entry == jobs->jobs.end() ? agent::RunningJobState(agent::JobRunning{}) : entry->state;
    }

    tavlen::testing::ScriptedServer worker_server_;
};

TEST_F(JobRunnerRun, ACheckedResultAndAnInvalidAnswer) {
    answer(R"({"summary":"It parses.","symbols":["parse"]})");
    JobRun done = claiming_job();
    run_to_end(done);
    // The booleans are joined as text, so one comparison covers the whole row: done, overran 0,
    // and 1 for a recorded latency.
    EXPECT_EQ(
        text_of(
            "SELECT status || ' ' || overran || ' ' || (latency_ms IS NOT NULL) FROM team_jobs WHERE id = ?1",
            done.job_id),
        "done 0 1");
    EXPECT_EQ(text_of("SELECT status || ' ' || COALESCE(error, '-') FROM tasks WHERE id = ?1", done.task.id),
              "completed -");
    EXPECT_EQ(
        text_of("SELECT runs || ' ' || timed_runs || ' ' || share FROM trust_records WHERE model_id = ?1",
                "w1"),
        "1 1 100");
    EXPECT_TRUE(holds_claim(done.job_id));  // kept for the leader's decision
    const agent::RunningJobState done_state = state_of(done.job_id);
    const auto* published = std::get_if<agent::JobDone>(&done_state);
    ASSERT_NE(published, nullptr);
    EXPECT_TRUE(published->summary.starts_with("w1 on lab · ")) << published->summary;
    EXPECT_NE(published->leader_text.find("Result: {\"summary\":\"It parses.\",\"symbols\":[\"parse\"]}"),
              std::string::npos);

    // This answer has an unexpected "extra" and lacks "symbols", so it is valid JSON that fails
    // the check of the result.
    answer(R"({"summary":"It parses.","extra":1})");
    JobRun invalid = claiming_job();
    run_to_end(invalid);
    EXPECT_EQ(text_of("SELECT status || ' ' || overran FROM team_jobs WHERE id = ?1", invalid.job_id),
              "invalid 0");
    EXPECT_EQ(text_of("SELECT status FROM tasks WHERE id = ?1", invalid.task.id), "failed");
    // The counters carry on from the first job: two runs, one of them invalid, both timed. The
    // invalid result cuts the share from 100 to 50.
    EXPECT_EQ(
        text_of("SELECT runs || ' ' || invalid || ' ' || timed_runs || ' ' || share FROM trust_records WHERE "
                "model_id = ?1",
                "w1"),
        "2 1 2 50");
    // Unlike the checked result, a failed one leaves the leader nothing to decide, so a.py must be
    // free for other jobs.
    EXPECT_FALSE(holds_claim(invalid.job_id));
    const agent::RunningJobState invalid_state = state_of(invalid.job_id);
    const auto* failed = std::get_if<agent::JobFailed>(&invalid_state);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->code, agent::FailureCode::InvalidResult);
    EXPECT_TRUE(failed->message.starts_with("w1 on lab answered, but ")) << failed->message;
}

TEST_F(JobRunnerRun, AJobThatNeverGetsASlotGivesItsTurnBack) {
    // TeamJobs gets the address of this map, so the test can read the returned turn from the same
    // object.
    RotationCredits credits;
    credits.lock()->emplace("k", 0.5);
    team_state(*state_).jobs = std::make_shared<TeamJobs>(
        JobTimings{.recheck = std::chrono::milliseconds(5), .busy_give_up = std::chrono::milliseconds(30)},
        &credits);
    // Another run fills the one place on "lab". It is not a team job, so the waiting time counts
    // towards busy_give_up and the job gives up after about 30 ms.
    ASSERT_TRUE(register_run(*state_, "someone-else", RunClaim{std::string("ws"), "lab"}));
    JobRun run = claiming_job();
    run.rotation = {RotationChange{"k", 0.25}};
    run_to_end(run);
    // The row says cancelled because the worker never began, while the task below says failed
    // because its work was not done. With no request sent there is no latency either.
    EXPECT_EQ(
        text_of("SELECT status || ' ' || (latency_ms IS NULL) FROM team_jobs WHERE id = ?1", run.job_id),
        "cancelled 1");
    EXPECT_TRUE(text_of("SELECT status || ' ' || error FROM tasks WHERE id = ?1", run.task.id)
                    .starts_with("failed the worker's server was busy with other work"));
    EXPECT_EQ(
        text_of("SELECT note FROM task_events WHERE task_id = ?1 ORDER BY rowid DESC LIMIT 1", run.task.id),
        "it never reached a worker");
    // Being kept out by other work says nothing about the worker, so not even a run is counted.
    // The cast is there because text_of reads text.
    EXPECT_EQ(text_of("SELECT CAST(COUNT(*) AS TEXT) FROM trust_records WHERE model_id = ?1", "w1"), "0");
    // Giving the turn back takes the recorded change off the credit: 0.5 - 0.25 = 0.25.
    EXPECT_DOUBLE_EQ(credits.lock()->at("k"), 0.25);
    EXPECT_FALSE(holds_claim(run.job_id));
}

// The endings after the slot that the answer alone does not decide: a decline, the time limit with and
// without streamed text, and the task board stopping the job's run slot.
TEST_F(JobRunnerRun, EndingsAfterTheSlotRecordTheirRows) {
    RotationCredits credits;
    // Replaces the team's jobs object, so it must run before the case's job starts. The override
    // shortens only the wait: the overrun message still names 10 minutes, although that case ends
    // after one second.
    const auto use_limit = [&](std::optional<std::chrono::steady_clock::duration> set) {
        JobTimings timings;
        timings.job_time_limit = set;
        team_state(*state_).jobs = std::make_shared<TeamJobs>(std::move(timings), &credits);
    };
    // Some text, then nothing more until the client goes.
    ScriptedAnswer started =
        tavlen::testing::openai_stream_answer({scripted_chat::chunk({{"content", R"({"summary":)"}})}, false);
    started.body.push_back(tavlen::testing::BodyAction::stall());
    // A server still reading the prompt: progress reports only, then nothing more.
    const auto progress = [](int processed) {
        json report = {{"choices", json::array()}};
        report["prompt_progress"] = {{"total", 4000}, {"processed", processed}, {"cache", 0}};
        return report;
    };
    // Progress reports are not answer text, so this case must end just like a server that sends
    // nothing at all.
    ScriptedAnswer reading = tavlen::testing::openai_stream_answer({progress(1000), progress(2000)}, false);
    reading.body.push_back(tavlen::testing::BodyAction::stall());
    const std::string silent_text =
        "failed w1 on lab's server sent no reply in time, so it is most likely busy with another client or "
        "slow to read the prompt. This is not held against the worker. Delegating the job again tries "
        "another worker first.";

    struct Case {
        const char* name;
        ScriptedAnswer answer;
        std::optional<std::chrono::milliseconds> limit;
        bool stop_slot;
        std::string row;    // status, overran, latency recorded
        std::string task;   // status and error
        std::string note;   // the task's last event
        std::string trust;  // runs, declined, invalid, timed_runs, share
        bool silent_mark;
    };
    // Only the overrun costs share, from 100 to 50. A decline and a silent server count as runs
    // but not as timed ones, and the silent server is marked instead of the worker being blamed.
    // The stopped job leaves no trust record.
    const Case cases[] = {
        {"declined", scripted_chat::plain_answer(R"({"declined":true,"reason":"not mine"})"), std::nullopt,
         false, "declined 0 1", "failed w1 on lab declined: not mine", "the worker declined", "1 1 0 0 100",
         false},
        {"overran", started, std::chrono::milliseconds(1000), false, "failed 1 1",
         "failed w1 on lab did not finish within the worker job time limit (10 minutes); the user can raise "
         "it in Settings → Agent",
         "went past a job limit", "1 0 0 1 50", false},
        {"silent", ScriptedAnswer::never_answer(), std::chrono::milliseconds(50), false, "failed 0 1",
         silent_text, "failed", "1 0 0 0 100", true},
        {"only prompt progress", reading, std::chrono::milliseconds(1000), false, "failed 0 1", silent_text,
         "failed", "1 0 0 0 100", true},
        {"slot stopped", ScriptedAnswer::never_answer(), std::nullopt, true, "cancelled 0 0",
         "cancelled stopped", "stopped", "(none)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Trust counters and silent marks outlive a job, so without this reset each case would be
        // judged on the sum of those before it.
        sql("DELETE FROM trust_records");
        state_->job_registry.lock()->silent_marks.clear();
        use_limit(c.limit);
        // Taken before the job starts, so that requests from earlier cases cannot be mistaken for
        // this job's own.
        const std::size_t asked = worker_server_.requests().size();
        worker_server_.enqueue(scripted_chat::kOpenAiChat, c.answer);
        JobRun run = claiming_job();
        const core::CancelToken job_stop = run.stop;
        const std::string key = job_run_key(run.task.id);
        auto ended = start_run(run);
        if (c.stop_slot) {
            // Once the chat request is out, the job has its slot and is past the slot wait.
            // Cancelling sooner could find no slot under the key.
            wait_for_worker_request(asked);
            with_run(*state_, key, [](ActiveRun* slot) {
                ASSERT_NE(slot, nullptr);
                slot->cancel.cancel();
            });
        }
        // A stop that never reached the job would leave it waiting for its 600 s limit.
        ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);

        EXPECT_EQ(text_of("SELECT status || ' ' || overran || ' ' || (latency_ms IS NOT NULL) FROM team_jobs "
                          "WHERE id = ?1",
                          run.job_id),
                  c.row);
        EXPECT_EQ(
            text_of("SELECT status || ' ' || COALESCE(error, '-') FROM tasks WHERE id = ?1", run.task.id),
            c.task);
        EXPECT_EQ(text_of("SELECT note FROM task_events WHERE task_id = ?1 ORDER BY rowid DESC LIMIT 1",
                          run.task.id),
                  c.note);
        EXPECT_EQ(
            text_of("SELECT runs || ' ' || declined || ' ' || invalid || ' ' || timed_runs || ' ' || share "
                    "FROM trust_records WHERE model_id = ?1",
                    "w1"),
            c.trust);
        EXPECT_EQ(state_->job_registry.lock()->silent_marks.contains("lab"), c.silent_mark);
        // The test cancels only the slot's token. The job's own token must follow in the stopped
        // case and stay untouched in the others, even where a time limit ended the job.
        EXPECT_EQ(job_stop.is_cancelled(), c.stop_slot);
        EXPECT_FALSE(holds_claim(run.job_id));
        // The slot must be gone once the run has ended, or it would stay registered under the
        // task's key.
        EXPECT_FALSE(with_run(*state_, key, [](ActiveRun* slot) { return slot != nullptr; }));
        const agent::RunningJobState end = state_of(run.job_id);
        // The registry has no separate state for a stop: the cancelled job is published as
        // JobFailed too.
        const auto* failed = std::get_if<agent::JobFailed>(&end);
        ASSERT_NE(failed, nullptr);
        // Cutting off the status word leaves the error: "cancelled stopped" gives "stopped". The
        // task's error and the leader's message must therefore be the same text.
        EXPECT_EQ(failed->message, c.task.substr(c.task.find(' ') + 1));  // what the leader reads
    }
}

TEST_F(JobRunnerRun, AVanishedRowStillPublishesTheJob) {
    answer(R"({"summary":"It parses.","symbols":[]})");
    JobRun run = stored_job("lab", "w1");
    // With its row gone, the job has nowhere to record its ending. That trouble must be logged
    // with the job's id and must not keep the result from the leader or the task from completing.
    sql("DELETE FROM team_jobs WHERE id = '" + run.job_id + "'");
    ::testing::internal::CaptureStderr();
    run_to_end(run);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(run.job_id), std::string::npos);
    EXPECT_TRUE(std::holds_alternative<agent::JobDone>(state_of(run.job_id)));
    EXPECT_EQ(text_of("SELECT status FROM tasks WHERE id = ?1", run.task.id), "completed");
}

}  // namespace
}  // namespace tavlen::app
