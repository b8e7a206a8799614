/*
 * Checks, against an SQLite file in a temporary directory, how a leader's run is marked as waiting
 * and how finished results leave the board. The fixture stores one provider, workspace, chat and
 * assistant message, and its job helper enters each job both in the database and in the in-memory
 * registry, because collecting touches the two. The tests compare the results handed out with the
 * collected flag read back from the rows. Wake-ups are checked by arming a listener first, acting,
 * and then awaiting it on the fixture's runtime.
 */
#include "app/team/job_collection.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "app/base/app_state.hpp"
#include "app/base/run_registry.hpp"
#include "core/runtime.hpp"
#include "storage/chats.hpp"
#include "storage/database.hpp"
#include "storage/team_jobs.hpp"
#include "storage/tool_actions.hpp"
#include "testing/job_entries.hpp"
#include "testing/task_result.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

using namespace std::chrono_literals;
using agent::FinishedResult;

class JobCollection : public ::testing::Test {
  protected:
    JobCollection() {
        auto db = storage::open_database(dir_.path() / "tavlen.sqlite");
        EXPECT_TRUE(db);
        state_ = std::make_unique<AppState>(core::UniqueFd(), std::move(*db), dir_.path(), ProviderContext{});
        // exec takes and releases the database lock itself, so it runs before db_lock takes that
        // lock for the rest of the constructor. The chat below names workspace w and provider p,
        // which is why their rows come first.
        exec(
            "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) VALUES "
            "('p', 'p', 'ollama', 'http://127.0.0.1:11434', 'loopback', 't', 't');"
            "INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES ('w', 'w', "
            "'/w', 't', 't')");
        auto db_lock = state_->db.lock();
        chat_ = storage::insert_session(db_lock->connection, std::string("w"), "p", "lead", "t",
                                        storage::ChatMode::Chat, storage::AccessMode::Agent, {})
                    ->id;
        message_ =
            storage::insert_message(db_lock->connection, chat_, storage::MessageRole::Assistant, "", true)
                ->id;
    }
    // Stops the runtime while the state is still alive; the members are destroyed only after this
    // body.
    ~JobCollection() override { runtime_.stop(); }

    // A failed ASSERT_TRUE leaves only this helper, so the calling test is marked failed but goes
    // on.
    void exec(const std::string& sql) {
        auto r = state_->db.lock()->connection.execute_batch(sql);
        ASSERT_TRUE(r) << r.error().text();
    }

    // A done job of the chat, stored and on the board in `state`.
    std::string job(agent::RunningJobState state) {
        std::string id;
        {
            // This scope ends the hold of the database lock before the registry lock is taken
            // below.
            auto db = state_->db.lock();
            storage::NewToolAction n{chat_,
                                     message_,
                                     "c",
                                     "team_delegate",
                                     "s",
                                     "{}",
                                     "p",
                                     "lead",
                                     storage::ToolCategory::Read,
                                     storage::ActionStatus::Running,
                                     std::nullopt,
                                     std::nullopt};
            // The stored action's id becomes the job's id, so the action, the team_jobs row and
            // the board entry share one key.
            id = storage::insert_tool_action(db->connection, n)->id;
            // The row says done whatever `state` is, so only the board entry tells a running job
            // from a finished one.
            EXPECT_TRUE(db->connection.execute(
                "INSERT INTO team_jobs (id, session_id, job_type, provider_id, model_id, status, created_at) "
                "VALUES (?1, ?2, 'summarize_file', 'p', 'worker', 'done', 't')",
                id, chat_));
        }
        // The job is entered without file claims, so the jobs of one test cannot refuse each other
        // over a file.
        agent::register_job(*state_->job_registry.lock(),
                            tavlen::testing::job_entry(id, chat_, "w", std::move(state)), {});
        return id;
    }
    bool collected(const std::string& id) {
        auto db = state_->db.lock();
        return storage::require_team_job(db->connection, id)->collected;
    }

    core::WaitOutcome wait(core::Task<core::WaitOutcome> task) {
        return tavlen::testing::finish_task(runtime_, std::move(task));
    }

    // Members are destroyed in reverse order: the runtime goes before the state, and the state
    // with its open database before the directory.
    tavlen::testing::TempDir dir_;
    std::unique_ptr<AppState> state_;
    core::Runtime runtime_{1, 1};
    std::string chat_, message_;
};

TEST_F(JobCollection, AWaitingRunFreesItsServerAndWakesWaitersOnlyWhenMarked) {
    ASSERT_TRUE(register_run(*state_, chat_, {std::string("w"), "p", std::nullopt, true, false}));
    // Listening starts before the mark is set, so a wake sent inside mark_run_waiting is not
    // missed.
    auto armed = state_->runs_changed.listen();
    std::optional<RunWaitingMark> mark = mark_run_waiting(*state_, chat_);
    // With an hour's limit, Ready can only come from the wake and not from the time running out.
    EXPECT_EQ(wait(armed.wait({}, 1h)), core::WaitOutcome::Ready);
    EXPECT_EQ(count_busy_runs(*state_, "p"), 0u);

    auto after = state_->runs_changed.listen();
    mark.reset();
    EXPECT_EQ(count_busy_runs(*state_, "p"), 1u);
    // Here the timeout is the expected outcome, so the limit is short: dropping the mark makes the
    // run busy again but wakes nobody.
    EXPECT_EQ(wait(after.wait({}, 20ms)), core::WaitOutcome::TimedOut);

    // A chat without a run only wakes the waiters.
    auto third = state_->runs_changed.listen();
    { auto unmarked = mark_run_waiting(*state_, "no-run"); }
    EXPECT_EQ(wait(third.wait({}, 1h)), core::WaitOutcome::Ready);
    // The run of the fixture's own chat is untouched by a mark for another session id and still
    // counts.
    EXPECT_EQ(count_busy_runs(*state_, "p"), 1u);
}

TEST_F(JobCollection, OnlyTheJobsTakenAreMarkedCollected) {
    const agent::JobFailure failure{"no answer", agent::FailureCode::ServerSilent, false};
    const auto done = job(agent::JobDone{"s", "the summary"});
    const auto running = job(agent::JobRunning{});
    const auto failed = job(agent::JobFailed{failure});
    const auto other = job(agent::JobDone{"s", "left"});

    const std::vector<std::string> listed{done, running, failed};
    // The running job is listed but has no result yet, and `other` has a result but is not listed,
    // so neither is taken.
    EXPECT_EQ(mark_job_collected(*state_, chat_, listed),
              (std::vector<FinishedResult>{{done, std::string("the summary"), "s"}, {failed, failure}}));
    EXPECT_TRUE(collected(done));
    EXPECT_TRUE(collected(failed));
    EXPECT_FALSE(collected(running));
    EXPECT_FALSE(collected(other));
    // Four jobs were registered and two taken, which leaves the running one and the unlisted one.
    EXPECT_EQ(state_->job_registry.lock()->jobs.size(), 2u);
}

TEST_F(JobCollection, AFailedNoteStillHandsOutTheResults) {
    // Nothing finished for the chat: no statement runs, so a trigger refusing every update never speaks.
    const auto running = job(agent::JobRunning{});
    exec(
        "CREATE TRIGGER refuse_all BEFORE UPDATE OF collected ON team_jobs BEGIN SELECT RAISE(ABORT, 'no'); "
        "END");
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(mark_job_collected(*state_, chat_, std::nullopt).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    const auto first = job(agent::JobDone{"s", "first"});
    const auto second = job(agent::JobDone{"s", "second"});
    // RAISE(ABORT) undoes only the statement that hits it, so the first job's update would survive
    // if the two updates did not share a transaction.
    exec(
        "DROP TRIGGER refuse_all; CREATE TRIGGER refuse_second BEFORE UPDATE OF collected ON team_jobs WHEN "
        "OLD.id = '" +
        second + "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(mark_job_collected(*state_, chat_, std::nullopt),
              (std::vector<FinishedResult>{{first, std::string("first"), "s"}, {second, std::string("second"), "s"}}));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    // The line must name the job whose update was refused, and the newline count shows that it is
    // the only line written.
    EXPECT_NE(logged.find(second), std::string::npos) << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    // One transaction: the first job's update went back with the second's.
    EXPECT_FALSE(collected(first));
    EXPECT_FALSE(collected(second));
}

}  // namespace
}  // namespace tavlen::app
