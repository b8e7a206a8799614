/*
 * Checks which claims the run registry admits or refuses, what registering and releasing do to the
 * chat state kept beside it in AppState, and what the snapshots report. The two table tests clear
 * running_runs before each row, fill it through register_run, patch extra fields through with_run
 * and then try one more step. Tests of waking run their waits as coroutines on the fixture's
 * runtime. The state is a real AppState over a database in a temporary directory.
 */
#include "app/base/run_registry.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>

#include <gtest/gtest.h>

#include "app/base/app_state.hpp"
#include "core/runtime.hpp"
#include "storage/database.hpp"
#include "testing/task_result.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

using namespace std::chrono_literals;

// A null id means no workspace at all. The check comes first because building a std::string from a
// null pointer is undefined.
std::optional<std::string> ws(const char* id) {
    return id ? std::optional<std::string>(id) : std::nullopt;
}

// Every claim names the provider "p". The last flag matters only together with a task: in the
// snapshot test a claim with task "t1" and uncounted false counts for the queue, one with task "j"
// and uncounted true does not, and one without a task never does.
RunClaim claim(const char* workspace, bool may_change_files, std::optional<std::string> task = std::nullopt,
               bool uncounted = false) {
    return {ws(workspace), "p", std::move(task), may_change_files, uncounted};
}

class RunRegistry : public ::testing::Test {
  protected:
    RunRegistry() {
        auto db = storage::open_database(dir_.path() / "tavlen.sqlite");
        EXPECT_TRUE(db);
        // The state takes over the opened database by move, so the fixture keeps no second handle
        // to it.
        state_ = std::make_unique<AppState>(core::UniqueFd(), std::move(*db), dir_.path(), ProviderContext{});
    }
    // Stops the runtime in the destructor's body, while state_ and the directory still exist; the
    // members go only after it.
    ~RunRegistry() override { runtime_.stop(); }

    AppState& state() { return *state_; }

    // Drives the coroutine to its end on runtime_ and hands back the outcome, so that a plain test
    // body can compare it.
    core::WaitOutcome wait(core::Task<core::WaitOutcome> task) {
        return tavlen::testing::finish_task(runtime_, std::move(task));
    }

    // The order of these members matters. The constructor opens the database inside dir_, and
    // destruction runs in reverse: the runtime goes first, then the state with its database, then
    // the directory.
    testing::TempDir dir_;
    std::unique_ptr<AppState> state_;
    core::Runtime runtime_{1, 1};
};

TEST_F(RunRegistry, ClaimsMeetTheRunRules) {
    struct Entry {
        const char* key;
        RunClaim claim;
        // Not part of a claim: this field and closing are written into the entry after it has been
        // registered.
        std::optional<std::string> direct_edit_run = std::nullopt;
        bool closing = false;
    };
    struct Case {
        const char* what;
        std::vector<Entry> running;
        const char* key;
        RunClaim claim;
        // Empty when the claim must be admitted, otherwise the exact refusal expected.
        std::optional<RunRefusal> refused;
    };
    // The two rows on direct edits differ only in whose behalf is named. In both, c1 itself claims
    // read-only. With direct_edit_run "c2" the claimant c2 is let in as a writer; with "job:j" the
    // same entry counts as a foreign writer in W and c2 is refused.
    const Case cases[] = {
        {"one run per chat", {{"c1", claim("W", false)}}, "c1", claim("V", false), RunRefusal::ChatRunning},
        {"also while the first run is closing",
         {{"c1", claim(nullptr, false), std::nullopt, true}},
         "c1",
         claim(nullptr, false),
         RunRefusal::ChatRunning},
        {"two that may change files in one workspace",
         {{"c1", claim("W", true)}},
         "c2",
         claim("W", true),
         RunRefusal::WorkspaceChanging},
        {"a reader starts beside a writer",
         {{"c1", claim("W", true)}},
         "c2",
         claim("W", false),
         std::nullopt},
        {"a writer starts beside readers",
         {{"c1", claim("W", false)}, {"c3", claim("W", false)}},
         "c2",
         claim("W", true),
         std::nullopt},
        {"writers in other workspaces", {{"c1", claim("V", true)}}, "c2", claim("W", true), std::nullopt},
        {"a chat without a workspace never meets the rule",
         {{"c1", claim(nullptr, true)}},
         "c2",
         claim(nullptr, true),
         std::nullopt},
        {"direct edits on the claimant's own behalf",
         {{"c1", claim("W", false), "c2"}},
         "c2",
         claim("W", true),
         std::nullopt},
        {"direct edits on another run's behalf",
         {{"c1", claim("W", false), "job:j"}},
         "c2",
         claim("W", true),
         RunRefusal::WorkspaceChanging},
        {"a job beside its leader's chat",
         {{"c1", claim("W", true)}},
         "job:j",
         claim("W", false, "j", true),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the map directly instead of releasing each run, so that no row sees the entries
        // of the row before.
        state().running_runs.lock()->clear();
        for (const auto& e : c.running) {
            // The runs of a row must be admissible in the order listed; one refused here ends the
            // test.
            ASSERT_TRUE(register_run(state(), e.key, e.claim));
            with_run(state(), e.key, [&](ActiveRun* run) {
                run->direct_edit_run = e.direct_edit_run;
                run->closing = e.closing;
            });
        }
        // Counted before the claim, so that a refusal can be shown to leave no entry behind: with
        // one run registered, the count must still be 1.
        const auto before = running_runs_snapshot(state()).size();
        const auto got = register_run(state(), c.key, c.claim);
        if (c.refused) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *c.refused);
            EXPECT_EQ(running_runs_snapshot(state()).size(), before);
        } else {
            ASSERT_TRUE(got);
            EXPECT_TRUE(is_session_running(state(), c.key));
            // The handles are the entry's own.
            with_run(state(), c.key, [&](ActiveRun* run) {
                // Cancels and pauses through the returned handles and looks through the entry.
                // Both must share one state, or a caller would hold a token that stops nothing.
                got->cancel.cancel();
                got->pause->store(true);
                EXPECT_TRUE(run->cancel.is_cancelled());
                EXPECT_TRUE(run->pause->load());
                EXPECT_FALSE(run->message_queued || run->closing || run->waiting_for_jobs);
                // Only the length of the start time is checked, as its value depends on the clock.
                EXPECT_EQ(run->started_at.size(), 24u) << run->started_at;
            });
        }
    }
}

TEST_F(RunRegistry, ADirectJobMarksItsRunOnlyWhenNoOtherChatChangesTheWorkspace) {
    struct Entry {
        const char* key;
        RunClaim claim;
        std::optional<std::string> direct_edit_run = std::nullopt;
    };
    struct Case {
        const char* what;
        std::vector<Entry> running;
        // Stands for two things: what the marking call returns, and whether the job's
        // direct_edit_run becomes "c1".
        bool marked;
    };
    // The job's run is "job:t1", working for chat "c1" in workspace W.
    const Case cases[] = {
        {"alone", {}, true},
        {"beside its own chat, which may change files", {{"c1", claim("W", true)}}, true},
        {"beside readers", {{"c2", claim("W", false)}}, true},
        {"beside a direct job of the same chat", {{"job:t2", claim("W", false, "t2", true), "c1"}}, true},
        {"beside writers elsewhere",
         {{"c2", claim("V", true)}, {"job:t3", claim("V", false, "t3", true), "c4"}},
         true},
        {"beside another chat that may change files", {{"c2", claim("W", true)}}, false},
        {"beside a direct job of another chat", {{"job:t2", claim("W", false, "t2", true), "c2"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        state().running_runs.lock()->clear();
        // The job enters first and as a reader, so the writers of a row can still register after
        // it. The conflict then has to be found by the marking call and not by register_run.
        ASSERT_TRUE(register_run(state(), "job:t1", claim("W", false, "t1", true)));
        for (const auto& e : c.running) {
            ASSERT_TRUE(register_run(state(), e.key, e.claim));
            with_run(state(), e.key, [&](ActiveRun* run) { run->direct_edit_run = e.direct_edit_run; });
        }
        // Example: job:t2 edits on behalf of "c2", which is not "c1", so the mark is refused; with
        // "c1" in its place both jobs work for one chat and the mark is set.
        EXPECT_EQ(mark_run_changing_files(state(), "job:t1", "c1"), c.marked);
        // A refused mark must leave the field empty, or the job would keep writers out without
        // having the right to edit.
        EXPECT_EQ(with_run(state(), "job:t1", [](ActiveRun* run) { return run->direct_edit_run; }),
                  c.marked ? std::optional<std::string>("c1") : std::nullopt);
    }

    // Without a run, or a run without a workspace, there is nothing to mark.
    state().running_runs.lock()->clear();
    EXPECT_FALSE(mark_run_changing_files(state(), "job:t1", "c1"));
    ASSERT_TRUE(register_run(state(), "job:t1", claim(nullptr, false, "t1", true)));
    EXPECT_FALSE(mark_run_changing_files(state(), "job:t1", "c1"));

    // Marked, the run keeps other chats' writers out and lets its own chat in; cleared, it keeps no one out.
    state().running_runs.lock()->clear();
    ASSERT_TRUE(register_run(state(), "job:t1", claim("W", false, "t1", true)));
    ASSERT_TRUE(mark_run_changing_files(state(), "job:t1", "c1"));
    // The job's own claim is read-only, so this refusal can come only from its mark, which names
    // c1.
    EXPECT_EQ(register_run(state(), "c2", claim("W", true)), std::unexpected(RunRefusal::WorkspaceChanging));
    EXPECT_TRUE(register_run(state(), "c1", claim("W", true)));
    // c1 holds a write claim in W by now. It has to go before c2 is tried again, or c2 would be
    // refused because of c1 whatever the mark says.
    release_run(state(), "c1");
    clear_run_changing_files(state(), "job:t1");
    // The job is still registered here; only its mark is gone, and a reader does not stop a
    // writer.
    EXPECT_TRUE(register_run(state(), "c2", claim("W", true)));
}

TEST_F(RunRegistry, RegisteringAChatStopsItsCompactionAndForgetsItsContextState) {
    // The map gets a copy of this token. Copies share the cancelled state, so the test can watch
    // its own after the entry has been removed.
    core::CancelToken compaction;
    state().running_compactions.lock()->emplace("c1", RunningCompaction{compaction, 1});
    state().context_states.lock()->emplace("c1", ContextState{"c1"});
    // A refused claim touches neither.
    ASSERT_TRUE(register_run(state(), "other", claim("W", true)));
    // Refused because "other" already writes in W. This is tried first, while there is still a
    // compaction that a wrong order of steps would cancel.
    ASSERT_FALSE(register_run(state(), "c1", claim("W", true)));
    EXPECT_FALSE(compaction.is_cancelled());
    // A team job's key never names a chat.
    ASSERT_TRUE(register_run(state(), job_run_key("c1"), claim("W", false, "c1", true)));
    EXPECT_FALSE(compaction.is_cancelled());
    EXPECT_TRUE(state().context_states.lock()->contains("c1"));

    // A read-only claim gets in beside the writer "other", so this time the registration succeeds
    // and its effects show.
    ASSERT_TRUE(register_run(state(), "c1", claim("W", false)));
    EXPECT_TRUE(compaction.is_cancelled());
    // The entry goes at registration, without waiting for the cancelled work to end.
    EXPECT_TRUE(state().running_compactions.lock()->empty());
    EXPECT_TRUE(state().context_states.lock()->empty());
}

TEST_F(RunRegistry, ReleaseEndsTheRunAndReportsACompactionAskedForOnce) {
    ASSERT_TRUE(register_run(state(), "c1", claim("W", true)));
    ASSERT_TRUE(register_run(state(), job_run_key("j"), claim("W", false, "j", true)));
    // The request for a compaction is taken out by the release that reports it, which is why the
    // first release of c1 gives true and the second false.
    state().pending_compactions.lock()->insert("c1");
    stream_state_entry(*state().live_replies.lock(), "c1", "m1");
    stream_state_entry(*state().live_replies.lock(), "c1", "m1b");
    stream_state_entry(*state().live_replies.lock(), "c2", "m2");

    // The job's release must touch neither the replies nor the request of c1, although both runs
    // share a workspace.
    EXPECT_FALSE(release_run(state(), job_run_key("j")));
    EXPECT_EQ(state().live_replies.lock()->size(), 3u);
    EXPECT_TRUE(state().pending_compactions.lock()->contains("c1"));

    EXPECT_TRUE(release_run(state(), "c1"));
    EXPECT_FALSE(is_session_running(state(), "c1"));
    // Every streaming message of the chat goes, and only those.
    EXPECT_EQ(state().live_replies.lock()->size(), 1u);
    EXPECT_TRUE(state().live_replies.lock()->contains("m2"));
    EXPECT_FALSE(release_run(state(), "c1"));
    // The slot is free again.
    EXPECT_TRUE(register_run(state(), "c1", claim("W", true)));
}

// The call has three answers: none when the run is kept for a queued message, true when it is
// released and a compaction was asked for, false when none was.
TEST_F(RunRegistry, TheReplyLoopKeepsItsRunWhileAQueuedMessageWaits) {
    ASSERT_TRUE(register_run(state(), "c1", claim(nullptr, false)));
    state().pending_compactions.lock()->insert("c1");
    with_run(state(), "c1", [](ActiveRun* run) { run->message_queued = true; });
    EXPECT_EQ(release_run_unless_queued(state(), "c1"), std::nullopt);
    EXPECT_TRUE(is_session_running(state(), "c1"));
    // Keeping the run must also keep the request, or the later release would have nothing to
    // report.
    EXPECT_TRUE(state().pending_compactions.lock()->contains("c1"));

    with_run(state(), "c1", [](ActiveRun* run) { run->message_queued = false; });
    EXPECT_EQ(release_run_unless_queued(state(), "c1"), std::optional<bool>(true));
    EXPECT_FALSE(is_session_running(state(), "c1"));
    // Neither a run nor a request is left, which gives false and not the empty answer that means
    // "kept".
    EXPECT_EQ(release_run_unless_queued(state(), "c1"), std::optional<bool>(false));
    // with_run calls its function even when there is no entry, with a null pointer, so a callback
    // that cannot be sure of the run has to check.
    EXPECT_FALSE(with_run(state(), "c1", [](ActiveRun* run) { return run != nullptr; }));
}

TEST_F(RunRegistry, ReleaseWakesTheQueueWorkerOnceAndEveryoneWaitingForRuns) {
    // The queue worker is mid-pass (not waiting) when two runs end: its next wait returns at once, and
    // the wait after that waits, since the permits do not add up.
    auto first = state().runs_changed.listen();
    // Both listeners are taken before the releases, since a signal on runs_changed reaches only
    // those already listening.
    auto second = state().runs_changed.listen();
    // Neither chat has a run here; a release signals all the same.
    release_run(state(), "c1");
    release_run(state(), "c2");
    // The hour only bounds a wait that should return at once. The 20 ms waits are the opposite
    // case, where running out of time is the expected result.
    EXPECT_EQ(wait(state().queue_wakeup.wait({}, 1h)), core::WaitOutcome::Ready);
    EXPECT_EQ(wait(state().queue_wakeup.wait({}, 20ms)), core::WaitOutcome::TimedOut);
    EXPECT_EQ(wait(first.wait({}, 1h)), core::WaitOutcome::Ready);
    EXPECT_EQ(wait(second.wait({}, 1h)), core::WaitOutcome::Ready);
    // runs_changed keeps nothing for a waiter that comes later.
    EXPECT_EQ(wait(state().runs_changed.wait({}, 20ms)), core::WaitOutcome::TimedOut);
}

TEST_F(RunRegistry, SnapshotRowsSayWhatEachRunMayDoAndWhetherTheQueueCountsIt) {
    EXPECT_TRUE(running_runs_snapshot(state()).empty());
    ASSERT_TRUE(register_run(state(), "chat", claim("W", true)));
    ASSERT_TRUE(register_run(state(), "task", claim("V", false, "t1")));
    ASSERT_TRUE(register_run(state(), job_run_key("j"), claim("V", false, "j", true)));
    ASSERT_TRUE(register_run(state(), "leader", claim(nullptr, false)));
    // The leader claimed read-only, yet its row below says it may change files, because edits are
    // made on behalf of a job.
    with_run(state(), "leader", [](ActiveRun* run) { run->direct_edit_run = job_run_key("j"); });
    auto rows = running_runs_snapshot(state());
    // Sorts so that the comparison does not depend on the registry's order. An empty workspace
    // sorts before any id, and false before true, which puts the uncounted row of V ahead of the
    // counted one.
    std::ranges::sort(rows, {},
                      [](const RunningRun& r) { return std::tie(r.workspace_id, r.counts_for_queue); });
    const std::vector<RunningRun> expected = {
        {std::nullopt, "p", true, false},
        {std::string("V"), "p", false, false},
        {std::string("V"), "p", false, true},
        {std::string("W"), "p", true, false},
    };
    EXPECT_EQ(rows, expected);
    // This thread keeps the registry's lock while another thread makes the attempt. If the attempt
    // waited for the lock, get() would never return, as the lock is released only after it.
    auto held = state().running_runs.lock();
    EXPECT_EQ(std::async(std::launch::async, [&] { return try_running_runs_snapshot(state()); }).get(),
              std::nullopt);
}

}  // namespace
}  // namespace tavlen::app
