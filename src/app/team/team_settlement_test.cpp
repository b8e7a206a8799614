/*
 * Checks settle_team_jobs against a SQLite file in a temporary directory and an in-memory job
 * registry. A job's stored row and its registry entry are separate: job() writes the row,
 * running() adds the entry under the same id, and a test makes both when the job should count as
 * running. The tests then compare the stored decision, the cancel token and the registry entry;
 * the last one gets there through chat commands and also checks the events. Helpers take their own
 * locks, so a test must hold none when it calls one.
 */
#include "app/team/team_settlement.hpp"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/prepare_call.hpp"
#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/commands/command_table.hpp"
#include "app/chat/run_context.hpp"
#include "app/chat/tool_step_context.hpp"
#include "app/chat/token_rate.hpp"
#include "core/runtime.hpp"
#include "storage/chats.hpp"
#include "storage/database.hpp"
#include "storage/team_jobs.hpp"
#include "storage/tool_actions.hpp"
#include "testing/fake_shell.hpp"
#include "testing/job_entries.hpp"
#include "testing/temp_dir.hpp"
#include "testing/write_refusal.hpp"

namespace tavlen::app {
namespace {

using namespace storage;

// One provider, one workspace and two chats; the second chat's jobs show that settling keeps to
// the session it is given.
class TeamSettlement : public ::testing::Test {
  protected:
    TeamSettlement() {
        std::filesystem::create_directories(root_);
        auto db = open_database(dir_.path() / "tavlen.sqlite");
        EXPECT_TRUE(db);
        state_ = &app_.register_state(
            std::make_unique<AppState>(core::UniqueFd(), std::move(*db), dir_.path(), ProviderContext{}));
        exec(
            "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) VALUES "
            "('p', 'p', 'ollama', 'http://127.0.0.1:11434', 'loopback', 't', 't');"
            "INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES ('w', 'w', '" +
            root_.string() + "', 't', 't')");
        lead_ = session();
        other_ = session();
    }
    // Stops the runtime while app_ and its state still exist, because members are destroyed only
    // after this body has run.
    ~TeamSettlement() override { runtime_.stop(); }

    void exec(const std::string& sql) {
        auto r = conn().execute_batch(sql);
        ASSERT_TRUE(r) << r.error().text();
    }
    Connection& conn() { return state_->db.lock()->connection; }

    std::string session() {
        auto db = state_->db.lock();
        return insert_session(db->connection, std::string("w"), "p", "lead", "t", ChatMode::Chat,
                              AccessMode::Agent, {})
            ->id;
    }
    // A job of the chat as the job runner stores it, then `extra` column assignments.
    std::string job(const std::string& chat, const char* type, const std::string& extra) {
        auto db = state_->db.lock();
        const auto message = insert_message(db->connection, chat, MessageRole::Assistant, "", true)->id;
        NewToolAction n{chat,         message,     "c",    "team_delegate",    "s",
                        "{}",         "p",         "lead", ToolCategory::Read, ActionStatus::Running,
                        std::nullopt, std::nullopt};
        // The job row reuses the tool action's id, and the action names the message, so the three
        // are inserted in the order message, action, job.
        const auto id = insert_tool_action(db->connection, n)->id;
        // The row starts as 'done' with no decision and `extra` then changes it: "direct = 1,
        // status = 'running'" makes it a direct job still running. An empty `extra` would leave
        // SET without an assignment, which SQLite rejects.
        EXPECT_TRUE(db->connection.execute_batch(
            "INSERT INTO team_jobs (id, session_id, job_type, provider_id, model_id, status, created_at) "
            "VALUES ('" +
            id + "', '" + chat + "', '" + type + "', 'p', 'worker', 'done', 't');" + "UPDATE team_jobs SET " +
            extra + " WHERE id = '" + id + "'"));
        return id;
    }
    std::optional<std::string> decision(const std::string& id) {
        auto db = state_->db.lock();
        return require_team_job(db->connection, id)->decision;
    }

    // A job as the job runner keeps it while it runs.
    core::CancelToken running(const std::string& id, const std::string& chat, bool direct,
                              agent::RunningJobState phase, std::vector<std::string> owned = {}) {
        agent::RunningJob job = tavlen::testing::job_entry(id, chat, "w", std::move(phase), direct);
        // Copied before the entry is moved away. The copy shares its cancel state with the entry,
        // so a test can still see the stop after the job has left the registry.
        core::CancelToken token = job.stop;
        agent::register_job(*state_->job_registry.lock(), std::move(job), owned);
        return token;
    }
    // Searches the whole registry, not a chat's open jobs, so a job marked stopping still counts
    // as registered.
    bool registered(const std::string& id) {
        const auto& jobs = state_->job_registry.lock()->jobs;
        return std::ranges::find(jobs, id, &agent::RunningJob::job_id) != jobs.end();
    }
    static std::optional<std::string> claim_holder(AppState& state, std::string_view path) {
        auto registry = state.job_registry.lock();
        return agent::claim_holder(agent::workspace_claims(*registry, "w"), path);
    }
    bool stopping(const std::string& id) { return state_->job_registry.lock()->stopping.contains(id); }

    // Runs a chat command as the router does and gives its reply.
    CommandResult call(std::string_view name, const std::string& args) {
        const CommandRow* row = find_command(name);
        EXPECT_NE(row, nullptr) << name;
        auto read = read_args(*row, CallPayload{ArgsText{args}});
        EXPECT_TRUE(read) << read.error();
        return row->sync_body(app_, *read);
    }

    // Order matters: root_ is computed from dir_, app_ is built on shell_ and runtime_, and
    // destruction runs in reverse, so the App goes before what it uses and the directory goes
    // last.
    testing::TempDir dir_;
    std::filesystem::path root_ = std::filesystem::canonical(dir_.path()) / "ws";
    core::Runtime runtime_{1, 1};
    tavlen::testing::FakeShell shell_;
    App app_{shell_, runtime_};
    AppState* state_ = nullptr;
    std::string lead_, other_;
};

// No job is registered here, so each decision comes from the stored rows alone, and a
// file-changing row left at 'running' without a registry entry is settled too.
TEST_F(TeamSettlement, WaitingFileJobsGetTheirFinalDecision) {
    struct Case {
        const char* type;
        std::string extra;
        std::optional<std::string> decided;
    };
    // The type decides first: jobs that change no files are skipped. For the others, direct picks
    // "unreviewed" over "discarded". A direct job that has ended needs a changed file to be
    // decided, so the third row is settled and the sixth is not, while a direct row still
    // 'running' is settled without one.
    const Case cases[] = {
        {"write_unit_test", "status = 'done'", "discarded"},
        {"mechanical_edit", "status = 'running'", "discarded"},
        {"code_task", "direct = 1, changed_files = '[\"a.cpp\"]'", "unreviewed"},
        {"write_docstrings", "direct = 1, status = 'running'", "unreviewed"},
        {"code_task", "decision = 'accepted'", "accepted"},   // decided before
        {"code_task", "direct = 1", std::nullopt},            // direct, changed nothing
        {"code_task", "status = 'failed'", std::nullopt},     // nothing to decide about
        {"summarize_file", "status = 'done'", std::nullopt},  // only returns text
        {"review_diff", "status = 'running'", std::nullopt},
    };
    std::vector<std::string> ids;
    for (const auto& c : cases) ids.push_back(job(lead_, c.type, c.extra));
    const auto elsewhere = job(other_, "code_task", "status = 'done'");

    EXPECT_TRUE(settle_team_jobs(*state_, lead_, false));
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(decision(ids[i]), cases[i].decided) << cases[i].type << " " << cases[i].extra;
    EXPECT_EQ(decision(elsewhere), std::nullopt);
    // Settled jobs leave the chat's open jobs, so a second call finds nothing.
    EXPECT_FALSE(settle_team_jobs(*state_, lead_, false));
}

// Bookkeeping writes that nobody waits on: each failure is one line on standard error naming its object,
// and the work that made the write goes on.
TEST_F(TeamSettlement, ABookkeepingWriteThatFailsIsReportedByItsObjectAndTheWorkGoesOn) {
    const auto refused = job(lead_, "write_unit_test", "status = 'done'");
    const auto next = job(lead_, "mechanical_edit", "status = 'done'");
    struct Case {
        std::string guarded;  // what the failing trigger guards
        std::function<void()> act;
        std::string line;  // how the one line on standard error starts
    };
    // In the first case the call still returns true: a job is counted as decided before its write
    // is tried, so a refused write does not change the result.
    const Case cases[] = {
        {"UPDATE OF decision ON team_jobs WHEN OLD.id = '" + refused + "'",
         [&] { EXPECT_TRUE(settle_team_jobs(*state_, lead_, false)); }, "could not settle team job " + refused},
        {"UPDATE OF token_rate ON chat_sessions", [&] { set_token_rate(*state_, lead_, 3.5f); },
         "could not store the token rate of chat " + lead_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The trigger is installed before the capture starts and dropped after it ends, so `err`
        // holds just what act() wrote, and the next case meets only its own trigger.
        exec(testing::refusing_trigger(c.guarded));
        ::testing::internal::CaptureStderr();
        c.act();
        const std::string err = ::testing::internal::GetCapturedStderr();
        exec(testing::kDropRefusal);
        EXPECT_TRUE(testing::one_refusal_line(err, c.line));
    }
    // The settling went on past the job it could not decide.
    EXPECT_EQ(decision(refused), std::nullopt);
    EXPECT_EQ(decision(next), "discarded");
}

// The text job has no registry entry to stop and no changes to decide about, so both lists stay
// empty and either flag gives false.
TEST_F(TeamSettlement, AChatWithOnlyTextJobsHasNothingToSettle) {
    job(lead_, "summarize_file", "status = 'done'");
    EXPECT_FALSE(settle_team_jobs(*state_, lead_, true));
    EXPECT_FALSE(settle_team_jobs(*state_, lead_, false));
}

TEST_F(TeamSettlement, RunningJobsAreStoppedAndLeaveTheRegistry) {
    const auto text_job = job(lead_, "summarize_file", "status = 'running'");
    const auto delegated = job(lead_, "write_unit_test", "status = 'running'");
    const auto direct_late = job(lead_, "code_task", "direct = 1, status = 'running'");
    const auto direct_early = job(lead_, "mechanical_edit", "direct = 1, status = 'running'");
    const auto elsewhere = job(other_, "code_task", "status = 'running'");
    auto text_token = running(text_job, lead_, false, agent::JobRunning{});
    auto delegated_token = running(delegated, lead_, false, agent::JobRunning{});
    auto late_token = running(direct_late, lead_, true, agent::JobRunning{});
    // This job's row still says 'running' but its registry state is done: the run has ended and
    // its end is not stored yet. The second call below tells it from direct_late by the registry
    // state.
    auto early_token = running(direct_early, lead_, true, agent::JobDone{});
    auto elsewhere_token = running(elsewhere, other_, false, agent::JobRunning{});

    // Only file jobs: the text job runs on, a running direct job is stopped but left undecided for its
    // runner, and a delegated one is decided and forgotten.
    EXPECT_TRUE(settle_team_jobs(*state_, lead_, true));
    EXPECT_FALSE(text_token.is_cancelled());
    EXPECT_TRUE(registered(text_job));
    EXPECT_TRUE(delegated_token.is_cancelled());
    EXPECT_FALSE(registered(delegated));
    EXPECT_EQ(decision(delegated), "discarded");
    // Both ids are in `stopped` and in left_to_run: the first list cancels them, the second keeps
    // them from being decided and from leaving the registry. Their phase plays no part in this
    // mode.
    for (const auto& [id, token] :
         {std::pair{direct_late, late_token}, std::pair{direct_early, early_token}}) {
        EXPECT_TRUE(token.is_cancelled());
        EXPECT_TRUE(registered(id));
        EXPECT_FALSE(stopping(id));
        EXPECT_EQ(decision(id), std::nullopt);
    }

    // Everything: a direct job that holds its worker is marked stopping and stays until its runner ends;
    // the others (a direct job whose run has ended among them) go at once.
    EXPECT_TRUE(settle_team_jobs(*state_, lead_, false));
    // Without file_jobs_only the stored type of a running job is not looked up and left_to_run
    // stays empty, so the text job is stopped and both direct jobs are decided now.
    EXPECT_TRUE(text_token.is_cancelled());
    EXPECT_FALSE(registered(text_job));
    // is_unfinished() holds for JobRunning and not for JobDone, so direct_late is put in
    // `stopping` while direct_early is forgotten.
    EXPECT_TRUE(registered(direct_late));
    EXPECT_TRUE(stopping(direct_late));
    EXPECT_FALSE(registered(direct_early));
    EXPECT_EQ(decision(direct_late), "unreviewed");
    EXPECT_EQ(decision(direct_early), "unreviewed");
    EXPECT_FALSE(elsewhere_token.is_cancelled());
    EXPECT_TRUE(registered(elsewhere));
    // A job marked stopping is no longer the chat's open job.
    EXPECT_FALSE(settle_team_jobs(*state_, lead_, false));
}

TEST_F(TeamSettlement, ADroppedDirectJobKeepsItsFilesUntilItsRunnerEnds) {
    const auto text_job = job(lead_, "summarize_file", "status = 'running'");
    auto text_token = running(text_job, lead_, false, agent::JobRunning{});
    // Only file jobs, and only a text job running: nothing changes.
    EXPECT_FALSE(settle_team_jobs(*state_, lead_, true));
    EXPECT_FALSE(text_token.is_cancelled());
    EXPECT_TRUE(registered(text_job));

    const auto direct = job(lead_, "code_task", "direct = 1, status = 'running'");
    const auto test_job = job(lead_, "write_unit_test", "status = 'done'");
    // A job waiting for a slot on "local" counts as unfinished like a running one, so this direct
    // job will keep its claim on src/c.py. The test job is done and not direct, so its claim on
    // tests/t.py goes with its entry.
    auto direct_token = running(direct, lead_, true, agent::JobWaiting{"local"}, {"src/c.py"});
    running(test_job, lead_, false, agent::JobDone{"s", "t"}, {"tests/t.py"});

    EXPECT_TRUE(settle_team_jobs(*state_, lead_, false));
    EXPECT_TRUE(text_token.is_cancelled());
    EXPECT_FALSE(registered(text_job));
    EXPECT_EQ(decision(test_job), "discarded");
    EXPECT_FALSE(registered(test_job));
    EXPECT_TRUE(direct_token.is_cancelled());
    EXPECT_TRUE(stopping(direct));
    EXPECT_TRUE(registered(direct));

    // The chat's own edit of the stopping job's file is refused until the runner has ended it.
    RunContext run;
    run.session_id = lead_;
    run.workspace_id = "w";
    auto context = build_tool_context(*state_, run);
    ASSERT_TRUE(context) << context.error();
    // src/c.py was never created on disk, so the refusal has to come from the claim and not from
    // the edit itself.
    auto edit = agent::prepare_tool_call(*context, "edit_file",
                                         R"({"path":"src/c.py","old_text":"a","new_text":"b"})",
                                         AccessMode::Agent, ApprovalMode::Manual);
    ASSERT_FALSE(edit);
    EXPECT_EQ(
        edit.error().display(),
        fmt::format(
            "files_busy: src/c.py belongs to job {}, which was dropped and is still stopping; nothing is "
            "left to collect or reject, try again shortly",
            direct));
    EXPECT_EQ(claim_holder(*state_, "tests/t.py"), std::nullopt);

    // Plays the runner reporting the job's end: for a job marked stopping, this removes the entry
    // and the mark together. The registry lock is a temporary released at the end of this
    // statement, before the checks below take it again.
    agent::set_job_state(*state_->job_registry.lock(), direct, agent::JobFailed{});
    EXPECT_FALSE(registered(direct));
    EXPECT_FALSE(stopping(direct));
}

// Approval "plan" settles file jobs only, while access "none" settles everything; the running text
// job tells the two apart.
TEST_F(TeamSettlement, ChatSettingsThatNoLongerAllowFileChangesSettleTheChatsJobs) {
    const auto text_job = job(lead_, "summarize_file", "status = 'running'");
    const auto test_job = job(lead_, "write_unit_test", "status = 'done'");
    const auto direct = job(lead_, "code_task", "direct = 1, changed_files = '[\"a.cpp\"]'");
    auto text_token = running(text_job, lead_, false, agent::JobRunning{});
    const std::string team_changed = R"({"version":1,"event":{"type":"team_changed"}})";
    const auto args = [&](std::string_view key, std::string_view value) {
        return fmt::format(R"({{"sessionId":"{}","{}":"{}"}})", lead_, key, value);
    };

    // An agent chat in auto mode may still change files: nothing is settled.
    auto r = call("set_session_approval", args("approval", "auto"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["approval"], "auto");
    EXPECT_TRUE(shell_.events().empty());
    EXPECT_EQ(decision(test_job), std::nullopt);

    ASSERT_TRUE(call("set_session_approval", args("approval", "plan")));
    EXPECT_EQ(decision(test_job), "discarded");
    EXPECT_EQ(decision(direct), "unreviewed");
    EXPECT_FALSE(text_token.is_cancelled());
    EXPECT_TRUE(registered(text_job));
    EXPECT_EQ(shell_.events(), std::vector<std::string>{team_changed});
    shell_.clear_events();

    // The stored jobs were decided by the previous command, so stopping the text job is all that
    // makes this one emit an event.
    r = call("set_session_access", args("access", "none"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["access"], "none");
    EXPECT_TRUE(text_token.is_cancelled());
    EXPECT_FALSE(registered(text_job));
    EXPECT_EQ(shell_.events(), std::vector<std::string>{team_changed});
    shell_.clear_events();

    // Nothing left to settle: no event.
    ASSERT_TRUE(call("set_session_access", args("access", "none")));
    EXPECT_TRUE(shell_.events().empty());
}

}  // namespace
}  // namespace tavlen::app
