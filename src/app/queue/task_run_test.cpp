// A task's run from its claimed slot to its next status, with a stand-in reply and a fixed clock: how the
// reply's end sets the status, the retry back-off, the opening message of each start, the task's branch,
// and the user acting on the task while the run starts.

#include "app/queue/task_run.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/commands/git_commands.hpp"
#include "app/commands/task_status_commands.hpp"
#include "app/chat/scripted_chat_fixture.hpp"
#include "app/queue/task_queue_fixture.hpp"
#include "testing/git_fixture.hpp"
#include "testing/invoke_driver.hpp"
#include "testing/model_server_presets.hpp"
#include "testing/scripted_server.hpp"
#include "testing/job_entries.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using storage::AccessMode;
using storage::ApprovalMode;
using storage::Task;
using storage::TaskStatus;
using storage::TaskStatusChange;
using storage::TextChange;
using task_queue::reply_ending;
using Kind = RunOutcome::Kind;

class TaskRun : public task_queue::TaskQueueFixture {
  protected:
    TaskRun() {
        workspace("w");
        provider("p");
    }

    // Changes a task's status as a user's command would.
    void change(const std::string& id, TaskStatus status, std::string note) {
        // Writes straight to the store, so no event comes from the change itself and whatever a
        // test sees announced afterwards is the run's doing. Both texts are kept because the error
        // of the last attempt has to survive into the next opening message. A failed assertion
        // here leaves this helper, not the calling test.
        auto db = state_->db.lock();
        ASSERT_TRUE(storage::update_task_status_checked(
            db->connection, id, status,
            TaskStatusChange{TextChange::keep(), TextChange::keep(), std::move(note), false}));
    }
};

// Walks one fresh task per outcome through a single pass. None of these outcomes may lead to
// another start by itself, so each row ends with attempt 1 and no time for a next one.
TEST_F(TaskRun, TheWayTheReplyEndedSetsStatusNoteAndError) {
    struct Case {
        RunOutcome outcome;
        TaskStatus status;
        const char* note;
        std::optional<std::string> error;
    };
    // An outcome the user can continue from gives Paused and leaves the error empty; only Error
    // stores its message on the task. Its last field is false here, which fails the task on the
    // first attempt, while the same kind with true is queued again in the retry test below.
    const std::vector<Case> cases = {
        {{Kind::Done}, TaskStatus::Completed, "completed", std::nullopt},
        {{Kind::StepLimit},
         TaskStatus::Paused,
         "stopped at the step limit; resume to continue",
         std::nullopt},
        {{Kind::CutOff}, TaskStatus::Paused, "the reply was cut off; resume to continue", std::nullopt},
        {{Kind::Repeating},
         TaskStatus::Paused,
         "the model kept repeating the same call; resume to try again",
         std::nullopt},
        {{Kind::Empty}, TaskStatus::Paused, "the model returned nothing; resume to try again", std::nullopt},
        {{Kind::Cancelled}, TaskStatus::Cancelled, "cancelled", std::nullopt},
        {{Kind::Paused}, TaskStatus::Paused, "paused between steps", std::nullopt},
        {{Kind::Error, "the model server answered 500", false},
         TaskStatus::Failed,
         "failed",
         "the model server answered 500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        // The expected note doubles as the task's title, so the title that pass() returns tells
        // which case ran.
        const Task made = task(c.note, "w", "p");
        // Drops what creating the task announced, so that the list compared below begins with the
        // start.
        take_events();
        EXPECT_EQ(pass(reply_ending(c.outcome)), std::vector<std::string>{c.note});
        const Task done = row(made.id);
        EXPECT_EQ(done.status, c.status);
        EXPECT_EQ(done.attempt, 1u);
        EXPECT_EQ(done.error, c.error);
        EXPECT_EQ(done.next_attempt_at, std::nullopt);
        EXPECT_EQ(last_note(made.id), c.note);
        const auto events = take_events();
        // The order is part of the contract: both chat messages are announced before the task
        // shows as running, and the final status comes last.
        EXPECT_EQ(kinds(events),
                  (std::vector<std::string>{"chat_message_started:user", "chat_message_started:assistant",
                                            "task_updated:running",
                                            "task_updated:" + std::string(storage::to_text(c.status))}));
        EXPECT_EQ(events[0]["message"]["content"], made.prompt);
        // The slot has to be free once the run has ended; one left held would keep this chat
        // marked as running with no reply behind it.
        EXPECT_FALSE(is_session_running(*state_, *done.session_id));
    }
}

// Follows one task through its automatic retries. Start 1 fails and waits 15 seconds, start 2
// fails and waits 30, and start 3 fails for good, with the attempt count on the row deciding which
// of these applies.
TEST_F(TaskRun, ALostConnectionRetriesAfterFifteenThenThirtySecondsThenFails) {
    const Task made = task("flaky", "w", "p");
    // The true marks an error that may be retried. The text is the same at each start, so the
    // different endings can come only from the attempt count.
    const RunOutcome lost{Kind::Error, "connection refused", true};
    // What one start should leave behind; an empty wait means that no further start is planned.
    struct Start {
        TaskStatus status;
        std::optional<std::chrono::seconds> wait;
        const char* note;
    };
    const std::vector<Start> starts = {
        {TaskStatus::Queued, std::chrono::seconds(15),
         "connection failed before any change; retrying automatically"},
        {TaskStatus::Queued, std::chrono::seconds(30),
         "connection failed before any change; retrying automatically"},
        {TaskStatus::Failed, std::nullopt, "failed"},
    };
    for (std::size_t i = 0; i < starts.size(); ++i) {
        SCOPED_TRACE(i + 1);
        ASSERT_EQ(pass(reply_ending(lost)).size(), 1u);
        const Task after = row(made.id);
        EXPECT_EQ(after.attempt, i + 1);
        EXPECT_EQ(after.status, starts[i].status);
        EXPECT_EQ(after.error, "connection refused");
        EXPECT_EQ(last_note(made.id), starts[i].note);
        // The last row has no next time, so the checks on when the task is due would have nothing
        // to compare with.
        if (!starts[i].wait) break;
        // The clock stands still during a pass, so the stored text can be compared exactly instead
        // of within a tolerance.
        EXPECT_EQ(after.next_attempt_at, core::format_time(now_ + *starts[i].wait));
        // Not due a moment before; due at exactly that time.
        now_ += *starts[i].wait - std::chrono::milliseconds(1);
        // At 14.999 of the 15 seconds the pass must pick nothing. The last millisecond is added
        // afterwards, so the pass at the top of the next round runs at exactly the due time.
        EXPECT_TRUE(pass(reply_ending(lost)).empty());
        now_ += std::chrono::milliseconds(1);
    }

    // The user's retry gets one more start, not three: the same error fails it at once.
    Args args;
    // The retry command keeps the count at 3 instead of starting over, so the next start is number
    // 4, already past the last automatic retry. The clock is not moved before that pass, which
    // shows that a retried task is due at once.
    args.set("id", made.id);
    const auto retried = retry_task(app_, args);
    ASSERT_TRUE(retried) << retried.error().message;
    EXPECT_EQ((*retried)["status"], "queued");
    EXPECT_EQ((*retried)["attempt"], 3);
    EXPECT_EQ(pass(reply_ending(lost)), std::vector<std::string>{"flaky"});
    const Task again = row(made.id);
    EXPECT_EQ(again.status, TaskStatus::Failed);
    EXPECT_EQ(again.attempt, 4u);
    EXPECT_EQ(again.next_attempt_at, std::nullopt);
    EXPECT_EQ(last_note(made.id), "failed");
}

// Takes one task through four starts and reads the user message each one wrote. The steps build on
// each other: the error left by one start is quoted by the next, so their order cannot be changed.
TEST_F(TaskRun, EachStartOpensWithWhatTheModelNeedsToKnow) {
    const Task made = task("opening", "w", "p");
    const auto opening = [&](const std::string& session) { return messages(session).at(0).content; };
    // Searches from the end because the assistant's message of the same start follows the user's.
    // A chat without any user message gives an empty text, which fails the comparison.
    const auto newest_user_text = [&](const std::string& session) {
        const auto all = messages(session);
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->role == storage::MessageRole::User) return it->content;
        return std::string();
    };

    // First start: the prompt exactly, in a chat of the task's own.
    ASSERT_EQ(pass(reply_ending({Kind::StepLimit})).size(), 1u);
    const std::string first_chat = *row(made.id).session_id;
    EXPECT_EQ(opening(first_chat), "Do opening.");
    // The history begins with the creation at index 0, so the first start is at 1. The step limit
    // and the resume take 2 and 3, which puts the second start at index 4 further down.
    EXPECT_EQ(history(made.id).at(1).note, "started");

    // Resumed after a pause, nothing went wrong: carry on.
    change(made.id, TaskStatus::Queued, "resumed by the user");
    // This is start 2 and its error may be retried, so the task goes back to the queue with a wait
    // of 30 seconds. The minute added to the clock below covers that wait; without it the next
    // pass would find nothing due.
    ASSERT_EQ(pass(reply_ending({Kind::Error, "connection reset", true})).size(), 1u);
    EXPECT_EQ(newest_user_text(first_chat), "Please continue where you left off.");
    EXPECT_EQ(history(made.id).at(4).note, "restarted");

    // Queued again after a failure, the chat still holds the attempt.
    now_ += std::chrono::minutes(1);
    // The opening is written before the reply runs, so it quotes the error of start 2, "connection
    // reset". The error given here appears first in the opening of start 4.
    ASSERT_EQ(pass(reply_ending({Kind::Error, "connection reset again", false})).size(), 1u);
    EXPECT_EQ(
        newest_user_text(first_chat),
        "The previous attempt did not finish (connection reset). Check the current state of the workspace, "
        "then continue the task.");

    // The chat was deleted: a new one, told what it cannot see.
    sql("DELETE FROM chat_sessions WHERE id = ?1", first_chat);
    // After the failure the task would not start again by itself, so it is queued by hand. The
    // stored error stays on the row, and the opening text expected below depends on it.
    change(made.id, TaskStatus::Queued, "retry requested by the user");
    ASSERT_EQ(pass(reply_ending({Kind::Done})).size(), 1u);
    const Task last = row(made.id);
    ASSERT_TRUE(last.session_id);
    EXPECT_NE(*last.session_id, first_chat);
    EXPECT_EQ(
        opening(*last.session_id),
        "The previous attempt at this task did not finish (connection reset again), and what it did is no "
        "longer in this chat. Check the current state of the workspace, don't repeat what is already done, "
        "then finish the task.\n\nThe task:\n\nDo opening.");
    EXPECT_EQ(last.status, TaskStatus::Completed);
    EXPECT_EQ(last.attempt, 4u);
}

// Checks the choice of text on its own, without a store or a run. The order of the rules matters:
// attempt 0 gives the bare prompt whatever else is set, then an empty chat decides, then a stored
// error, and only then the pause.
TEST(TaskOpening, TextDependsOnAttemptErrorMessagesAndPause) {
    Task t;
    t.prompt = "P";
    struct Case {
        std::uint32_t attempt;
        std::optional<std::string> error;
        std::size_t messages;
        bool resumed;
        const char* want;
    };
    // The rows set the rules against each other. With attempt 2, error "X" and a resume from
    // pause, the error wins over "Please continue"; an empty error counts as none; and with 0
    // messages the prompt is repeated even after a pause, because the chat no longer holds it.
    const std::vector<Case> cases = {
        {0, "old", 5, true, "P"},
        {1, std::nullopt, 2, true, "Please continue where you left off."},
        {1, "", 2, true, "Please continue where you left off."},
        {1, std::nullopt, 2, false,
         "The previous attempt did not finish. Check the current state of the workspace, then continue the "
         "task."},
        {2, "X", 2, true,
         "The previous attempt did not finish (X). Check the current state of the workspace, then continue "
         "the task."},
        {1, std::nullopt, 0, true,
         "The previous attempt at this task did not finish, and what it did is no longer in this chat. Check "
         "the "
         "current state of the workspace, don't repeat what is already done, then finish the task.\n\nThe "
         "task:\n\nP"},
    };
    for (const auto& c : cases) {
        t.attempt = c.attempt;
        t.error = c.error;
        EXPECT_EQ(task_opening_text(t, c.messages, c.resumed), c.want) << c.attempt << " " << c.messages;
    }
}

// Covers three moments at which a user can get in between: after the pass chose the task, after
// its token was cancelled, and while its reply runs. In each the run has to notice that the row is
// no longer as it was loaded and must not write over it.
TEST_F(TaskRun, TheUserActingDuringTheStartKeepsTheLastWord) {
    // Paused after the pass chose it: stays paused, nothing announced.
    const Task paused = task("paused", "w", "p");
    take_events();
    // The second argument runs between the choice and the start, with the task as it was loaded.
    // The pass still names the task because it did choose it; the attempt of 0 shows that the
    // start was given up before the mark as running.
    EXPECT_EQ(pass(reply_ending({Kind::Done}),
                   [&](Task& t, RunContext&) { change(t.id, TaskStatus::Paused, "paused by the user"); }),
              std::vector<std::string>{"paused"});
    EXPECT_EQ(row(paused.id).status, TaskStatus::Paused);
    EXPECT_EQ(row(paused.id).attempt, 0u);
    EXPECT_TRUE(take_events().empty());
    EXPECT_FALSE(is_session_running(*state_, *row(paused.id).session_id));

    // Its token cancelled while it is still queued.
    const Task cancelled = task("cancelled", "w", "p");
    take_events();
    // Only the token is cancelled and the row still says queued, so the run itself has to write
    // the cancelled status. It does so before it opens the chat, hence the single event and no
    // messages.
    pass(reply_ending({Kind::Done}), [](Task&, RunContext& reply) { reply.cancel.cancel(); });
    EXPECT_EQ(row(cancelled.id).status, TaskStatus::Cancelled);
    EXPECT_EQ(last_note(cancelled.id), "cancelled by the user");
    EXPECT_EQ(kinds(take_events()), std::vector<std::string>{"task_updated:cancelled"});
    EXPECT_FALSE(is_session_running(*state_, *row(cancelled.id).session_id));

    // Deleted while its reply runs: nothing written at the end.
    const Task deleted = task("deleted", "w", "p");
    take_events();
    const ReplyRunner deleting = [this, id = deleted.id](RunContext& run,
                                                         std::string) -> core::Task<RunOutcome> {
        sql("DELETE FROM tasks WHERE id = ?1", id);
        release_run(*state_, run.session_id);
        co_return RunOutcome{Kind::Done};
    };
    pass(deleting);
    // There is no fourth event: the final status finds no row to change, so nothing is announced
    // for a task that is gone.
    EXPECT_EQ(kinds(take_events()),
              (std::vector<std::string>{"chat_message_started:user", "chat_message_started:assistant",
                                        "task_updated:running"}));
    auto db = state_->db.lock();
    // The outer result says that the query worked, the inner one that there is no row. The end of
    // the run must not bring the task back.
    EXPECT_FALSE(*storage::get_task(db->connection, deleted.id));
}

// Lets the start fail halfway, after the user's message and before the assistant's, to show that a
// start is written as a whole or not at all.
TEST_F(TaskRun, AStoreFailureBeforeTheReplyFailsTheTaskAndLeavesNoStreamingMessage) {
    const Task made = task("unlucky", "w", "p");
    // ABORT undoes just the insert that hit the trigger. The earlier writes of the start disappear
    // only when the whole transaction is rolled back, which the empty chat and the attempt of 0
    // check below.
    sql("CREATE TRIGGER no_assistant BEFORE INSERT ON chat_messages WHEN NEW.role = 'assistant' "
        "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    take_events();
    EXPECT_EQ(pass(reply_ending({Kind::Done})).size(), 1u);
    const Task failed = row(made.id);
    EXPECT_EQ(failed.status, TaskStatus::Failed);
    EXPECT_EQ(failed.error, "it could not be started (disk is full)");
    EXPECT_EQ(last_note(made.id), "could not start");
    // The mark and the opening went back with the failed message.
    EXPECT_EQ(failed.attempt, 0u);
    EXPECT_TRUE(messages(*failed.session_id).empty());
    // No chat message may be announced here, since a client would then show a message that the
    // store does not hold.
    EXPECT_EQ(kinds(take_events()), std::vector<std::string>{"task_updated:failed"});
    EXPECT_FALSE(is_session_running(*state_, *failed.session_id));
}

// Real repositories: each case puts the workspace in a state and starts a task that belongs on feature-x.
TEST_F(TaskRun, ATaskGoesOnItsBranchWhenTheTreeAllowsIt) {
    // The cases share one repository and each starts from the state the one before left, so they
    // have to stay in this order. The branch is made from the only commit, so both branches hold
    // the same a.txt.
    tavlen::testing::GitSandbox git;
    const fs::path repo = git.make_repo("repo");
    git.commit_file(repo, "a.txt", "one\n");
    git.git(repo, {"branch", "feature-x"});
    workspace("g", repo);
    const auto head = [&] { return git.git(repo, {"rev-parse", "--abbrev-ref", "HEAD"}); };
    // Sets the branch directly in the row after the task is created. The returned copy was read
    // before that and does not show the branch, so the cases use it only for its id.
    const auto branch_task = [&](const std::string& title) {
        const Task t = task(title, "g", "p");
        sql("UPDATE tasks SET branch = 'feature-x' WHERE id = ?1", t.id);
        take_events();
        return t;
    };

    // A clean tree on main moves to the branch before the reply starts.
    const Task clean = branch_task("clean");
    pass(reply_ending({Kind::Done}));
    EXPECT_EQ(head(), "feature-x\n");
    const auto moved = take_events();
    ASSERT_FALSE(moved.empty());
    // The switch is announced ahead of the opening message, so a client learns of the new branch
    // before the reply begins to work on it.
    EXPECT_EQ(moved[0], (json{{"type", "git_changed"}, {"workspace_id", "g"}}));
    EXPECT_EQ(kinds(moved)[1], "chat_message_started:user");
    EXPECT_EQ(row(clean.id).status, TaskStatus::Completed);

    // Already there: the changed file is none of its business.
    tavlen::testing::GitSandbox::write(repo, "a.txt", "changed\n");
    // The tree is dirty, which would refuse a switch, but no switch is needed. The status output
    // afterwards shows the edit still there and still unstaged.
    const Task there = branch_task("there");
    pass(reply_ending({Kind::Done}));
    EXPECT_EQ(row(there.id).status, TaskStatus::Completed);
    EXPECT_EQ(git.git(repo, {"status", "--porcelain"}), " M a.txt\n");

    // Detached with an untracked file: no start.
    git.git(repo, {"checkout", "-q", "--", "a.txt"});
    // Restoring a.txt first leaves new.txt as the only difference, so this shows that an untracked
    // file alone counts as an uncommitted change. Without a branch name to report, the error
    // speaks of a detached HEAD.
    git.git(repo, {"checkout", "-q", "--detach"});
    tavlen::testing::GitSandbox::write(repo, "new.txt", "x\n");
    const Task detached = branch_task("detached");
    pass(reply_ending({Kind::Done}));
    EXPECT_EQ(row(detached.id).status, TaskStatus::Failed);
    EXPECT_EQ(row(detached.id).error,
              "could not start: it belongs on feature-x, but a detached HEAD has uncommitted changes; commit "
              "or set "
              "them aside, then retry");
    EXPECT_EQ(last_note(detached.id), "could not start");
    EXPECT_EQ(kinds(take_events()), std::vector<std::string>{"task_updated:failed"});

    // On main while a worker changes files there directly: waits, quietly.
    fs::remove(repo / "new.txt");
    // The tree is clean again, so only the registered job can hold the task back. A leftover file
    // would give a second reason and blur the result.
    git.git(repo, {"checkout", "-q", "main"});
    agent::register_job(*state_->job_registry.lock(),
                        tavlen::testing::job_entry("J", "leader-chat", "g", agent::JobWaiting{"local"}, true), {});
    const Task waiting = branch_task("waiting");
    // The task was chosen, so its title is returned, yet it stays queued with no attempt counted.
    // The slot has to be free as well, or a later pass could not start the task once the job is
    // done.
    EXPECT_EQ(pass(reply_ending({Kind::Done})), std::vector<std::string>{"waiting"});
    EXPECT_EQ(row(waiting.id).status, TaskStatus::Queued);
    EXPECT_EQ(row(waiting.id).attempt, 0u);
    EXPECT_EQ(head(), "main\n");
    EXPECT_TRUE(take_events().empty());
    EXPECT_TRUE(running_runs_snapshot(*state_).empty());

    // The user's own branch switch meets the same worker.
    std::promise<GitCommandResult> switched;
    // The lambda is a temporary that is gone before the coroutine needs to finish, so it captures
    // nothing and gets the app and the promise as parameters. Waiting on the future below keeps
    // the promise alive until the result is set.
    runtime_.spawn([](App& app, std::promise<GitCommandResult>& out) -> core::Task<void> {
        out.set_value(co_await git_switch_branch(app, "g", "feature-x", false));
    }(app_, switched));
    const GitCommandResult refused = switched.get_future().get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        serialize_command_error(refused.error()),
        R"({"code":"invalid_input","message":"a worker is changing files in this workspace (job J); wait for it to finish"})");
}

// A port on 127.0.0.1 where nothing listens.
int closed_loopback_port() {
    // Binding to port 0 lets the system pick a free port, and getsockname reads which one it was.
    // The socket never listens and is closed before the return, so a connection to that port is
    // refused at once instead of timing out.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), size), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size), 0);
    ::close(fd);
    return ntohs(at.sin_port);
}

// Seconds since the epoch of a store time text.
double seconds_of(const std::string& text) {
    // Turns a UTC text into a number so that two times can be subtracted. For
    // 1970-01-01T00:00:01.250Z the year becomes 70 and the month 0, as tm counts them, and the
    // result is 1.25. timegm reads the fields as UTC, where mktime would apply the local time
    // zone.
    std::tm tm{};
    int ms = 0;
    EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                          &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms),
              7)
        << text;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<double>(timegm(&tm)) + ms / 1000.0;
}

// The whole program on its data folder, with a model server scripted on loopback: the queue worker finds
// the task on its own, and the driver's input stays open until the task has ended.
class TaskRunInvoke : public ::testing::Test {
  protected:
    TaskRunInvoke() {
        server_.load_script(tavlen::testing::openai_preset(std::vector<json>{
            {{"id", "m"}, {"object", "model"}, {"owned_by", "x"}, {"max_model_len", 32768}}}));
        // Both folders have to exist first: the database is opened inside one, and fs::canonical
        // throws for a path that is missing.
        fs::create_directories(root_);
        fs::create_directories(data());
        tavlen::testing::GitSandbox::write(root_, "a.txt", "one\n");
        auto db = storage::open_database(data() / "tavlen.sqlite");
        EXPECT_TRUE(db);
        EXPECT_TRUE(
            db->connection.execute("INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) "
                                   "VALUES ('w', 'w', ?1, 't', 't')",
                                   fs::canonical(root_).string()));
    }
    fs::path data() const { return dir_.path() / "data"; }

    // Kept apart from the constructor because the address differs by test: the scripted server or
    // a port that refuses. It has to come before run_until(), whose task names this provider.
    void server_at(const std::string& base_url) {
        auto db = storage::open_database(data() / "tavlen.sqlite");
        EXPECT_TRUE(storage::insert_provider(db->connection, "o", "o",
                                             storage::ProviderKind::OpenAiCompatible, base_url,
                                             storage::ProviderScope::Loopback));
    }
    // Creates the task through the program, then runs it until a started task is announced in `status`,
    // approving what waits for approval. The task as created.
    json run_until(const char* access, const std::string& status) {
        tavlen::testing::InvokeSession session(TAVLEN_INVOKE, data());
        session.send("create_task", json{{"input",
                                          {{"workspace_id", "w"},
                                           {"title", "Tidy a.txt"},
                                           {"prompt", kPrompt},
                                           {"provider_id", "o"},
                                           {"model_id", "m"},
                                           {"access", access},
                                           {"approval", "manual"},
                                           {"priority", 50},
                                           {"depends_on", json::array()},
                                           {"draft", false},
                                           {"branch", nullptr}}}}
                                        .dump());
        // Approval is given from inside the wait, because the task cannot reach its final status
        // while an action is pending. The 6 is the length of "event ".
        session.wait_for([&](const std::string& line) {
            if (!line.starts_with("event ")) return false;
            const json e = json::parse(line.substr(6))["event"];
            if (e["type"] == "tool_action_updated" && e["action"]["status"] == "awaiting_approval")
                session.send("decide_action",
                             json{{"actionId", e["action"]["id"]}, {"approve", true}}.dump());
            // The attempt check matters when waiting for "queued": the new task is announced as
            // queued too, but with attempt 0. Only the return to the queue after a start has 1.
            return e["type"] == "task_updated" && e["task"]["status"] == status && e["task"]["attempt"] > 0;
        });
        run_ = session.finish();
        EXPECT_EQ(run_.exit_code, 0) << run_.err;
        // create_task is the first command sent, so the first line with an ok is its reply;
        // answers to approvals come later.
        for (const auto& line : run_.lines)
            if (line.starts_with(R"({"ok":)")) return json::parse(line)["ok"];
        ADD_FAILURE() << "create_task did not reply";
        return json::object();
    }
    // The events of the run, after the created task's own announcement.
    std::vector<json> events_after_creation() const {
        std::vector<json> seen = events(run_);
        EXPECT_FALSE(seen.empty());
        // An EXPECT does not stop the function, so without this return the lines below would index
        // an empty list.
        if (seen.empty()) return seen;
        EXPECT_EQ(seen[0]["type"], "task_updated");
        EXPECT_EQ(seen[0]["task"]["status"], "queued");
        seen.erase(seen.begin());
        return seen;
    }
    static std::vector<json> events(const tavlen::testing::InvokeRun& r) {
        std::vector<json> out;
        for (const auto& line : r.lines)
            if (line.starts_with("event ")) out.push_back(json::parse(line.substr(6))["event"]);
        return out;
    }
    // The task's statuses as its events announced them, in order.
    static std::vector<std::string> statuses(const std::vector<json>& seen) {
        std::vector<std::string> out;
        for (const auto& e : seen)
            if (e["type"] == "task_updated") out.push_back(e["task"]["status"]);
        return out;
    }

    // The line break, the indentation and the trailing space are deliberate: the tests expect the
    // prompt in the chat unchanged, so any trimming on the way would show.
    static constexpr const char* kPrompt = "Make a.txt say two.\n  Keep the line break. ";
    tavlen::testing::ScriptedServer server_;
    tavlen::testing::TempDir dir_;
    // Built from dir_, so it has to be declared after it; members are initialized in the order of
    // their declaration.
    fs::path root_ = dir_.path() / "ws";
    tavlen::testing::InvokeRun run_;
};

TEST_F(TaskRunInvoke, AQueuedTaskRunsInAChatOfItsOwn) {
    server_.enqueue(scripted_chat::kOpenAiChat, scripted_chat::plain_answer("Done."));
    server_at(server_.base_url() + "v1");
    const json made = run_until("ask", "completed");
    const auto seen = events_after_creation();
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0]["type"], "chat_message_started");
    EXPECT_EQ(seen[0]["message"]["role"], "user");
    EXPECT_EQ(seen[0]["message"]["content"], kPrompt);
    EXPECT_EQ(seen[1]["message"]["role"], "assistant");
    EXPECT_EQ(seen[2]["type"], "task_updated");
    EXPECT_EQ(seen[2]["task"]["status"], "running");
    EXPECT_EQ(seen[2]["task"]["attempt"], 1);
    EXPECT_EQ(statuses(seen), (std::vector<std::string>{"running", "completed"}));
    const auto finished =
        std::find_if(seen.begin(), seen.end(), [](const json& e) { return e["type"] == "chat_finished"; });
    ASSERT_NE(finished, seen.end());
    EXPECT_EQ((*finished)["message"]["content"], "Done.");
    // The reply's end must not be the last event: the task is marked completed after its chat has
    // finished.
    EXPECT_LT(finished - seen.begin(), static_cast<std::ptrdiff_t>(seen.size()) - 1);

    auto db = storage::open_database(data() / "tavlen.sqlite");
    const auto task = *storage::get_task(db->connection, made["id"].get<std::string>());
    EXPECT_EQ(task->attempt, 1u);
    std::vector<std::optional<std::string>> notes;
    const auto history = storage::load_task_events(db->connection, task->id);
    for (const auto& e : *history) notes.push_back(e.note);
    EXPECT_EQ(notes, (std::vector<std::optional<std::string>>{"created", "started", "completed"}));
    // The task's own chat takes title, access and approval from the task, so a change in how chats
    // are created for tasks shows up here.
    const auto chat = *storage::get_session(db->connection, *task->session_id);
    EXPECT_EQ(chat->title, "Tidy a.txt");
    EXPECT_EQ(chat->access, AccessMode::Ask);
    EXPECT_EQ(chat->approval, ApprovalMode::Manual);
    EXPECT_EQ(chat->mode, storage::ChatMode::Chat);
    EXPECT_TRUE(chat->skills.empty());
}

TEST_F(TaskRunInvoke, AnEditWaitsForApprovalAndTheTaskWithIt) {
    // The task needs two model requests: the first answer asks for the edit, and the second comes
    // after the tool result. Replacing just "one" leaves the line break, so the file ends as "two"
    // with its newline.
    server_.enqueue(scripted_chat::kOpenAiChat,
                    tavlen::testing::openai_stream_answer({
                        scripted_chat::chunk(scripted_chat::call_delta(
                            0, "c1", "edit_file", R"({"path":"a.txt","old_text":"one","new_text":"two"})")),
                        scripted_chat::chunk(json::object(), "tool_calls"),
                    }));
    server_.enqueue(scripted_chat::kOpenAiChat, scripted_chat::plain_answer("Done."));
    server_at(server_.base_url() + "v1");
    run_until("edit", "completed");
    const auto seen = events_after_creation();
    // Waiting for approval is a status of its own within the same start, so running appears twice
    // although the task was started once.
    EXPECT_EQ(statuses(seen),
              (std::vector<std::string>{"running", "waiting_for_approval", "running", "completed"}));
    std::ifstream edited(root_ / "a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(edited), {}), "two\n");
}

TEST_F(TaskRunInvoke, AServerThatRefusesTheConnectionQueuesTheTaskAgain) {
    server_at(fmt::format("http://127.0.0.1:{}/v1", closed_loopback_port()));
    // Stops at the return to the queue, without sitting through the wait for the next start.
    const json made = run_until("ask", "queued");
    const json requeued = events_after_creation().back()["task"];
    EXPECT_EQ(requeued["attempt"], 1);
    ASSERT_TRUE(requeued["next_attempt_at"].is_string());
    auto db = storage::open_database(data() / "tavlen.sqlite");
    const auto history = *storage::load_task_events(db->connection, made["id"].get<std::string>());
    EXPECT_EQ(history.back().note, "connection failed before any change; retrying automatically");
    // The due time and the history entry may come from two readings of the real clock, so the 15
    // seconds of the first retry are checked to within one second.
    EXPECT_NEAR(seconds_of(requeued["next_attempt_at"]) - seconds_of(history.back().at), 15.0, 1.0);
}

// The user steers a running task only through its run: pause ends it at the next step boundary, resume
// restarts it with a continuation, cancel stops it, and the row is the run's to write meanwhile.
TEST_F(TaskRunInvoke, PauseAndCancelReachARunningTaskThroughItsRun) {
    using scripted_chat::call_delta;
    using scripted_chat::chunk;
    // The first task's first step waits at a gate; after the restart it answers. The second task's step
    // waits at a gate nobody opens.
    auto held = tavlen::testing::openai_stream_answer(
        {chunk(call_delta(0, "c1", "workspace_list", "{}")), chunk(json::object(), "tool_calls")});
    // The gate stands before the first byte of the answer, so the step cannot end before the test
    // opens it. That leaves time to pause the task while it is certainly running.
    held.body.insert(held.body.begin(), tavlen::testing::BodyAction::wait_gate("step"));
    server_.enqueue(scripted_chat::kOpenAiChat, std::move(held));
    server_.enqueue(scripted_chat::kOpenAiChat, scripted_chat::plain_answer("Done."));
    auto hanging = tavlen::testing::openai_stream_answer({chunk({{"content", "Working"}})});
    hanging.body.insert(hanging.body.begin(), tavlen::testing::BodyAction::wait_gate("never"));
    server_.enqueue(scripted_chat::kOpenAiChat, std::move(hanging));
    server_at(server_.base_url() + "v1");

    tavlen::testing::InvokeSession session(TAVLEN_INVOKE, data());
    const auto call = [&](const std::string& name, const json& args) {
        return json::parse(session.call(name, args.dump()));
    };
    const auto await_status = [&](const std::string& id, const std::string& status) {
        session.wait_for([&](const std::string& line) {
            if (!line.starts_with("event ")) return false;
            const json e = json::parse(line.substr(6))["event"];
            return e["type"] == "task_updated" && e["task"]["id"] == id && e["task"]["status"] == status;
        });
    };
    const auto create = [&](const char* title) {
        const json reply = call("create_task", json{{"input",
                                                     {{"workspace_id", "w"},
                                                      {"title", title},
                                                      {"prompt", kPrompt},
                                                      {"provider_id", "o"},
                                                      {"model_id", "m"},
                                                      {"access", "ask"},
                                                      {"approval", "manual"},
                                                      {"priority", 50},
                                                      {"depends_on", json::array()},
                                                      {"draft", false},
                                                      {"branch", nullptr}}}});
        return reply["ok"]["id"].get<std::string>();
    };
    const json busy = {{"workspaceId", "w"}};

    const std::string paused = create("Pause me");
    await_status(paused, "running");
    EXPECT_EQ(call("workspace_busy", busy), (json{{"ok", true}}));
    // Pausing a running task only leaves a request with its run, so the reply still shows running.
    // The row changes when the step ends.
    EXPECT_EQ(call("pause_task", {{"id", paused}})["ok"]["status"], "running");
    EXPECT_EQ(call("delete_task", {{"id", paused}}),
              json({{"error", {{"code", "busy"}, {"message", "cancel the task before deleting it"}}}}));
    // Opening the gate lets the tool call complete, and the run stops at the boundary after it,
    // before it asks the model again. The queued "Done." therefore remains for the start that
    // follows the resume.
    server_.open_gate("step");
    await_status(paused, "paused");
    EXPECT_EQ(call("resume_task", {{"id", paused}})["ok"]["status"], "queued");
    await_status(paused, "completed");

    const std::string cancelled = create("Cancel me");
    await_status(cancelled, "running");
    // The gate of this answer stays closed, so only the cancelled token can end the reply. The
    // history says "cancelled" as the reply's ending, not "cancelled by the user", which is for a
    // task stopped while still queued.
    EXPECT_EQ(call("cancel_task", {{"id", cancelled}})["ok"]["status"], "running");
    await_status(cancelled, "cancelled");
    // The run leaves the registry as it ends; give it the moment that takes.
    bool idle = false;
    // Looks up to 50 times, 100 milliseconds apart, so it gives up after about 5 seconds and
    // passes as soon as the workspace is idle.
    for (int i = 0; i < 50 && !idle; ++i) {
        idle = call("workspace_busy", busy) == json{{"ok", false}};
        if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(idle);
    run_ = session.finish();
    EXPECT_EQ(run_.exit_code, 0) << run_.err;

    auto db = storage::open_database(data() / "tavlen.sqlite");
    const auto notes_of = [&](const std::string& id) {
        std::vector<std::optional<std::string>> notes;
        const auto history = storage::load_task_events(db->connection, id);
        for (const auto& e : *history) notes.push_back(e.note);
        return notes;
    };
    EXPECT_EQ(notes_of(paused),
              (std::vector<std::optional<std::string>>{"created", "started", "paused between steps",
                                                       "queued by the user", "restarted", "completed"}));
    EXPECT_EQ(notes_of(cancelled),
              (std::vector<std::optional<std::string>>{"created", "started", "cancelled"}));
    const auto task = *storage::get_task(db->connection, paused);
    const auto messages = *storage::load_messages(db->connection, *task->session_id);
    // Searches the whole chat, since the answer of the second start comes after the continuation
    // and the last message is not the one wanted.
    const auto continued = std::find_if(messages.begin(), messages.end(), [](const auto& m) {
        return m.content == "Please continue where you left off.";
    });
    EXPECT_NE(continued, messages.end());
}

}  // namespace
}  // namespace tavlen::app
