// The task status commands: refusals and plain changes through tavlen-invoke as the window calls them,
// and, in the process, how they reach a task whose run is registered: its pause flag and its token,
// never its row.

#include "app/commands/task_status_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "core/runtime.hpp"
#include "storage/chats.hpp"
#include "storage/database.hpp"
#include "storage/providers.hpp"
#include "storage/tasks.hpp"
#include "storage/tool_actions.hpp"
#include "testing/fake_shell.hpp"
#include "testing/invoke_fixture.hpp"
#include "testing/temp_dir.hpp"
#include "testing/job_entries.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using storage::TaskStatus;

// Both suites start from this database: a loopback provider "o" and a workspace "w", the ids that
// row_sql writes into its rows. It holds no tasks, so a test inserts the ones it needs.
class TaskStatusFixture : public tavlen::testing::InvokeTest<json> {
  protected:
    // Checks use EXPECT because gtest's ASSERT returns from the function, which a constructor
    // can't do. The connection closes when the constructor ends, so the suites open the file
    // afresh.
    TaskStatusFixture() {
        fs::create_directories(data());
        auto db = storage::open_database(data() / "tavlen.sqlite");
        EXPECT_TRUE(db);
        EXPECT_TRUE(storage::insert_provider(db->connection, "o", "o",
                                             storage::ProviderKind::OpenAiCompatible, "http://127.0.0.1:9/v1",
                                             storage::ProviderScope::Loopback));
        EXPECT_TRUE(
            db->connection.execute("INSERT INTO workspaces (id, name, root_path, created_at, "
                                   "last_opened_at) VALUES ('w', 'w', ?1, 't', 't')",
                                   (dir_.path() / "w").string()));
    }

    // A task row as a test wants it: queued on the draft H unless told otherwise, updated_at "t0".
    struct Row {
        std::string id;
        std::string status = "queued";
        // JSON text, not a list. Tests that rely on the default insert H as a draft (or waiting on
        // one), which keeps a queued row from being started while the test looks at it.
        std::string depends_on = R"(["H"])";
        // Spliced straight after the last fixed column, so it must begin with a comma.
        // extra_values must begin with one too and give its values in the same order.
        std::string extra_columns = {};
        std::string extra_values = {};
        // Left empty, the title becomes "title " and the id, so row Q is called "title Q".
        std::string title = {};
    };
    // Builds the INSERT as text so that several rows can go into one batch. Values are pasted
    // between single quotes unescaped, so they must not contain one.
    static std::string row_sql(const Row& r) {
        // The position is one past the highest so far: the first row in an empty table gets 0 + 1
        // = 1, the next 2. Rows therefore stand in the order they are inserted.
        return fmt::format(
            "INSERT INTO tasks (id, workspace_id, title, prompt, provider_id, model_id, access, position, "
            "depends_on, status, created_at, updated_at{}) VALUES ('{}', 'w', '{}', 'p', 'o', 'm', 'ask', "
            "(SELECT COALESCE(MAX(position), 0) + 1 FROM tasks), '{}', '{}', 't0', 't0'{});",
            r.extra_columns, r.id, r.title.empty() ? "title " + r.id : r.title, r.depends_on, r.status,
            r.extra_values);
    }
};

// ---- through tavlen-invoke ----

class TaskStatusCommands : public TaskStatusFixture {
  protected:
    // Opens a connection for this one batch and closes it on return, before the test starts
    // tavlen-invoke on the same file. A failed ASSERT leaves this helper, not the test that called
    // it.
    void sql(const std::string& statement) {
        auto db = storage::open_database(data() / "tavlen.sqlite");
        ASSERT_TRUE(db->connection.execute_batch(statement)) << statement;
    }
    // Joins the rows into one batch in list order, which is also the order of their positions.
    void rows(std::initializer_list<Row> list) {
        std::string all;
        for (const auto& r : list) all += row_sql(r);
        sql(all);
    }
    // The whole board as one string, so a single comparison shows whether a task changed in a
    // field the board carries.
    std::string all_tasks() {
        auto db = storage::open_database(data() / "tavlen.sqlite");
        auto board = storage::load_task_board(db->connection);
        return board ? Json(*board).dump() : "";
    }
    // Reads the events from the file itself, apart from the task_events command. A failed read
    // comes back as an empty history, so tests check the size before they index.
    std::vector<storage::TaskEvent> history(const std::string& id) {
        auto db = storage::open_database(data() / "tavlen.sqlite");
        return storage::load_task_events(db->connection, id).value_or(std::vector<storage::TaskEvent>{});
    }
    // The input line for a command whose one argument is the task's id.
    static std::string on(std::string_view name, const std::string& id) { return call(name, {{"id", id}}); }
};

// Each refusal is checked three ways: its exact reply, no event, and an unchanged board. J is an
// ordinary queued row except for its job_type, which marks it as a delegated job.
TEST_F(TaskStatusCommands, RefusalsChangeNothingAndEmitNothing) {
    rows({{.id = "H", .status = "draft", .depends_on = "[]"},
          {.id = "Q"},
          {.id = "J", .extra_columns = ", job_type", .extra_values = ", 'review_diff'"},
          {.id = "C", .status = "completed", .extra_columns = ", finished_at", .extra_values = ", 't1'"},
          {.id = "P", .status = "paused"}});
    // Taken after the rows are in and before the commands run, to compare with the board at the
    // end.
    const std::string before = all_tasks();
    const auto invalid = [](const char* text) {
        return json({{"error", {{"code", "invalid_input"}, {"message", text}}}}).dump();
    };
    // J is queued, as Q is, yet resume gives Q the status refusal and J this one. The delegated
    // job is therefore recognised before its status is looked at.
    const std::string delegated =
        invalid("a delegated job can't be queued again; ask the leader to delegate it again");
    const std::string missing = R"({"error":{"code":"not_found","message":"task not found"}})";
    struct Case {
        std::string line;
        std::string want;
    };
    // An unknown id is not_found for the commands that change a task, while the two that just look
    // answer plainly: no history is an empty list, and an unknown workspace isn't busy.
    const std::vector<Case> cases = {
        {on("pause_task", "H"), invalid("only queued or running tasks can be paused")},
        {on("resume_task", "Q"), invalid("only paused tasks and drafts can be queued")},
        {on("resume_task", "J"), delegated},
        {on("retry_task", "J"), delegated},
        {on("cancel_task", "C"), invalid("the task has already finished")},
        {on("retry_task", "P"), invalid("only failed, cancelled or interrupted tasks can be retried")},
        {on("pause_task", "nope"), missing},
        {on("resume_task", "nope"), missing},
        {on("cancel_task", "nope"), missing},
        {on("retry_task", "nope"), missing},
        {on("delete_task", "nope"), missing},
        {on("task_events", "nope"), R"({"ok":[]})"},
        {call("workspace_busy", {{"workspaceId", "nope"}}), R"({"ok":false})"},
        {call("workspace_busy", {{"workspaceId", "w"}}), R"({"ok":false})"},
    };
    // The lines go to one invocation and are answered in order, so reply i belongs to case i. A
    // refusal must not keep the lines after it from being answered.
    std::string input;
    for (const auto& c : cases) input += c.line;
    const auto r = invoke(input);
    const auto answers = replies(r);
    // ASSERT, because the loop below indexes answers by case and would read past the end if a
    // reply were missing.
    ASSERT_EQ(answers.size(), cases.size()) << r.err;
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(answers[i], cases[i].want) << cases[i].line;
    EXPECT_EQ(events(r), std::vector<json>{});
    EXPECT_EQ(all_tasks(), before);
}

// One row for each way a status may change at the user's word: a draft and a paused task are
// queued, a failed one is retried, a queued one is cancelled.
TEST_F(TaskStatusCommands, ResumeRetryAndCancelWriteTheirNotes) {
    // H, queued by the test, still waits on the draft Z, so the queue starts nothing.
    rows({{.id = "Z", .status = "draft", .depends_on = "[]"},
          {.id = "H", .status = "draft", .depends_on = R"(["Z"])"},
          {.id = "P", .status = "paused"},
          {.id = "F",
           .status = "failed",
           .extra_columns = ", attempt, error, next_attempt_at, finished_at",
           .extra_values = ", 3, 'connection refused', '2030-01-01T00:00:00.000Z', 't1'"},
          {.id = "Q"}});
    // F's history is asked for last, in the same run, so it must already hold the event that the
    // retry wrote.
    const auto r = invoke(on("resume_task", "H") + on("resume_task", "P") + on("retry_task", "F") +
                          on("cancel_task", "Q") + on("task_events", "F"));
    const auto answers = replies(r);
    ASSERT_EQ(answers.size(), 5u) << r.err;
    const json drafted = ok(answers[0]), resumed = ok(answers[1]), retried = ok(answers[2]),
               cancelled = ok(answers[3]);
    EXPECT_EQ(drafted["status"], "queued");
    EXPECT_EQ(resumed["status"], "queued");
    EXPECT_EQ(retried["status"], "queued");
    // A retry keeps the attempt count and the last error, so 3 and "connection refused" survive.
    // It clears the time of the next attempt and the finish time, since neither holds for a queued
    // task.
    EXPECT_EQ(retried["attempt"], 3);
    EXPECT_EQ(retried["error"], "connection refused");
    EXPECT_EQ(retried["next_attempt_at"], nullptr);
    EXPECT_EQ(retried["finished_at"], nullptr);
    EXPECT_EQ(cancelled["status"], "cancelled");
    EXPECT_NE(cancelled["finished_at"], nullptr);
    // Each change is announced with the task it replied.
    const auto seen = events(r);
    // Five calls but four events: reading a history announces nothing.
    ASSERT_EQ(seen.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(seen[i]["task"], ok(answers[i]));

    const json f_history = ok(answers[4]);
    // One entry: the row was inserted directly as failed, which writes no history, so the retry's
    // event stands alone.
    ASSERT_EQ(f_history.size(), 1u);
    EXPECT_EQ(f_history[0]["from_status"], "failed");
    EXPECT_EQ(f_history[0]["to_status"], "queued");
    EXPECT_EQ(f_history[0]["note"], "retry requested by the user");
    const std::vector<std::pair<std::string, std::string>> notes = {
        {"H", "queued by the user"}, {"P", "queued by the user"}, {"Q", "cancelled by the user"}};
    // Drafts and paused tasks share one note, since both go through resume_task.
    for (const auto& [id, note] : notes) {
        const auto events = history(id);
        ASSERT_EQ(events.size(), 1u) << id;
        EXPECT_EQ(events[0].note, note) << id;
    }
}

// T has yet to run and K has completed, and both are deleted. A queued task waiting on T must not
// start as if T had finished, so D is paused; G, which waited on K, stays queued.
TEST_F(TaskStatusCommands, DeletingATaskPausesTheQueuedTasksWaitingOnIt) {
    auto db = storage::open_database(data() / "tavlen.sqlite");
    // K needs a real chat, to show that deleting a task leaves the chat it ran in.
    auto chat = storage::insert_session(db->connection, std::string("w"), "o", "m", "Ran before",
                                        storage::ChatMode::Chat, storage::AccessMode::Ask, {});
    ASSERT_TRUE(chat);
    rows({{.id = "H", .status = "draft", .depends_on = "[]"},
          {.id = "T", .title = "Dep"},
          {.id = "D", .depends_on = R"(["H", "T"])"},
          {.id = "E", .status = "draft", .depends_on = R"(["T"])"},
          {.id = "K",
           .status = "completed",
           .extra_columns = ", session_id, finished_at",
           .extra_values = fmt::format(", '{}', 't1'", chat->id)},
          {.id = "G", .depends_on = R"(["H", "K"])"}});
    // The sessions are listed after K is deleted, in the same run, so the list shows what that
    // deletion left.
    const auto r = invoke(on("delete_task", "T") + on("task_events", "T") + on("delete_task", "K") +
                          call("list_sessions", {{"workspaceId", "w"}}));
    const auto answers = replies(r);
    ASSERT_EQ(answers.size(), 4u) << r.err;
    EXPECT_EQ(answers[0], R"({"ok":null})");
    EXPECT_EQ(answers[1], R"({"ok":[]})");
    EXPECT_EQ(answers[2], R"({"ok":null})");
    EXPECT_EQ(ok(answers[3]).size(), 1u);
    EXPECT_EQ(ok(answers[3])[0]["id"], chat->id);

    const auto seen = events(r);
    // D's change is announced before T's deletion. Nothing is announced for E or G, whose rows
    // stay as they were.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0]["type"], "task_updated");
    EXPECT_EQ(seen[0]["task"]["id"], "D");
    EXPECT_EQ(seen[0]["task"]["status"], "paused");
    EXPECT_EQ(seen[1], json({{"type", "task_deleted"}, {"id", "T"}}));
    EXPECT_EQ(seen[2], json({{"type", "task_deleted"}, {"id", "K"}}));
    const auto d_history = history("D");
    ASSERT_EQ(d_history.size(), 1u);
    // The note names the deleted task by its title, "Dep", since its id T no longer leads to a
    // row.
    EXPECT_EQ(d_history[0].note,
              "\u201c"
              "Dep\u201d, which it waited on, was deleted before it completed; resume to run it anyway");
    // E waits on T as D does, but as a draft it isn't in the queue and has nothing to be paused
    // from.
    EXPECT_EQ(storage::get_task(db->connection, "E").value()->status, TaskStatus::Draft);
    EXPECT_EQ(storage::get_task(db->connection, "G").value()->status, TaskStatus::Queued);
    EXPECT_EQ(storage::get_task(db->connection, "T").value(), std::nullopt);
}

// ---- in the process, with runs registered as the queue and the chats register them ----

class TaskStatusRuns : public TaskStatusFixture {
  protected:
    // The base constructor has already made the database file, so this opens it again and moves
    // the connection into the state. The commands called here and the helpers below then share
    // that connection and its lock.
    TaskStatusRuns() : app_(shell_, runtime_) {
        auto db = storage::open_database(data() / "tavlen.sqlite");
        EXPECT_TRUE(db);
        state_ = &app_.register_state(std::make_unique<AppState>(
            core::UniqueFd(), std::move(*db), data(), ProviderContext({}, core::loopback_only_guard())));
    }
    // Members are destroyed in reverse order, app_ before runtime_. Stopping the runtime first
    // keeps its threads from working on state that is being torn down.
    ~TaskStatusRuns() override { runtime_.stop(); }

    // Goes through the state's own connection under its lock, so call it without holding that
    // lock.
    void rows(std::initializer_list<Row> list) {
        std::string all;
        for (const auto& r : list) all += row_sql(r);
        auto db = state_->db.lock();
        ASSERT_TRUE(db->connection.execute_batch(all));
    }
    // A missing row is recorded as a failure and a blank Task is returned, so the test can go on
    // without dereferencing nothing.
    storage::Task task(const std::string& id) {
        auto db = state_->db.lock();
        auto t = storage::get_task(db->connection, id);
        EXPECT_TRUE(t && *t) << id;
        return t && *t ? **t : storage::Task{};
    }
    std::vector<storage::TaskEvent> history(const std::string& id) {
        auto db = state_->db.lock();
        return storage::load_task_events(db->connection, id).value_or(std::vector<storage::TaskEvent>{});
    }
    // Calls the command function directly on the test's thread. The id is set under both argument
    // names so that workspace_busy, which takes a workspaceId, can share the helper.
    CommandResult call(CommandResult (*command)(App&, const Args&), const std::string& id) {
        Args args;
        args.set("id", id);
        args.set("workspaceId", id);
        return command(app_, args);
    }
    // Registers a run in workspace w on provider o under the given key. The returned handles share
    // the pause flag and token with the registry, so a test sees through them what a command did
    // to the run.
    RunHandles claim(const std::string& key, std::optional<std::string> task_id,
                     bool may_change_files = true) {
        auto handles =
            register_run(*state_, key, RunClaim{"w", "o", std::move(task_id), may_change_files, false});
        EXPECT_TRUE(handles);
        return handles ? *handles : RunHandles{};
    }
    // A new chat in workspace w. The lock is released on return, so the caller may then take it or
    // call a command.
    std::string chat() {
        auto db = state_->db.lock();
        auto session = storage::insert_session(db->connection, std::string("w"), "o", "m", "t",
                                               storage::ChatMode::Chat, storage::AccessMode::Ask, {});
        EXPECT_TRUE(session);
        return session ? session->id : "";
    }

    // Declared before app_, which is constructed from both runtime_ and shell_.
    core::Runtime runtime_{1, 1};
    tavlen::testing::FakeShell shell_;
    App app_;
    // Owned by app_; this is a borrowed pointer, valid as long as app_ lives.
    AppState* state_ = nullptr;
};

// Pause and cancel both reply with the row exactly as it was, because a running task's status is
// for its run to write. The effects show in the run's handles alone.
TEST_F(TaskStatusRuns, ARunningTaskIsAskedToPauseOrStopAndKeepsItsRow) {
    rows({{.id = "R", .status = "running"}});
    const auto before = task("R");
    const RunHandles run = claim("chat-r", "R");
    EXPECT_EQ(call(workspace_busy, "w"), Json(true));

    EXPECT_EQ(call(pause_task, "R"), Json(before));
    EXPECT_TRUE(run.pause->load());
    // Pausing must not cancel: the token would stop the run, while the flag asks it to pause.
    EXPECT_FALSE(run.cancel.is_cancelled());
    EXPECT_EQ(call(cancel_task, "R"), Json(before));
    EXPECT_TRUE(run.cancel.is_cancelled());
    // Cancelling is a request, so the task still counts as running and can't be deleted until its
    // run has let go.
    EXPECT_EQ(call(delete_task, "R"),
              std::unexpected(command_error(ErrorCode::Busy, "cancel the task before deleting it")));
    EXPECT_EQ(task("R"), before);
    EXPECT_EQ(history("R").size(), 0u);
    // No row changed, so no task_updated may be sent.
    EXPECT_EQ(shell_.events(), std::vector<std::string>{});

    release_run(*state_, "chat-r");
    // R's row still says running here, yet the workspace is free: busy is judged by the registered
    // runs, not by the status in the database.
    EXPECT_EQ(call(workspace_busy, "w"), Json(false));
    // A chat reply that only reads makes the workspace busy all the same.
    claim("chat-read", std::nullopt, false);
    EXPECT_EQ(call(workspace_busy, "w"), Json(true));
}

// Q has been claimed but is still queued, so its run doesn't own the status yet. The command
// writes paused itself and cancels the token, which keeps the claimed run from going on with a
// paused task.
TEST_F(TaskStatusRuns, PausingAClaimedQueuedTaskStopsItsRunBeforeItBegins) {
    rows({{.id = "H", .status = "draft", .depends_on = "[]"}, {.id = "Q"}});
    const RunHandles run = claim("chat-q", "Q");
    // The row alone would allow this, since a queued task can be deleted; the registered run is
    // what forbids it.
    EXPECT_EQ(call(delete_task, "Q"),
              std::unexpected(command_error(ErrorCode::Busy, "cancel the task before deleting it")));
    const auto paused = call(pause_task, "Q");
    ASSERT_TRUE(paused) << paused.error().message;
    EXPECT_EQ((*paused)["status"], "paused");
    EXPECT_TRUE(run.cancel.is_cancelled());
    // The flag is for a run under way. This one is stopped by its token, and the pause is already
    // in the row.
    EXPECT_FALSE(run.pause->load());
    const auto events = history("Q");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].note, "paused by the user");
    // Paused in the database, but the run is still registered, so deletion waits for its release.
    EXPECT_EQ(call(delete_task, "Q"),
              std::unexpected(command_error(ErrorCode::Busy, "cancel the task before deleting it")));
    release_run(*state_, "chat-q");
    EXPECT_EQ(call(delete_task, "Q"), Json(nullptr));
}

// Both cases differ just in when the user last wrote. A message from May is older than the pause
// in June, so the chat's job is stopped; one from July means the user has gone on there, so it is
// left running.
TEST_F(TaskStatusRuns, CancellingAPausedTaskSettlesTheTeamJobsOfItsIdleChat) {
    struct Case {
        const char* name;
        const char* message_at;  // the user's last message; the task paused at 2026-06-01
        bool settled;
    };
    for (const Case c : {Case{"nothing written since the pause", "2026-05-01T00:00:00.000Z", true},
                         Case{"the user went on in the chat", "2026-07-01T00:00:00.000Z", false}}) {
        SCOPED_TRACE(c.name);
        const std::string session = chat();
        // fmt prints a bool as a word, so the ids are "Ptrue" and "Pfalse". They must differ
        // because both cases use one database.
        const std::string id = fmt::format("P{}", c.settled);
        {
            // The lock is held for this block alone: cancel_task takes it again below.
            auto db = state_->db.lock();
            auto& conn = db->connection;
            ASSERT_TRUE(conn.execute_batch(row_sql({.id = id,
                                                    .status = "paused",
                                                    .depends_on = "[]",
                                                    .extra_columns = ", session_id",
                                                    .extra_values = fmt::format(", '{}'", session)})));
            // This event gives the time of the pause that the user's last message is compared
            // with.
            ASSERT_TRUE(
                conn.execute("INSERT INTO task_events (task_id, from_status, to_status, note, at) VALUES "
                             "(?1, 'running', 'paused', 'paused between steps', '2026-06-01T00:00:00.000Z')",
                             id));
            auto message = storage::insert_message(conn, session, storage::MessageRole::User, "go on", false);
            ASSERT_TRUE(message);
            // insert_message is given no time, so the message is moved to the case's date
            // afterwards.
            ASSERT_TRUE(conn.execute("UPDATE chat_messages SET created_at = ?2 WHERE id = ?1", message->id,
                                     std::string(c.message_at)));
        }
        auto entry = tavlen::testing::job_entry("job-" + id, session, "w");
        // Copied before the entry is moved into the registry. The copy shares its state with the
        // registered token, so it shows whether the job was stopped.
        const core::CancelToken job = entry.stop;
        agent::register_job(*state_->job_registry.lock(), std::move(entry), {});
        // Drops what the setup may have sent, so the list below holds the events of the cancel
        // alone.
        shell_.clear_events();

        const auto cancelled = call(cancel_task, id);
        ASSERT_TRUE(cancelled) << cancelled.error().message;
        EXPECT_EQ((*cancelled)["status"], "cancelled");
        EXPECT_EQ(history(id).back().note, "cancelled by the user");
        EXPECT_EQ(job.is_cancelled(), c.settled);
        std::vector<std::string> types;
        for (const auto& e : shell_.events()) types.push_back(json::parse(e)["event"]["type"]);
        // Settling the jobs comes first, so team_changed is sent before task_updated. When nothing
        // was settled, team_changed is left out.
        const std::vector<std::string> want = c.settled
                                                  ? std::vector<std::string>{"team_changed", "task_updated"}
                                                  : std::vector<std::string>{"task_updated"};
        EXPECT_EQ(types, want);
    }
}

// A delegated job that has passed its waits but has no run yet has only its own token: cancelling its
// task stops that job alone, and its runner, not the command, settles the job and the task.
TEST_F(TaskStatusRuns, CancellingAJobsTaskBeforeItsRunStopsOnlyThatJob) {
    // The chat both jobs are delegated from.
    const std::string leader = chat();
    // Stores a delegation as its chain of rows: the assistant's message, its team_delegate call,
    // the task, and the team job that ties them together. The job takes the id of the tool call,
    // which is returned to name its registry entry.
    const auto delegated = [&](const std::string& task_id) {
        auto db = state_->db.lock();
        auto& conn = db->connection;
        auto message = storage::insert_message(conn, leader, storage::MessageRole::Assistant, "", true);
        EXPECT_TRUE(message);
        storage::NewToolAction action{leader, message->id, "c-" + task_id, "team_delegate", "s", "{}",
                                      "o",    "m"};
        auto stored = storage::insert_tool_action(conn, action);
        EXPECT_TRUE(stored);
        EXPECT_TRUE(
            conn.execute_batch(row_sql({.id = task_id,
                                        .depends_on = "[]",
                                        .extra_columns = ", job_type, parent_session_id",
                                        .extra_values = fmt::format(", 'code_task', '{}'", leader)})));
        // The job is running while its task is still queued: the state between passing the waits
        // and getting a run.
        EXPECT_TRUE(
            conn.execute("INSERT INTO team_jobs (id, session_id, task_id, job_type, provider_id, model_id, "
                         "status, created_at) VALUES (?1, ?2, ?3, 'code_task', 'o', 'm', 'running', 't0')",
                         stored->id, leader, task_id));
        return stored->id;
    };
    // Both tasks wait without a run of their own.
    const std::string mine = delegated("J"), other = delegated("K");
    // Both entries share the chat, the workspace and the provider, so the task's id is what tells
    // them apart. A cancel that went by chat would stop K's job as well.
    auto other_entry = tavlen::testing::job_entry(other, leader, "w", agent::JobWaiting{"o"});
    auto mine_entry = tavlen::testing::job_entry(mine, leader, "w", agent::JobWaiting{"o"});
    const core::CancelToken mine_token = mine_entry.stop, other_token = other_entry.stop;
    {
        auto registry = state_->job_registry.lock();
        agent::register_job(*registry, std::move(other_entry), {});
        agent::register_job(*registry, std::move(mine_entry), {});
    }
    const auto before = task("J");
    shell_.clear_events();

    // The reply is the unchanged row, as for a running task: the token has been cancelled, and the
    // status is left to the job's runner.
    EXPECT_EQ(call(cancel_task, "J"), Json(before));
    EXPECT_TRUE(mine_token.is_cancelled());
    EXPECT_FALSE(other_token.is_cancelled());
    EXPECT_EQ(task("J"), before);
    EXPECT_TRUE(history("J").empty());
    EXPECT_EQ(shell_.events(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavlen::app
