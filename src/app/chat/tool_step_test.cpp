/*
 * Runs tool calls of a chat through start_tool_call against a real SQLite file and workspace
 * folder, then compares the step's outcome, the stored action and the events sent to the shell. A
 * test makes a run with chat(), hands a call to the runtime with start(), and polls the database
 * from its own thread while the call runs. A call that needs approval parks in the state's
 * pending_approvals until answer_pending_approval reaches it or the run's token is cancelled.
 * Later tests check what build_tool_context reads from stored jobs and from the job registry, two
 * sources that can disagree about one job.
 */
#include "app/chat/tool_step.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/chat/run_context.hpp"
#include "app/chat/tool_call_start.hpp"
#include "app/team/job_collection.hpp"
#include "app/chat/tool_step_context.hpp"
#include "core/runtime.hpp"
#include "storage/chats.hpp"
#include "storage/database.hpp"
#include "storage/query.hpp"
#include "storage/tasks.hpp"
#include "storage/team_jobs.hpp"
#include "storage/tool_actions.hpp"
#include "testing/fake_shell.hpp"
#include "testing/probes.hpp"
#include "testing/temp_dir.hpp"
#include "workspace/file_read.hpp"
#include "testing/job_entries.hpp"
#include "testing/write_refusal.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;
using namespace storage;
using nlohmann::json;

using tavlen::testing::read_text;

// One stored action with the text the model reads back.
struct Stored {
    ToolAction action;
    // Empty when the column is NULL as well as when it holds an empty text, so a test cannot tell
    // the two apart here.
    std::string model_result;
};

// The step against a real database and workspace folder, events caught by the test shell. Each call runs
// on the runtime as the reply loop would run it.
class ToolStep : public ::testing::Test {
protected:
    ToolStep() {
        // Resolved before "ws" is added, because canonical needs a path that exists and the
        // workspace folder appears only with the first file written into it. The resolved form
        // lets a test compare root_ with the context's root even if the temp folder is reached
        // through a symlink.
        root_ = fs::canonical(dir_.path()) / "ws";
        testing::write_text_file(root_ / "a.txt", "one\n");
        auto db = open_database(dir_.path() / "tavlen.sqlite");
        // EXPECT rather than ASSERT, since a fatal assertion returns from its function and gtest
        // does not allow that in a constructor.
        EXPECT_TRUE(db);
        // The temp folder is also the state's data folder, so skills written under its "skills"
        // subfolder are the ones the calls find.
        state_ = &app_.register_state(
            std::make_unique<AppState>(core::UniqueFd(), std::move(*db), dir_.path(), ProviderContext{}));
        // The provider "p" and workspace "w" have fixed ids that chat(), job() and the tests name
        // directly.
        auto r = conn().execute("INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) "
                                "VALUES ('p', 'p', 'ollama', 'http://127.0.0.1:11434', 'loopback', 't', 't')");
        EXPECT_TRUE(r);
        r = conn().execute(
            "INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES ('w', 'w', ?1, 't', 't')",
            root_.string());
        EXPECT_TRUE(r);
    }
    // Members are destroyed in reverse order, so app_ and shell_ would go before runtime_.
    // Stopping the runtime here ends its work while the objects that work refers to still exist.
    ~ToolStep() override { runtime_.stop(); }

    // The guard is a temporary that is released on return, so the caller uses the connection
    // without the lock. The tests do this only while no call is running; helpers that may run
    // beside a call hold the lock themselves.
    Connection& conn() { return state_->db.lock()->connection; }

    // A chat with its first assistant message; the run starts with the chat's settings as its ceiling.
    std::unique_ptr<RunContext> chat(ApprovalMode approval, AccessMode access = AccessMode::Agent,
                                     std::optional<std::string> workspace = std::string("w")) {
        auto db = state_->db.lock();
        auto session = insert_session(db->connection, workspace, "p", "m", "t", ChatMode::Chat, access, {});
        EXPECT_TRUE(session);
        EXPECT_TRUE(update_session_approval(db->connection, session->id, approval));
        // Overwritten by each chat(), so after a second chat start() and job() file their actions
        // under the newer chat's message, whichever run they are given. actions() selects by
        // session and still finds them.
        message_ = insert_message(db->connection, session->id, MessageRole::Assistant, "", true)->id;
        // Built with new because make_unique cannot forward designated initializers. The token is
        // a child of the runtime's shutdown token, so a test can cancel one run without stopping
        // the runtime.
        return std::unique_ptr<RunContext>(new RunContext{.app = &app_,
                                                          .session_id = session->id,
                                                          .workspace_id = workspace,
                                                          .workspace_name = workspace ? "w" : "",
                                                          .provider_id = "p",
                                                          .model_id = "m",
                                                          .mode = ChatMode::Chat,
                                                          .access_ceiling = access,
                                                          .cancel = runtime_.shutdown_token().child()});
    }

    // Returns at once with the call under way, so the test can answer, cancel or change files
    // meanwhile. The run is passed by reference and has to outlive the future.
    std::future<StepOutcome> start(RunContext& run, std::string name, std::string arguments) {
        return start_tool_call(runtime_, run, *state_, message_,
                               {"call-" + std::to_string(++calls_), std::move(name), std::move(arguments)});
    }
    // Blocks the test thread until the call ends. A call that waits for approval would hang here
    // with nobody left to answer it, so those tests use start() and answer before get().
    StepOutcome step(RunContext& run, std::string name, std::string arguments) {
        return start(run, std::move(name), std::move(arguments)).get();
    }

    // Polls every millisecond for at most 60 seconds. It has to return void because ASSERT_LT
    // leaves with a plain return; that ends only this function, and the calling test runs on after
    // the failure.
    template <typename Pred>
    void wait_for(Pred pred) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!pred()) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the condition never came";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    bool waiting(const std::string& id) { return state_->pending_approvals.lock()->contains(id); }
    // Waits until the chat's newest action waits for an answer that can reach it, and gives its id.
    std::string awaited(RunContext& run) {
        std::string id;
        wait_for([&] {
            auto all = actions(run);
            // An action still on its way, or an older one that has ended, does not count: the poll
            // goes on until the newest row has this status.
            if (all.empty() || all.back().action.status != ActionStatus::AwaitingApproval) return false;
            id = all.back().action.id;
            // The row and the answer slot are separate pieces of state, so both are checked: an
            // answer sent while no slot is registered is refused and the call would go on waiting.
            // The database lock taken by actions() is already released when this takes the other
            // one.
            return waiting(id);
        });
        return id;
    }

    // Relies on list_tool_actions giving the oldest action first, since last() and awaited() take
    // the back of the list as the newest.
    std::vector<Stored> actions(RunContext& run) {
        auto db = state_->db.lock();
        auto rows = list_tool_actions(db->connection, run.session_id);
        EXPECT_TRUE(rows);
        std::vector<Stored> out;
        for (auto& a : *rows) {
            auto text = query_optional<std::optional<std::string>>(
                db->connection, "SELECT model_result FROM tool_actions WHERE id = ?1",
                [](const Row& row) { return row.opt_text(0); }, a.id);
            // Three layers are peeled off: the query may fail, the row may be missing, the column
            // may be NULL. Each of these gives "".
            out.push_back({a, text && *text && **text ? ***text : ""});
        }
        return out;
    }
    // A done job of the chat as the job runner stores it, then `extra` column assignments.
    std::string job(RunContext& owner, const char* type, const std::string& extra) {
        // The team job takes over the id of the tool action inserted first, so the id returned
        // here names both rows.
        auto db = state_->db.lock();
        NewToolAction n{owner.session_id, message_, "c", "team_delegate", "s", "{}", "p", "m", ToolCategory::Read,
                        ActionStatus::Running, std::nullopt, std::nullopt};
        const auto id = insert_tool_action(db->connection, n)->id;
        // Joined as text because `extra` is SQL that the caller has already quoted. The job goes
        // in as done and the UPDATE then adjusts it: "status = 'failed'" turns it into a failed
        // one. The UPDATE needs at least one assignment, so a caller with nothing to change passes
        // "decision = NULL".
        EXPECT_TRUE(db->connection.execute_batch(
            "INSERT INTO team_jobs (id, session_id, job_type, provider_id, model_id, status, created_at) VALUES ('" +
            id + "', '" + owner.session_id + "', '" + type + "', 'p', 'worker', 'done', 't'); UPDATE team_jobs SET " +
            extra + " WHERE id = '" + id + "'"));
        return id;
    }
    Stored last(RunContext& run) {
        auto all = actions(run);
        EXPECT_FALSE(all.empty());
        // An empty record instead of back() on an empty list, which would be undefined; the
        // failure is already noted and the test's own comparisons can go on.
        return all.empty() ? Stored{} : all.back();
    }

    // The events since the last call, each as its type, with the action's status or the task's after ":".
    std::vector<std::string> events() {
        // Turns payloads into short texts that compare as a list, order included: an action event
        // becomes "tool_action_updated:done", one with paths becomes files_changed:["a.txt"], and
        // git_changed carries nothing and stays bare.
        std::vector<std::string> out;
        for (const auto& payload : shell_.events()) {
            const json e = json::parse(payload)["event"];
            std::string text = e["type"];
            if (e.contains("action")) text += ":" + e["action"]["status"].get<std::string>();
            if (e.contains("task")) text += ":" + e["task"]["status"].get<std::string>();
            if (e.contains("paths")) text += ":" + e["paths"].dump();
            out.push_back(text);
        }
        // Makes a call with its result dropped serve as a reset. An event sent between the read
        // and this line would be lost, so the tests call events() only while no call is running.
        shell_.clear_events();
        return out;
    }

    // Declared first and so destroyed last, after the database and the runtime that use the
    // folder.
    testing::TempDir dir_;
    fs::path root_;
    core::Runtime runtime_{2, 2};
    tavlen::testing::FakeShell shell_;
    // Has to follow shell_ and runtime_, which it is built from.
    App app_{shell_, runtime_};
    AppState* state_ = nullptr;
    std::string message_;
    int calls_ = 0;
};

TEST_F(ToolStep, FailedCallsAreStoredAndTheStepGoesOn) {
    auto run = chat(ApprovalMode::Bypass);
    EXPECT_EQ(step(*run, "read_files", R"({"path":"a.txt"})"), StepOutcome::GoOn);
    auto failed = last(*run);
    EXPECT_EQ(failed.action.status, ActionStatus::Failed);
    EXPECT_EQ(failed.action.tool, "read_files");
    EXPECT_EQ(failed.action.summary, "Call read_files");
    EXPECT_EQ(failed.action.category, ToolCategory::Read);
    // The call failed before approval came into question, so no decision word is stored.
    EXPECT_EQ(failed.action.decision, std::nullopt);
    EXPECT_EQ(failed.action.arguments, R"({"path":"a.txt"})");
    EXPECT_EQ(failed.model_result, "Error (unknown_tool): unknown tool read_files");
    // One text serves both fields when a call fails this early. A call that fails while it runs
    // stores its error without the "Error (failed): " prefix, as AFailedEditTellsGitNothing
    // checks.
    EXPECT_EQ(failed.action.error, failed.model_result);
    // The record is inserted as running and then finished as failed, but only the finished state
    // is announced.
    EXPECT_EQ(events(), std::vector<std::string>{"tool_action_updated:failed"});

    // The next call of the step runs.
    EXPECT_EQ(step(*run, "workspace_list", "{}"), StepOutcome::GoOn);
    EXPECT_EQ(last(*run).action.status, ActionStatus::Done);
    EXPECT_EQ(actions(*run).size(), 2u);

    // A delegation that names a known job type is titled by it even when it is refused.
    EXPECT_EQ(step(*run, "team_delegate", R"({"job_type":"summarize_file"})"), StepOutcome::GoOn);
    EXPECT_EQ(last(*run).action.summary, "Delegate summarize_file");
    EXPECT_EQ(step(*run, "team_delegate", R"({"job_type":"nap"})"), StepOutcome::GoOn);
    // "nap" is no known job type, so the title falls back to the tool's name.
    EXPECT_EQ(last(*run).action.summary, "Call team_delegate");

    auto homeless = chat(ApprovalMode::Bypass, AccessMode::Agent, std::nullopt);
    events();
    EXPECT_EQ(step(*homeless, "workspace_list", "{}"), StepOutcome::GoOn);
    auto lost = last(*homeless);
    EXPECT_EQ(lost.action.status, ActionStatus::Failed);
    // This text comes from building the context, ahead of the tool itself, and so has no "Error
    // (code): " prefix like the one an unknown tool gets.
    EXPECT_EQ(lost.model_result, "this chat has no workspace");
    EXPECT_EQ(lost.action.error, "this chat has no workspace");
    EXPECT_EQ(events(), std::vector<std::string>{"tool_action_updated:failed"});
}

TEST_F(ToolStep, ManualApprovalRunsOrDeclinesTheCall) {
    auto run = chat(ApprovalMode::Manual);
    events();
    auto answered = start(*run, "edit_file", R"({"path":"a.txt","old_text":"one","new_text":"two"})");
    const std::string id = awaited(*run);
    // The interface hears of the action only once its answer has somewhere to go.
    wait_for([&] { return !shell_.events().empty(); });
    // Checked after the first event has been seen: had the event gone out before the slot was
    // registered, a quick answer from the interface would be refused.
    EXPECT_TRUE(waiting(id));
    EXPECT_TRUE(answer_pending_approval(*state_, id, true));
    EXPECT_EQ(answered.get(), StepOutcome::Changed);
    auto done = last(*run);
    EXPECT_EQ(done.action.status, ActionStatus::Done);
    EXPECT_EQ(done.action.decision, "approved");
    // The change is announced after the action is stored as done, first the files and then git.
    EXPECT_EQ(events(), (std::vector<std::string>{"tool_action_updated:awaiting_approval", "tool_action_updated:running",
                                                  "tool_action_updated:done", R"(files_changed:["a.txt"])",
                                                  "git_changed"}));
    EXPECT_EQ(read_text(root_ / "a.txt"), "two\n");
    EXPECT_FALSE(waiting(id));

    // Looks for "two" because the approved edit above has already replaced "one" in the same file.
    auto declined = start(*run, "edit_file", R"({"path":"a.txt","old_text":"two","new_text":"three"})");
    const std::string second = awaited(*run);
    EXPECT_TRUE(answer_pending_approval(*state_, second, false));
    EXPECT_EQ(declined.get(), StepOutcome::GoOn);
    auto denied = last(*run);
    EXPECT_EQ(denied.action.status, ActionStatus::Denied);
    EXPECT_EQ(denied.action.decision, "denied");
    // A refusal by the user is not an error: result and error both stay empty, and the model
    // learns of it from the fixed text alone.
    EXPECT_EQ(denied.action.result, std::nullopt);
    EXPECT_EQ(denied.action.error, std::nullopt);
    EXPECT_EQ(denied.model_result, kDeclinedModelResult);
    EXPECT_EQ(events(),
              (std::vector<std::string>{"tool_action_updated:awaiting_approval", "tool_action_updated:denied"}));
    EXPECT_EQ(read_text(root_ / "a.txt"), "two\n");
}

TEST_F(ToolStep, AStopEndsTheWaitAndStoresNothingForLaterCalls) {
    auto run = chat(ApprovalMode::Manual);
    auto stopped = start(*run, "write_file", R"({"path":"b.txt","content":"x"})");
    const std::string id = awaited(*run);
    // Cancels the run's own token, which has to wake a call that is parked on its answer slot.
    run->cancel.cancel();
    EXPECT_EQ(stopped.get(), StepOutcome::Stop);
    auto cancelled = last(*run);
    EXPECT_EQ(cancelled.action.status, ActionStatus::Cancelled);
    EXPECT_EQ(cancelled.action.decision, std::nullopt);
    EXPECT_EQ(cancelled.model_result, kStoppedBeforeRunModelResult);
    EXPECT_FALSE(waiting(id));
    // The stop took the slot away, so a late approval is refused and cannot bring the write back.
    EXPECT_FALSE(answer_pending_approval(*state_, id, true));
    EXPECT_FALSE(fs::exists(root_ / "b.txt"));

    // Once stopped, a call is not even stored.
    EXPECT_EQ(step(*run, "workspace_list", "{}"), StepOutcome::Stop);
    // Still the one cancelled write: the second call returned before anything was inserted.
    EXPECT_EQ(actions(*run).size(), 1u);
}

TEST_F(ToolStep, AnAnswerSlotKnowsWhenNobodyListens) {
    auto receiver = register_pending_approval(*state_, "x");
    // A second registration under the same id closes the first slot.
    auto newer = register_pending_approval(*state_, "x");
    std::promise<std::optional<bool>> first;
    // The receiver and the promise are passed as parameters, not captured: captures live in the
    // lambda object, which is gone after this statement while the coroutine may still be
    // suspended. Both references point to locals that outlive it, because the test waits on the
    // future below.
    runtime_.spawn([](core::OneshotReceiver<bool>& r, std::promise<std::optional<bool>>& out) -> core::Task<void> {
        out.set_value(co_await r.receive());
    }(receiver, first));
    // No value means the slot was closed without an answer, which is different from false, the
    // answer that declines.
    EXPECT_EQ(first.get_future().get(), std::nullopt);
    { auto gone = std::move(newer); }
    // The entry is still registered here but its receiver is destroyed, so the answer reaches
    // nobody and false says so.
    EXPECT_FALSE(answer_pending_approval(*state_, "x", true));
    EXPECT_FALSE(answer_pending_approval(*state_, "x", true));  // the entry went with the refused answer
}

TEST_F(ToolStep, DecisionWordsAndTheAccessOfEachCall) {
    struct Case {
        const char* what;
        ApprovalMode approval;
        AccessMode stored;   // the chat's access when the call comes
        AccessMode ceiling;  // the run's
        const char* tool;
        const char* arguments;
        ActionStatus status;
        // How the call came to be allowed, or nothing when it was refused before that was settled.
        std::optional<std::string> decision;
        std::string model_result;  // its start
    };
    // The last three rows show that the tightest limit wins. Plan mode holds an agent chat to ask;
    // stored none under a ceiling of agent gives none; stored agent under a ceiling of ask gives
    // ask. An empty expected text matches anything, so the first row checks only status and
    // decision.
    const Case cases[] = {
        {"read in bypass", ApprovalMode::Bypass, AccessMode::Agent, AccessMode::Agent, "workspace_read",
         R"({"path":"a.txt"})", ActionStatus::Done, "auto", ""},
        {"command in bypass", ApprovalMode::Bypass, AccessMode::Agent, AccessMode::Agent, "run_command",
         R"({"program":"true"})", ActionStatus::Done, "bypass", "exit code 0"},
        {"write in accept_edits", ApprovalMode::AcceptEdits, AccessMode::Agent, AccessMode::Agent, "write_file",
         R"({"path":"c.txt","content":"c"})", ActionStatus::Done, "accept_edits", "Applied: c.txt"},
        {"edit in plan", ApprovalMode::Plan, AccessMode::Agent, AccessMode::Agent, "edit_file",
         R"({"path":"a.txt","old_text":"one","new_text":"two"})", ActionStatus::Failed, std::nullopt,
         "Error (not_allowed): edit_file is not available in this chat's access mode (ask)"},
        {"access lowered during the reply", ApprovalMode::Bypass, AccessMode::None, AccessMode::Agent,
         "workspace_list", "{}", ActionStatus::Failed, std::nullopt,
         "Error (not_allowed): workspace_list is not available in this chat's access mode (none)"},
        {"access raised above the run's", ApprovalMode::Bypass, AccessMode::Agent, AccessMode::Ask, "write_file",
         R"({"path":"d.txt","content":"d"})", ActionStatus::Failed, std::nullopt,
         "Error (not_allowed): write_file is not available in this chat's access mode (ask)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The chat is created with the ceiling as its access too; the stored access is then
        // changed underneath the run, as when a setting changes during a reply. The inner block
        // gives the database lock back before the step needs it.
        auto run = chat(c.approval, c.ceiling);
        {
            auto db = state_->db.lock();
            ASSERT_TRUE(update_session_access(db->connection, run->session_id, c.stored));
        }
        step(*run, c.tool, c.arguments);
        auto stored = last(*run);
        EXPECT_EQ(stored.action.status, c.status);
        EXPECT_EQ(stored.action.decision, c.decision);
        EXPECT_TRUE(stored.model_result.starts_with(c.model_result)) << stored.model_result;
    }
    // The refusal came before the disk was touched, not merely before the result was reported.
    EXPECT_FALSE(fs::exists(root_ / "d.txt"));
}

TEST_F(ToolStep, OutcomesOfExecution) {
    auto run = chat(ApprovalMode::Bypass);
    events();
    // A command that cannot start fails, and git still hears of it.
    EXPECT_EQ(step(*run, "run_command", R"({"program":"no-such-program-here"})"), StepOutcome::Changed);
    EXPECT_EQ(last(*run).action.status, ActionStatus::Failed);
    EXPECT_EQ(last(*run).action.decision, "bypass");
    // A command names no files, so git_changed comes without a files_changed before it.
    EXPECT_EQ(events(), (std::vector<std::string>{"tool_action_updated:running", "tool_action_updated:failed",
                                                  "git_changed"}));

    // A skill whose text happens to begin like a stopped command is still a skill that loaded.
    testing::write_text_file(dir_.path() / "skills" / "pack" / "halt" / "SKILL.md",
                             "---\nname: halt\ndescription: d\n---\nstopped\nand more\n");
    EXPECT_EQ(step(*run, "skill_load", R"({"name":"halt"})"), StepOutcome::GoOn);
    auto skill = last(*run);
    EXPECT_TRUE(skill.model_result.starts_with("stopped\n")) << skill.model_result;
    // The status has to come from how the call ended, not from its text: a check for the leading
    // "stopped" would store this skill as cancelled.
    EXPECT_EQ(skill.action.status, ActionStatus::Done);

    // A command the user stops is stored as stopped, git hears of it, and the step ends.
    events();
    // Sleeps far longer than wait_for's limit of 60 seconds, so the command cannot finish by
    // itself before the cancel.
    auto stopping = start(*run, "run_command", R"({"program":"sleep","args":["600"]})");
    // The third action is the sleep, after the failed command and the skill. Cancelling before it
    // is stored as running would test the stop before a run instead, with another text and no git
    // event.
    wait_for([&] { return last(*run).action.tool == "run_command" && last(*run).action.status == ActionStatus::Running &&
                          actions(*run).size() == 3; });
    run->cancel.cancel();
    EXPECT_EQ(stopping.get(), StepOutcome::Stop);
    auto stopped = last(*run);
    EXPECT_EQ(stopped.action.status, ActionStatus::Cancelled);
    EXPECT_TRUE(stopped.model_result.starts_with("stopped\n")) << stopped.model_result;
    EXPECT_EQ(events(), (std::vector<std::string>{"tool_action_updated:running", "tool_action_updated:cancelled",
                                                  "git_changed"}));
}

TEST_F(ToolStep, AFailedEditTellsGitNothing) {
    auto run = chat(ApprovalMode::Manual);
    events();
    auto answered = start(*run, "edit_file", R"({"path":"a.txt","old_text":"one","new_text":"two"})");
    const std::string id = awaited(*run);
    // The file changes while the user looks at the patch.
    testing::write_text_file(root_ / "a.txt", "uno\n");
    ASSERT_TRUE(answer_pending_approval(*state_, id, true));
    // Changed is the outcome of an edit that was carried out, even one that failed without
    // writing. The events below, not the outcome, show that nothing was altered.
    EXPECT_EQ(answered.get(), StepOutcome::Changed);
    auto failed = last(*run);
    EXPECT_EQ(failed.action.status, ActionStatus::Failed);
    EXPECT_EQ(failed.action.decision, "approved");
    // The patch was made from "one" before the question was asked. Applying it checks the file
    // again, so an approval does not overwrite text that arrived in between.
    EXPECT_EQ(failed.model_result, "Error (failed): a.txt changed on disk since the patch was made");
    EXPECT_EQ(failed.action.error, "a.txt changed on disk since the patch was made");
    EXPECT_EQ(events(), (std::vector<std::string>{"tool_action_updated:awaiting_approval", "tool_action_updated:running",
                                                  "tool_action_updated:failed"}));
}

TEST_F(ToolStep, LoadingTheBrainstormingSkillSwitchesAChatOnce) {
    auto mode_now = [&](const std::string& id) {
        auto db = state_->db.lock();
        return (*get_session(db->connection, id))->mode;
    };
    auto chatting = chat(ApprovalMode::Bypass);
    step(*chatting, "skill_load", R"({"name":"brainstorming"})");
    EXPECT_EQ(last(*chatting).action.status, ActionStatus::Done);
    EXPECT_EQ(mode_now(chatting->session_id), ChatMode::Brainstorm);

    // A run that began in brainstorm mode leaves the mode as the user has set it since.
    auto brainstorming = chat(ApprovalMode::Bypass);
    // Only the run is set to brainstorm; the stored chat is still in chat mode, as if the user had
    // switched back during the reply. A load that looked at the stored mode alone would switch it
    // again.
    brainstorming->mode = ChatMode::Brainstorm;
    step(*brainstorming, "skill_load", R"({"name":"brainstorming"})");
    EXPECT_EQ(mode_now(brainstorming->session_id), ChatMode::Chat);
}

TEST_F(ToolStep, AModeSwitchThatCannotBeStoredIsReportedAndTheSkillStillLoads) {
    auto run = chat(ApprovalMode::Bypass);
    {
        auto db = state_->db.lock();
        // Refuses updates of the mode column alone, so the tool action can still be stored and the
        // switch is the one write that fails.
        ASSERT_TRUE(db->connection.execute_batch(tavlen::testing::refusing_trigger("UPDATE OF mode ON chat_sessions")));
    }
    ::testing::internal::CaptureStderr();
    step(*run, "skill_load", R"({"name":"brainstorming"})");
    // Taken before the checks, so that the captured text holds what the step wrote and not the
    // test's own failures.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(last(*run).action.status, ActionStatus::Done);
    EXPECT_TRUE(tavlen::testing::one_refusal_line(err, "could not switch chat " + run->session_id + " to brainstorm mode"));
}

TEST_F(ToolStep, ATaskShowsWhileACallWaits) {
    auto run = chat(ApprovalMode::Manual);
    {
        auto db = state_->db.lock();
        NewTask task;
        task.workspace_id = "w";
        task.title = "t";
        task.prompt = "p";
        task.provider_id = "p";
        task.model_id = "m";
        auto made = insert_task(db->connection, task);
        ASSERT_TRUE(made);
        // Links the run to the task, which is what makes the call move the task's status along
        // with its own.
        run->task_id = made->id;
        ASSERT_TRUE(update_task_status_checked(db->connection, made->id, TaskStatus::Running, {}));
    }
    auto task_status = [&] {
        auto db = state_->db.lock();
        return (*get_task(db->connection, *run->task_id))->status;
    };
    events();
    auto answered = start(*run, "write_file", R"({"path":"b.txt","content":"b"})");
    const std::string id = awaited(*run);
    // The task is updated after the action is announced, so awaited() may return too early.
    // Without this wait the answer could arrive before the task has shown that it is waiting.
    wait_for([&] { return task_status() == TaskStatus::WaitingForApproval; });
    ASSERT_TRUE(answer_pending_approval(*state_, id, true));
    EXPECT_EQ(answered.get(), StepOutcome::Changed);
    EXPECT_EQ(task_status(), TaskStatus::Running);
    // The task returns to running before the action does, so a task is not shown as waiting while
    // its call already runs.
    EXPECT_EQ(events(), (std::vector<std::string>{"tool_action_updated:awaiting_approval",
                                                  "task_updated:waiting_for_approval", "task_updated:running",
                                                  "tool_action_updated:running", "tool_action_updated:done",
                                                  R"(files_changed:["b.txt"])", "git_changed"}));
}

TEST_F(ToolStep, TheContextOffersTheChatsFinishedJobs) {
    auto run = chat(ApprovalMode::Manual);
    auto other = chat(ApprovalMode::Manual);
    const auto undecided = job(*run, "write_docstrings",
                               R"(result = '{"replacements":[{"file_hash":"h","new_text":"B","old_text":"A","path":"m.py"}]}')");
    // An accepted job stays on offer. Its file carries the unknown key "later" and a null hash,
    // and the reader has to accept both.
    const auto accepted = job(*run, "code_task",
                              R"(decision = 'accepted', result = '{"replacements":[],"files":[{"path":"n.py","content":"x","covers":[],"file_hash":null,"later":1}],"notes":"n"}')");
    // A replacement without the hash of the file it was made for cannot be applied safely.
    const auto hashless = job(*run, "mechanical_edit",
                              R"(result = '{"replacements":[{"new_text":"B","old_text":"A","path":"m.py"}]}')");
    const auto unreadable = job(*run, "write_unit_test", "result = 'not json'");
    const auto text_only = job(*run, "summarize_file", "result = 'a summary'");
    const auto rejected = job(*run, "mechanical_edit", "decision = 'rejected'");
    const auto failed = job(*run, "mechanical_edit", "status = 'failed'");
    const auto direct = job(*run, "code_task", "direct = 1");
    const auto reworked = job(*run, "code_task", "decision = NULL");
    const auto elsewhere = job(*other, "code_task", "decision = NULL");
    // A job being reworked is back in the registry; a direct job of this workspace is at work.
    {
        // The block ends before build_tool_context runs, because that takes the registry's lock
        // itself. Both jobs are stored as done, so for the reworked one the registry entry alone
        // keeps it off the list.
        auto registry = state_->job_registry.lock();
        agent::register_job(*registry, tavlen::testing::job_entry(reworked, run->session_id, "w"), {});
        agent::register_job(*registry, tavlen::testing::job_entry(direct, run->session_id, "w", agent::JobWaiting{"s"}, true),
                            {});
    }

    auto context = build_tool_context(*state_, *run);
    ASSERT_TRUE(context) << context.error();
    std::vector<std::string> ready;
    for (const auto& [id, finished] : context->finished_jobs) ready.push_back(id);
    // The ids are made on insertion and have no known order, so both lists are sorted and compared
    // as sets.
    std::sort(ready.begin(), ready.end());
    std::vector<std::string> expected{undecided, accepted, hashless, unreadable, text_only};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ready, expected);
    for (const auto& gone : {rejected, failed, direct, reworked, elsewhere}) EXPECT_FALSE(context->finished_jobs.contains(gone));

    const auto& docs = context->finished_jobs.at(undecided);
    // The model is the job's "worker", not the chat's "m": provenance names who wrote the change.
    EXPECT_EQ(docs.provenance, (Provenance{undecided, JobType::WriteDocstrings, "p", "worker"}));
    ASSERT_EQ(docs.replacements.size(), 1u);
    EXPECT_EQ(docs.replacements[0].path, "m.py");
    EXPECT_EQ(docs.replacements[0].old_text, "A");
    EXPECT_EQ(docs.replacements[0].new_text, "B");
    EXPECT_EQ(docs.replacements[0].hash, "h");
    const auto& code = context->finished_jobs.at(accepted);
    ASSERT_EQ(code.files.size(), 1u);
    EXPECT_EQ(code.files[0].path, "n.py");
    EXPECT_EQ(code.files[0].hash, std::nullopt);
    EXPECT_EQ(code.notes, "n");
    // The job is still found under its id, so a result that is not JSON costs its changes and not
    // its place on the list.
    EXPECT_TRUE(context->finished_jobs.at(unreadable).files.empty());
    EXPECT_TRUE(context->finished_jobs.at(hashless).replacements.empty());

    EXPECT_EQ(context->direct_jobs, std::set<std::string>{direct});
    // The direct job is merely waiting for its slot, yet it already counts as busy.
    EXPECT_EQ(context->busy_job, direct);
    EXPECT_EQ(context->root, root_);
    EXPECT_EQ(context->skills_dir, dir_.path() / "skills");
    // No settings row has been stored yet, so this is the default.
    EXPECT_TRUE(context->confine_commands);
    EXPECT_TRUE(context->outside_reads);
    EXPECT_FALSE(context->leads_team);

    // Commands stay confined unless the user turned that off.
    ASSERT_TRUE(conn().execute("INSERT INTO settings (key, value, updated_at) VALUES "
                               "('app.settings', '{\"agent_confine_commands\":false}', 't')"));
    // The context is built anew here, so the changed setting counts without a new run.
    EXPECT_FALSE(build_tool_context(*state_, *run)->confine_commands);
    run->workspace_id.reset();
    EXPECT_EQ(build_tool_context(*state_, *run).error(), "this chat has no workspace");
}

TEST_F(ToolStep, TheLeadersFileCallsSeeTheTeamsJobsAsTheBoardHoldsThem) {
    // The leader is provider "p" with model "m", the pair chat() gives its runs, and there is one
    // worker to lead.
    ASSERT_TRUE(conn().execute_batch("UPDATE workspaces SET git_enabled = 1 WHERE id = 'w';"
                                     "INSERT INTO team_leader (id, provider_id, model_id) VALUES (1, 'p', 'm');"
                                     "INSERT INTO team_workers (provider_id, model_id, added_at) VALUES ('p', 'worker', 't')"));
    testing::write_text_file(root_ / "m.py", "A\n");
    testing::write_text_file(root_ / "src" / "x.c", "a\n");
    auto lead = chat(ApprovalMode::Bypass);
    auto other = chat(ApprovalMode::Bypass);
    // Doubled braces are literal ones for fmt. The hash is that of "A\n", the text written to m.py
    // above; with any other hash the replacement would not match the file when it is applied at
    // the end.
    const std::string j1 = job(*lead, "write_docstrings",
                               fmt::format(R"(result = '{{"replacements":[{{"path":"m.py","old_text":"A","new_text":"B","file_hash":"{}"}}]}}')",
                                           workspace::content_hash("A\n")));
    const std::vector<std::string> owned{"m.py", "src/x.c"};
    // Done in the registry but not collected. It claims both files, though its result changes only
    // m.py.
    agent::register_job(*state_->job_registry.lock(), tavlen::testing::job_entry(j1, lead->session_id, "w", agent::JobDone{"s", "t"}),
                        owned);
    const std::string from_j1 = fmt::format(R"({{"path":"m.py","from_job":"{}"}})", j1);

    // Still on the board: the leader has not collected it.
    EXPECT_EQ(step(*lead, "edit_file", from_j1), StepOutcome::GoOn);
    EXPECT_EQ(last(*lead).model_result,
              fmt::format("Error (invalid_arguments): from_job \"{}\" is not a finished team_delegate job in this chat "
                          "(collect a background job with team_wait first)",
                          j1));

    // Another chat of the workspace can neither edit the job's files nor wait for it.
    EXPECT_EQ(step(*other, "edit_file", R"({"path":"src/x.c","old_text":"a","new_text":"b"})"), StepOutcome::GoOn);
    // The claim belongs to the workspace, not to the chat that leads the job, so the edit is
    // refused here too.
    EXPECT_EQ(last(*other).model_result,
              fmt::format("Error (not_allowed): files_busy: src/x.c belongs to job {} of another chat in this project; this "
                          "chat can't wait for it or reject it. The file is free once that chat has decided on the job",
                          j1));

    // A direct job waiting for its slot keeps commits out of the workspace.
    agent::register_job(*state_->job_registry.lock(),
                        tavlen::testing::job_entry("J2", lead->session_id, "w", agent::JobWaiting{"p"}, true), {});
    EXPECT_EQ(step(*lead, "git_commit", R"({"message":"m","paths":["m.py"]})"), StepOutcome::GoOn);
    EXPECT_EQ(last(*lead).model_result,
              "Error (not_allowed): a worker is changing files in this workspace (job J2); collect it with team_wait "
              "before committing");
    // Taken off again so that no direct job holds the workspace for the rest of the test.
    agent::forget_job(*state_->job_registry.lock(), "J2");

    // Collected, the same call applies the job's replacement and accepts the job.
    EXPECT_EQ(mark_job_collected(*state_, lead->session_id, std::nullopt).size(), 1u);
    // The same arguments were refused above; collecting the job is what makes the difference.
    EXPECT_EQ(step(*lead, "edit_file", from_j1), StepOutcome::Changed);
    EXPECT_EQ(last(*lead).action.status, ActionStatus::Done);
    EXPECT_EQ(read_text(root_ / "m.py"), "B\n");
    const TeamJob row = *require_team_job(conn(), j1);
    EXPECT_TRUE(row.collected);
    EXPECT_EQ(row.decision, "accepted");
    // Accepting the job gives up its whole claim, src/x.c included, which the job did not change.
    EXPECT_FALSE(state_->job_registry.lock()->claim_owners.contains(j1));
}

TEST(ChangedPaths, OnlyPatchesNameFiles) {
    ActionPreview patch{ActionPreview::Patch{{FileDiff{"./src//a.c", false, "", 1, 0, false},
                                              FileDiff{"b.txt", true, "", 1, 0, false}}}};
    // Paths come out in the patch's order and normalized: "./src//a.c" becomes "src/a.c", the form
    // the interface gets in files_changed.
    EXPECT_EQ(changed_paths_of(patch), (std::vector<std::string>{"src/a.c", "b.txt"}));
    // A command may well change files, but its preview cannot say which, so the list is empty just
    // as it is without a preview.
    EXPECT_TRUE(changed_paths_of(ActionPreview{ActionPreview::Command{"ls", {}, ".", std::nullopt}}).empty());
    EXPECT_TRUE(changed_paths_of(std::nullopt).empty());
}

}  // namespace
}  // namespace tavlen::app
