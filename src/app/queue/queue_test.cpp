// The queue worker's choice of what starts in a pass, against the real run registry and database, with
// the chosen runs held in their slots: running limits, busy workspaces and servers, order, due times,
// dependencies, the team leader, and the start failures and load failures it reports.

#include "app/queue/queue.hpp"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/queue/task_queue_fixture.hpp"
#include "storage/team.hpp"
#include "testing/write_refusal.hpp"

namespace tavlen::app {
namespace {

using nlohmann::json;
using storage::Task;
using storage::TaskStatus;
using task_queue::TaskQueueScene;
using Titles = std::vector<std::string>;

// A chat reply (no task) registered in a workspace on a server.
void chat_runs(TaskQueueScene& s, const std::string& key, const std::string& workspace_id,
               const std::string& server, bool may_change_files = false) {
    // The empty third field marks the claim as having no task, which is what makes it a chat to
    // the running limits.
    RunClaim claim{workspace_id, server, std::nullopt};
    claim.may_change_files = may_change_files;
    // A failed ASSERT returns from this helper only, so the calling case would go on without the
    // chat it relies on.
    ASSERT_TRUE(register_run(*s.state_, key, claim));
}

// Each case gets a scene of its own, sets it up, runs one pass with choose() and compares the
// started titles in order. The setups leave one thing to hold a task back and make everything else
// roomy, so a wrong title points at a single rule.
TEST(QueueChoice, StartsWhatTheLimitsAndTheBusyWorkspacesAllow) {
    struct Case {
        const char* what;
        std::function<void(TaskQueueScene&)> setup;
        Titles started;
    };
    // Twelve tasks, each with its own workspace and server, so the limit of one per server never
    // bites and only max_running decides. Twelve is more than ten, so the upper cap shows: 25
    // still starts t0 to t9 and leaves t10 and t11, while 0 is raised to one start.
    const auto twelve = [](std::uint32_t max_running) {
        return [max_running](TaskQueueScene& s) {
            s.limits(max_running, 1);
            for (int i = 0; i < 12; ++i) {
                const std::string n = std::to_string(i);
                s.workspace("w" + n);
                s.provider("p" + n);
                s.task("t" + n, "w" + n, "p" + n);
            }
        };
    };
    // Three idle workspaces and two servers. Cases that name both servers use the second one to
    // show that a full server is not what held a task back.
    const auto two_servers = [](TaskQueueScene& s) {
        for (const char* w : {"a", "b", "c"}) s.workspace(w);
        s.provider("S");
        s.provider("T");
    };
    const std::vector<Case> cases = {
        {"max_running 0 runs one", twelve(0), {"t0"}},
        {"max_running 25 runs ten", twelve(25), {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"}},
        {"a chat fills its server but not the running count",
         [&](TaskQueueScene& s) {
             // Both limits are 1. The chat takes the only place on S, so "on S" waits, but it does
             // not count as a running task, so the one running place is still free for "on T".
             two_servers(s);
             s.limits(1, 1);
             chat_runs(s, "chat", "c", "S");
             s.task("on S", "a", "S");
             s.task("on T", "b", "T");
         },
         {"on T"}},
        {"a read-only run keeps its workspace busy",
         [&](TaskQueueScene& s) {
             // The chat claim keeps may_change_files false, and its server S is not the one the
             // tasks use. Only the busy workspace can hold back "in a".
             two_servers(s);
             s.limits(5, 5);
             chat_runs(s, "reader", "a", "S");
             s.task("in a", "a", "T");
             s.task("in b", "b", "T");
         },
         {"in b"}},
        {"one start per workspace",
         [&](TaskQueueScene& s) {
             // The two tasks use different servers and the limits leave room for both, so the
             // shared workspace alone stops "second".
             two_servers(s);
             s.limits(5, 5);
             s.task("first", "a", "S");
             s.task("second", "a", "T");
         },
         {"first"}},
        {"the first's server is full, the second waits too",
         [&](TaskQueueScene& s) {
             // The chat fills S, so "first" cannot start. T is idle, yet "second" must not
             // overtake an earlier task of the same workspace, so the pass starts nothing.
             two_servers(s);
             s.limits(5, 1);
             chat_runs(s, "chat", "c", "S");
             s.task("first", "a", "S");
             s.task("second", "a", "T");
         },
         {}},
        {"pinned first, then position; priority plays no part",
         [&](TaskQueueScene& s) {
             // Two places for three tasks, each in its own workspace. The pinned one goes first in
             // spite of position 9, then position 1 beats position 5, and the priority of 100 does
             // not help "urgent".
             two_servers(s);
             s.limits(2, 5);
             const auto plain = s.task("plain", "a", "S");
             const auto urgent = s.task("urgent", "b", "S");
             const auto pinned = s.task("pinned", "c", "S");
             s.sql("UPDATE tasks SET position = 1 WHERE id = ?1", plain.id);
             s.sql("UPDATE tasks SET position = 5, priority = 100 WHERE id = ?1", urgent.id);
             s.sql("UPDATE tasks SET position = 9, pinned = 1 WHERE id = ?1", pinned.id);
         },
         {"pinned", "plain"}},
        {"a next attempt at the pass's time is due",
         [&](TaskQueueScene& s) {
             // The scene's clock stands still, so the pass sees exactly now_: an attempt due at
             // that instant starts, and one due a single millisecond later does not.
             two_servers(s);
             s.limits(5, 5);
             s.sql("UPDATE tasks SET next_attempt_at = ?2 WHERE id = ?1", s.task("due", "a", "S").id,
                   core::format_time(s.now_));
             s.sql("UPDATE tasks SET next_attempt_at = ?2 WHERE id = ?1", s.task("later", "b", "S").id,
                   core::format_time(s.now_ + std::chrono::milliseconds(1)));
         },
         {"due"}},
        {"dependencies: failed blocks, missing is done, unreadable waits",
         [&](TaskQueueScene& s) {
             // The two tasks depended on live in workspace d, away from their dependents, so no
             // dependent is held back by a busy workspace. "unreadable" has a dependency list that
             // cannot be parsed: it does not start itself, and since it stays unfinished,
             // "waiting" does not start either.
             two_servers(s);
             s.workspace("d");
             s.limits(5, 5);
             const auto failed = s.task("failed", "d", "S");
             const auto unreadable = s.task("unreadable", "d", "S");
             s.sql("UPDATE tasks SET status = 'failed' WHERE id = ?1", failed.id);
             s.sql("UPDATE tasks SET depends_on = 'not a list' WHERE id = ?1", unreadable.id);
             // Adds a task on T and then overwrites its dependencies with a JSON list of one id,
             // for example ["no-such-task"]. The ids are not checked on this path, which is how
             // "orphan" comes to name a task that does not exist.
             const auto depend = [&](const std::string& title, const std::string& ws, const std::string& on) {
                 s.sql("UPDATE tasks SET depends_on = ?2 WHERE id = ?1", s.task(title, ws, "T").id,
                       json::array({on}).dump());
             };
             depend("blocked", "a", failed.id);
             depend("orphan", "b", "no-such-task");
             depend("waiting", "c", unreadable.id);
         },
         {"orphan"}},
        {"a team job's row is left alone",
         [&](TaskQueueScene& s) {
             // The row is queued, its workspace is idle and its server has room, so the job type
             // is the only reason left for not starting it.
             two_servers(s);
             s.sql("UPDATE tasks SET job_type = 'summarize_file' WHERE id = ?1", s.task("job", "a", "S").id);
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TaskQueueScene scene;
        c.setup(scene);
        // Empties the event list before the pass, so the check after it sees only what the pass
        // itself sent.
        scene.take_events();
        EXPECT_EQ(scene.choose(), c.started);
        // Nothing it left waiting was written or announced.
        EXPECT_TRUE(scene.take_events().empty());
        // Taken only after choose(), because the pass locks the database itself. Being declared
        // after the scene, the lock is also given back before the scene is destroyed.
        auto db = scene.state_->db.lock();
        const auto left = storage::load_unfinished_tasks(db->connection);
        // This holds for the started tasks too: choose() keeps their slots but never calls
        // run_task, so no row is marked running.
        for (const auto& t : left->tasks) EXPECT_EQ(t.attempt, 0u) << t.title;
    }
}

// The same deletion is tried without and with a team leader: alone, the task fails in the pass
// with a stored reason; with a leader, it starts on the leader's server and model.
TEST(QueueChoice, ATaskWithoutAServerFailsUnlessTheLeaderTakesIt) {
    TaskQueueScene alone;
    alone.workspace("a");
    alone.provider("S");
    const auto orphan = alone.task("orphan", "a", "S");
    // The server is deleted after the task was made, so the task is one that had a server and lost
    // it.
    alone.sql("DELETE FROM providers WHERE id = 'S'");
    EXPECT_TRUE(alone.choose().empty());
    const Task failed = alone.row(orphan.id);
    EXPECT_EQ(failed.status, TaskStatus::Failed);
    EXPECT_EQ(failed.error, "could not start: its model server was deleted");
    // The full reason is in the task's error; the history note stays short.
    EXPECT_EQ(alone.last_note(orphan.id), "could not start");
    EXPECT_EQ(TaskQueueScene::kinds(alone.take_events()), Titles{"task_updated:failed"});

    TaskQueueScene led;
    led.workspace("a");
    led.provider("S");
    led.provider("L");
    const auto follower = led.task("follower", "a", "S");
    led.sql("DELETE FROM providers WHERE id = 'S'");
    led.sql("INSERT INTO team_leader (id, provider_id, model_id) VALUES (1, 'L', ?1)",
            std::string("lead-model"));
    EXPECT_EQ(led.choose(), Titles{"follower"});
    const Task moved = led.row(follower.id);
    EXPECT_EQ(moved.provider_id, "L");
    // The fixture gives tasks the model "m", so this shows that the model moves along with the
    // server.
    EXPECT_EQ(moved.model_id, "lead-model");
    auto db = led.state_->db.lock();
    // The chat made for the run must name the same server and model as the moved task. The outer
    // test is for a failed read, the inner one for a missing row.
    const auto chat = storage::get_session(db->connection, *moved.session_id);
    ASSERT_TRUE(chat && *chat);
    EXPECT_EQ((*chat)->provider_id, "L");
    EXPECT_EQ((*chat)->model_id, "lead-model");
}

// A task the leader takes over, or that gets its chat, still starts when the write that records it fails;
// the failure is one line naming the task.
TEST(QueueChoice, AStartWhoseBookkeepingCannotBeStoredIsReportedAndGoesOn) {
    // The first text picks the write to refuse: an UPDATE OF trigger fires only for updates that
    // set that column, so the other writes of the start go through. The second is the expected
    // line, with {} for the task's id.
    const std::pair<std::string, std::string> cases[] = {
        {"UPDATE OF model_id ON tasks", "could not move task {} to the team leader's model"},
        {"UPDATE OF session_id ON tasks", "could not store the chat of task {}"},
    };
    for (const auto& [guarded, line] : cases) {
        SCOPED_TRACE(guarded);
        TaskQueueScene led;
        led.workspace("a");
        // S is not deleted here: a team leader takes the task over even when its own server still
        // exists, which is what brings about the refused model write.
        led.provider("S");
        led.provider("L");
        const auto follower = led.task("follower", "a", "S");
        led.sql("INSERT INTO team_leader (id, provider_id, model_id) VALUES (1, 'L', ?1)",
                std::string("lead-model"));
        led.sql(tavlen::testing::refusing_trigger(guarded));
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(led.choose(), Titles{"follower"});
        const std::string err = ::testing::internal::GetCapturedStderr();
        // The pattern comes from the table and not from a literal, so fmt::runtime is needed to
        // get past fmt's compile-time format check.
        EXPECT_TRUE(tavlen::testing::one_refusal_line(err, fmt::format(fmt::runtime(line), follower.id)));
    }
}

// Four passes: two that fail alike, one that works, and one that fails again. The repeated failure
// adds no line, and the working pass clears what was reported, so the last failure counts as new
// and the total is two.
TEST(QueueChoice, ALastingLoadFailureIsReportedOnce) {
    TaskQueueScene scene;
    const std::string leader_table =
        "CREATE TABLE team_leader (id INTEGER PRIMARY KEY CHECK (id = 1), provider_id TEXT NOT NULL "
        "REFERENCES "
        "providers (id) ON DELETE CASCADE, model_id TEXT NOT NULL)";
    ::testing::internal::CaptureStderr();
    scene.sql("DROP TABLE team_leader");
    scene.choose();
    scene.choose();
    scene.sql(leader_table);
    scene.choose();
    scene.sql("DROP TABLE team_leader");
    scene.choose();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The text stops before the closing bracket, so anything the database error adds after the
    // table name does not matter.
    const std::string line =
        "the queue starts no tasks: the team could not be read (no such table: team_leader";
    std::size_t count = 0;
    for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 2u) << err;
}

// Calls task_readiness directly with hand-made tasks, without a database or a pass.
TEST(QueueReadiness, DependenciesComeBeforeTheDueTime) {
    Task done, failed, open;
    done.id = "done";
    done.status = TaskStatus::Completed;
    failed.id = "failed";
    failed.status = TaskStatus::Interrupted;
    open.id = "open";
    open.status = TaskStatus::WaitingForApproval;
    // The map holds views and pointers, so the three tasks must outlive it.
    const TasksById by_id{{"done", &done}, {"failed", &failed}, {"open", &open}};
    // Times are fixed-width text, so comparing them as text compares them in time: a due time
    // ending in .001Z is later than this one.
    const std::string now = "2026-03-05T14:07:09.000Z";
    struct Case {
        std::optional<std::string> provider;
        std::vector<std::string> depends_on;
        std::optional<std::string> next_attempt_at;
        std::optional<std::string> leader;
        TaskReadiness want;
    };
    using K = TaskReadiness::Kind;
    // In the third case the missing and the completed ids drop out, while the repeated "open" is
    // listed twice. In the fourth, one failed dependency outranks the open ones around it and is
    // the only id returned. In the last, the due time is far off too, but the open dependency is
    // what gets reported.
    const std::vector<Case> cases = {
        {std::nullopt, {}, std::nullopt, std::nullopt, {K::NoModel, {}}},
        {std::nullopt, {}, std::nullopt, "L", {K::Ready, {}}},
        {"p", {"open", "gone", "done", "open"}, std::nullopt, std::nullopt, {K::Waiting, {"open", "open"}}},
        {"p", {"open", "failed", "open"}, std::nullopt, std::nullopt, {K::Blocked, {"failed"}}},
        {"p", {"done"}, "2026-03-05T14:07:09.001Z", std::nullopt, {K::Later, {}}},
        {"p", {"done"}, now, std::nullopt, {K::Ready, {}}},
        {"p", {"open"}, "2099-01-01T00:00:00.000Z", std::nullopt, {K::Waiting, {"open"}}},
    };
    for (const auto& c : cases) {
        Task t;
        t.provider_id = c.provider;
        t.depends_on = c.depends_on;
        t.next_attempt_at = c.next_attempt_at;
        EXPECT_EQ(task_readiness(t, by_id, now, c.leader), c.want) << ::testing::PrintToString(c.depends_on);
    }
}

}  // namespace
}  // namespace tavlen::app
