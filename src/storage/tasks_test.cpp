/*
 * Checks the task storage functions against a database that every test gets for itself, since
 * googletest builds a new fixture object per test. Tests create tasks through the fixture's add(),
 * drive them with the status, pin and model functions, and read rows and events back to compare
 * whole records. Where a test needs a state those functions would not produce, it writes SQL
 * straight into the table, so a row can be damaged after it was inserted properly.
 */
#include "storage/tasks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/record_json.hpp"
#include "storage/test_db.hpp"

namespace tavlen::storage {
namespace {

class TasksTest : public ::testing::Test {
  protected:
    // add() names provider p1 and, by default, workspace w1, so these rows go in before a test
    // body runs. The second workspace lets tests show what is shared between workspaces and what
    // stays apart.
    void SetUp() override {
        db.add_provider("p1");
        db.add_workspace("w1");
        db.add_workspace("w2");
    }
    // Goes through insert_task, so each task also gets its first event. The returned Task is a
    // snapshot: after a later change a test has to read the row again with require_task.
    Task add(const std::string& workspace = "w1", bool draft = false,
             std::vector<std::string> depends_on = {}, std::uint8_t priority = 50) {
        // Positional, so the values follow the field order of NewTask; the last field, delegated,
        // is left out and stays empty. Access and approval differ from the struct's defaults, so a
        // value that was not stored would show.
        NewTask n{workspace,
                  "title",
                  "prompt",
                  "p1",
                  "m",
                  AccessMode::Edit,
                  ApprovalMode::Auto,
                  priority,
                  std::move(depends_on),
                  draft,
                  std::nullopt};
        auto t = insert_task(db.conn(), n);
        // The streamed text is evaluated only when the check fails, so error() is not called on a
        // good result.
        EXPECT_TRUE(t) << t.error().text();
        return *t;
    }
    std::vector<TaskEvent> events(const std::string& id) {
        auto e = load_task_events(db.conn(), id);
        EXPECT_TRUE(e) << e.error().text();
        return *e;
    }
    // Writes columns directly and adds no event, which keeps the event counts in the tests
    // predictable. The assignments are SQL text, so string values bring their own quotes.
    void set(const std::string& id, const std::string& assignments) {
        db.exec("UPDATE tasks SET " + assignments + " WHERE id = '" + id + "'");
    }
    // Keeps the order of the list, so comparing the result checks the sorting as well as the
    // membership.
    static std::vector<std::string> ids(const std::vector<Task>& tasks) {
        std::vector<std::string> out;
        for (const auto& t : tasks) out.push_back(t.id);
        return out;
    }
    TestDb db;
};

TEST_F(TasksTest, InsertAppendsAfterEveryWorkspaceWithItsFirstEvent) {
    const auto first = add("w1", true);
    EXPECT_EQ(first.position, 1);
    EXPECT_EQ(first.status, TaskStatus::Draft);
    set(first.id, "position = 41");
    // The greatest position is now 41 and belongs to w1, yet the task in w2 gets 42: one sequence
    // serves all workspaces. The names a and b match no task, so inserting does not require
    // dependencies to exist.
    const auto other = add("w2", false, {"a", "b"}, 200);
    EXPECT_EQ(other.position, 42);
    EXPECT_EQ(other.priority, 100);
    EXPECT_EQ(other.depends_on, (std::vector<std::string>{"a", "b"}));
    // Reads the column itself because task_from_row clamps too: a stored 200 would also read back
    // as 100 and hide a missing clamp on writing.
    EXPECT_EQ(db.one("SELECT priority FROM tasks WHERE id = '" + other.id + "'"), "100");
    EXPECT_EQ(other.attempt, 0u);
    EXPECT_FALSE(other.finished_at);

    // The first event carries the same time as created_at, and its from_status is none because no
    // status came before it.
    EXPECT_EQ(
        events(first.id),
        (std::vector<TaskEvent>{{first.id, std::nullopt, TaskStatus::Draft, "created", first.created_at}}));
    EXPECT_EQ(
        events(other.id),
        (std::vector<TaskEvent>{{other.id, std::nullopt, TaskStatus::Queued, "created", other.created_at}}));
    // Comparing the whole text fixes the key order and shows that an absent from_status is written
    // as null, not left out. The doubled braces are fmt's escape for single ones.
    EXPECT_EQ(
        Json(events(other.id)).dump(),
        fmt::format(
            R"([{{"task_id":"{}","from_status":null,"to_status":"queued","note":"created","at":"{}"}}])",
            other.id, other.created_at));
}

TEST_F(TasksTest, TaskJsonKeysInFieldOrder) {
    const auto t = add();
    const Json j = t;
    std::vector<std::string> keys;
    for (const auto& item : j.items()) keys.push_back(item.key());
    // The order differs from kTaskColumns, where pinned and approval stand near the end; here
    // approval follows access and pinned follows position.
    EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                              "workspace_id",
                                              "session_id",
                                              "title",
                                              "prompt",
                                              "provider_id",
                                              "model_id",
                                              "access",
                                              "approval",
                                              "priority",
                                              "position",
                                              "pinned",
                                              "depends_on",
                                              "status",
                                              "attempt",
                                              "error",
                                              "next_attempt_at",
                                              "created_at",
                                              "updated_at",
                                              "started_at",
                                              "finished_at",
                                              "parent_session_id",
                                              "job_type",
                                              "branch"}));
    EXPECT_EQ(j["access"], "edit");
    EXPECT_EQ(j["approval"], "auto");
    EXPECT_TRUE(j["job_type"].is_null());
    // The defaulted operator== of Task compares all fields, so one lost or altered on the way
    // through JSON fails here.
    EXPECT_EQ(task_from_json(j), t);
}

TEST_F(TasksTest, StatusChangeWithTheWrongExpectedStatusChangesNothing) {
    const auto t = add();
    ASSERT_TRUE(update_task_status_checked(db.conn(), t.id, TaskStatus::Paused, {}));
    const auto before = *require_task(db.conn(), t.id);
    // The task is paused, so expecting Queued does not match. That counts as a successful call
    // with an empty result, not as an error.
    auto r = update_task_status(db.conn(), t.id, TaskStatus::Running, {}, TaskStatus::Queued);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(*r);
    // The whole record is compared, so a refused change must leave updated_at alone too; the two
    // events are the creation and the pause.
    EXPECT_EQ(*require_task(db.conn(), t.id), before);
    EXPECT_EQ(events(t.id).size(), 2u);

    // The checked form turns the empty result into an error. Its one message covers a missing task
    // and a changed status alike.
    auto missing = update_task_status_checked(db.conn(), "nope", TaskStatus::Queued, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "stored value is invalid: task nope vanished or changed status");
}

TEST_F(TasksTest, FinishedAtIsSetExactlyForFinalStatuses) {
    const auto t = add();
    // In field order: error, next_attempt_at, the event's note and new_attempt. With new_attempt
    // false the attempt count stays 0 and started_at stays empty, as checked below.
    const TaskStatusChange fail{TextChange::to("boom"), TextChange::to("2030-01-01T00:00:00.000Z"), "broke",
                                false};
    auto failed = update_task_status_checked(db.conn(), t.id, TaskStatus::Failed, fail);
    ASSERT_TRUE(failed);
    // Both times must be equal, so the change has to use one clock reading for them.
    EXPECT_EQ(failed->finished_at, failed->updated_at);
    EXPECT_EQ(failed->error, "boom");
    EXPECT_EQ(failed->next_attempt_at, "2030-01-01T00:00:00.000Z");
    EXPECT_EQ(failed->attempt, 0u);
    EXPECT_FALSE(failed->started_at);

    // An empty change means keep for both text columns, while finished_at is cleared because
    // Queued is not final.
    auto retried = update_task_status_checked(db.conn(), t.id, TaskStatus::Queued, {});
    ASSERT_TRUE(retried);
    EXPECT_FALSE(retried->finished_at);
    EXPECT_EQ(retried->error, "boom");  // kept unless the change sets it
    EXPECT_EQ(retried->next_attempt_at, "2030-01-01T00:00:00.000Z");

    const auto history = events(t.id);
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[1],
              (TaskEvent{t.id, TaskStatus::Queued, TaskStatus::Failed, "broke", failed->updated_at}));
    EXPECT_EQ(history[2].from_status, TaskStatus::Failed);
    EXPECT_FALSE(history[2].note);

    // The same task walks through these statuses in turn, even from Completed to Cancelled: the
    // checked form accepts any current status.
    for (auto s : {TaskStatus::Running, TaskStatus::WaitingForApproval, TaskStatus::Paused,
                   TaskStatus::Completed, TaskStatus::Cancelled}) {
        auto changed = update_task_status_checked(db.conn(), t.id, s, {});
        ASSERT_TRUE(changed);
        EXPECT_EQ(changed->finished_at.has_value(), is_final(s)) << to_text(s);
    }
}

TEST_F(TasksTest, MarkRunningStartsAnAttemptAndUnpins) {
    const auto t = add();
    ASSERT_TRUE(set_task_pinned(db.conn(), t.id, true));
    set(t.id, "error = 'old', next_attempt_at = '2020-01-01T00:00:00.000Z', attempt = 2");
    // The row starts with two counted attempts and leftovers of an earlier failure, so this start
    // must give attempt 3 and clear both texts.
    auto running = mark_task_running(db.conn(), t.id, "started");
    ASSERT_TRUE(running && *running) << (running ? "not queued" : running.error().text());
    const auto& r = **running;
    EXPECT_EQ(r.status, TaskStatus::Running);
    EXPECT_FALSE(r.pinned);
    EXPECT_EQ(r.attempt, 3u);
    EXPECT_FALSE(r.error);
    EXPECT_FALSE(r.next_attempt_at);
    EXPECT_EQ(r.started_at, r.updated_at);
    EXPECT_FALSE(r.finished_at);
    const auto history = events(t.id);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1].from_status, TaskStatus::Queued);
    EXPECT_EQ(history[1].to_status, TaskStatus::Running);
    EXPECT_EQ(history[1].note, "started");

    // The task is running by now, so the second start finds nothing queued: it gives an empty
    // result and writes no event.
    auto again = mark_task_running(db.conn(), t.id, "restarted");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(events(t.id).size(), 2u);
}

TEST_F(TasksTest, PinningIsOnePerWorkspace) {
    const auto a = add("w1");
    const auto b = add("w1");
    const auto other = add("w2");
    ASSERT_TRUE(set_task_pinned(db.conn(), a.id, true));
    ASSERT_TRUE(set_task_pinned(db.conn(), other.id, true));
    // Uses the plain status change because mark_task_running clears the pin itself and would leave
    // nothing for pinning b to clear.
    ASSERT_TRUE(update_task_status_checked(db.conn(), a.id, TaskStatus::Running, {}));
    // Taken after the status change, so that only the pinning of b lies between the two readings
    // of updated_at.
    const auto a_updated = require_task(db.conn(), a.id)->updated_at;

    auto pinned = set_task_pinned(db.conn(), b.id, true);
    ASSERT_TRUE(pinned);
    EXPECT_TRUE(pinned->pinned);
    const auto a_now = *require_task(db.conn(), a.id);
    EXPECT_FALSE(a_now.pinned);  // a running task loses its pin too
    EXPECT_EQ(a_now.updated_at, a_updated);
    EXPECT_TRUE(require_task(db.conn(), other.id)->pinned);

    // Unpinning in w2 must not reach the pin in w1.
    ASSERT_TRUE(set_task_pinned(db.conn(), other.id, false));
    EXPECT_TRUE(require_task(db.conn(), b.id)->pinned);
    EXPECT_EQ(events(b.id).size(), 1u);

    auto missing = set_task_pinned(db.conn(), "nope", true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "stored value is invalid: task nope vanished");
}

TEST_F(TasksTest, UnreadableRowsFailSingleReadsAndAreSkippedByListings) {
    // An empty error marks a row that must still be readable.
    struct Case {
        const char* set;
        const char* error;
    };
    const Case cases[] = {
        {"access = 'none'", ""},
        {"access = 'all'", "unknown access all"},
        {"status = 'done'", "unknown task status done"},
        {"approval = 'never'", "unknown approval never"},
        {"depends_on = '[1]'",
         "invalid depends_on [1]: invalid type: integer `1`, expected a string at line 1 column 2"},
        {"job_type = 'Code_task'", "unknown job type Code_task"},
    };
    // Makes SQLite accept values that a CHECK constraint would refuse, so the readers meet words
    // they do not know.
    db.exec("PRAGMA ignore_check_constraints = 1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        // Leaves just this round's two tasks in the table, so the listing can be compared exactly.
        db.exec("DELETE FROM tasks");
        const auto good = add();
        const auto bad = add();
        set(bad.id, c.set);
        auto one = get_task(db.conn(), bad.id);
        ::testing::internal::CaptureStderr();
        // Standard error is captured around the listing because skipped rows are reported there,
        // not in the result.
        auto list = load_unfinished_tasks(db.conn());
        const auto err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(list) << list.error().text();
        if (*c.error == '\0') {
            ASSERT_TRUE(one && *one);
            EXPECT_EQ((*one)->access, AccessMode::None);
            EXPECT_EQ(list->tasks.size(), 2u);
            continue;
        }
        ASSERT_FALSE(one);
        EXPECT_EQ(one.error().text(), std::string("stored value is invalid: ") + c.error);
        EXPECT_EQ(ids(list->tasks), (std::vector<std::string>{good.id}));
        // The line on standard error carries the bare message, without the prefix that the error
        // of a single read has.
        EXPECT_EQ(err, fmt::format("skipping unreadable task row: {}\n", c.error));
    }
}

TEST_F(TasksTest, ReadsClampPriorityAndToleratePoorEvents) {
    const auto t = add();
    db.exec("PRAGMA ignore_check_constraints = 1");
    set(t.id, "priority = -5");
    EXPECT_EQ(require_task(db.conn(), t.id)->priority, 0);
    set(t.id, "priority = 300");
    // Clamping has to come before narrowing to eight bits: 300 cut to std::uint8_t first would
    // become 44 and pass as a valid priority.
    EXPECT_EQ(require_task(db.conn(), t.id)->priority, 100);
    set(t.id, "attempt = 4294967296");
    auto big = get_task(db.conn(), t.id);
    ASSERT_FALSE(big);
    // 4294967296 is one more than a std::uint32_t can hold, and attempt is not clamped, so the
    // read fails. Index 12 is its zero-based place in kTaskColumns; moving columns there changes
    // this text.
    EXPECT_EQ(big.error().text(), "Integer 4294967296 out of range at index 12");

    // Needs no WHERE, as the single task has written the only event. Unknown words in an event are
    // replaced, so history stays readable where a task row would fail.
    db.exec("UPDATE task_events SET from_status = 'odd', to_status = 'odd'");
    const auto history = events(t.id);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_FALSE(history[0].from_status);
    EXPECT_EQ(history[0].to_status, TaskStatus::Failed);
}

TEST_F(TasksTest, UnfinishedTasksComePinnedFirstThenByPositionWithTheirDependencies) {
    const auto done = add("w2");
    ASSERT_TRUE(update_task_status_checked(db.conn(), done.id, TaskStatus::Completed, {}));
    const auto broken = add("w2");
    // The status changes while the row can still be read, because the call hands back the whole
    // task; access is spoiled afterwards.
    ASSERT_TRUE(update_task_status_checked(db.conn(), broken.id, TaskStatus::Cancelled, {}));
    db.exec("PRAGMA ignore_check_constraints = 1");
    set(broken.id, "access = 'odd'");
    // No row has the id missing, and it must turn up neither among the tasks nor among the
    // unreadable ids.
    const auto a = add("w1", false, {done.id, "missing"});
    const auto b = add("w2", false, {done.id, broken.id});
    const auto c = add("w1", true);
    ASSERT_TRUE(set_task_pinned(db.conn(), c.id, true));

    ::testing::internal::CaptureStderr();
    auto list = load_unfinished_tasks(db.conn());
    const auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(list) << list.error().text();
    // c was inserted last but is pinned, so it leads; a draft counts as unfinished. Then a and b
    // follow by position, and done comes at the end, once, though two tasks depend on it and its
    // position is the lowest.
    EXPECT_EQ(ids(list->tasks), (std::vector<std::string>{c.id, a.id, b.id, done.id}));
    EXPECT_EQ(list->unreadable_ids, (std::vector<std::string>{broken.id}));
    EXPECT_EQ(err, fmt::format("unreadable task row {}, which another task waits on: unknown access odd\n",
                               broken.id));
}

TEST_F(TasksTest, BoardShowsAtMostAHundredFinishedTasksPerWorkspaceAndNoFinishedJobs) {
    const auto first_finished = add("w1");
    ASSERT_TRUE(update_task_status_checked(db.conn(), first_finished.id, TaskStatus::Completed, {}));
    // Together with the first one this makes 101 finished tasks in w1, one over the limit.
    for (int i = 0; i < 100; ++i) {
        const auto t = add("w1");
        ASSERT_TRUE(update_task_status_checked(db.conn(), t.id, TaskStatus::Completed, {}));
    }
    // The oldest finished task of w1 falls off the board once a hundred newer ones finished.
    set(first_finished.id, "finished_at = '2000-01-01T00:00:00.000Z'");
    // Becomes a job through SQL further down, since add() makes no delegated tasks.
    const auto job_done = add("w2");
    ASSERT_TRUE(update_task_status_checked(db.conn(), job_done.id, TaskStatus::Completed, {}));
    const auto job_running = add("w2");
    set(job_done.id, "job_type = 'code_task'");
    set(job_running.id, "job_type = 'review_diff'");
    // Depends on the task that fell off, which brings it back onto the board, here even from
    // another workspace.
    const auto queued = add("w2", false, {first_finished.id});

    auto board = load_task_board(db.conn());
    ASSERT_TRUE(board) << board.error().text();
    const auto board_ids = ids(*board);
    EXPECT_EQ(board->size(), 1u /*queued*/ + 1 /*its dependency*/ + 100 + 1 /*running job*/);
    EXPECT_EQ(std::count(board_ids.begin(), board_ids.end(), first_finished.id), 1);
    EXPECT_EQ(std::count(board_ids.begin(), board_ids.end(), job_done.id), 0);
    EXPECT_EQ(std::count(board_ids.begin(), board_ids.end(), job_running.id), 1);
    // Nothing is pinned, so position alone decides. The dependency has position 1 and must come
    // first, unlike in load_unfinished_tasks, which puts dependencies at the end.
    EXPECT_TRUE(std::is_sorted(board->begin(), board->end(),
                               [](const Task& x, const Task& y) { return x.position < y.position; }));
}

TEST_F(TasksTest, InterruptRunningTasksSettlesRunningAndWaitingOnly) {
    const auto running = add();
    const auto waiting = add();
    const auto job = add();
    const auto paused = add();
    const auto queued = add();
    ASSERT_TRUE(update_task_status_checked(db.conn(), running.id, TaskStatus::Running, {}));
    ASSERT_TRUE(update_task_status_checked(db.conn(), waiting.id, TaskStatus::WaitingForApproval, {}));
    ASSERT_TRUE(update_task_status_checked(db.conn(), job.id, TaskStatus::Running, {}));
    ASSERT_TRUE(update_task_status_checked(db.conn(), paused.id, TaskStatus::Paused, {}));
    set(job.id, "job_type = 'code_task'");

    auto n = interrupt_running_tasks(db.conn());
    ASSERT_TRUE(n) << n.error().text();
    // The running task, the waiting one and the running job; paused and queued tasks are left
    // alone.
    EXPECT_EQ(*n, 3);
    const auto r = *require_task(db.conn(), running.id);
    EXPECT_EQ(r.status, TaskStatus::Interrupted);
    EXPECT_EQ(r.finished_at, r.updated_at);
    EXPECT_EQ(r.error, "Tavlen stopped while this task was running. Check the workspace, then retry.");
    // The error text depends on job_type: a job is to be delegated again, whereas a plain task can
    // be retried.
    EXPECT_EQ(require_task(db.conn(), job.id)->error,
              "Tavlen stopped while this job was running. Ask the leader to delegate it again.");
    const auto w = events(waiting.id);
    ASSERT_EQ(w.size(), 3u);
    // The event's note is a text of its own, shorter than the error on the task. The time is taken
    // from the event itself, so this compares the other fields.
    EXPECT_EQ(w[2], (TaskEvent{waiting.id, TaskStatus::WaitingForApproval, TaskStatus::Interrupted,
                               "Tavlen stopped while this task ran", w[2].at}));
    EXPECT_EQ(require_task(db.conn(), paused.id)->status, TaskStatus::Paused);
    EXPECT_EQ(require_task(db.conn(), queued.id)->status, TaskStatus::Queued);
    EXPECT_EQ(events(paused.id).size(), 2u);
    // Interrupted is not one of the statuses looked for, so a second run finds nothing to change.
    EXPECT_EQ(*interrupt_running_tasks(db.conn()), 0);
}

TEST_F(TasksTest, ModelChangeWritesNoEvent) {
    const auto t = add();
    // Added first, so that the task is switched to a provider that exists.
    db.add_provider("p2");
    ASSERT_TRUE(update_task_model(db.conn(), t.id, "p2", "bigger"));
    const auto changed = *require_task(db.conn(), t.id);
    EXPECT_EQ(changed.provider_id, "p2");
    EXPECT_EQ(changed.model_id, "bigger");
    // Still just the creation event: events record status changes, and the model is not one.
    EXPECT_EQ(events(t.id).size(), 1u);
}

}  // namespace
}  // namespace tavlen::storage
