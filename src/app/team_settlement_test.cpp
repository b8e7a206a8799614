/*
 * Checks which of a chat's jobs get a final decision, and what is expected of running jobs, when
 * the chat is settled directly or by a command that changes its settings. A job has up to two
 * sides here: a database row made by job() and, while it runs, a registry entry made by running()
 * under the same id. The row comes first because it supplies that id. Decisions are read back from
 * the row, while stops show in the registry and in the token running() returns.
 */
#include "app/team_settlement.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "core/runtime.hpp"
#include "storage/chats.hpp"
#include "storage/database.hpp"
#include "storage/team_jobs.hpp"
#include "storage/tool_actions.hpp"
#include "testing/fake_shell.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

using namespace storage;

// Sets up an app with one state, one provider and one workspace, plus two chats, so that each test
// can also show that the other chat is left alone.
class TeamSettlement : public ::testing::Test {
protected:
    TeamSettlement() {
        auto db = open_database(dir_.path() / "tavlen.sqlite");
        EXPECT_TRUE(db);
        // The app takes ownership of the state; state_ is a plain pointer that is valid as long as
        // app_ lives.
        state_ = &app_.register_state(
            std::make_unique<AppState>(core::UniqueFd(), std::move(*db), dir_.path(), ProviderContext{}));
        // The chats and jobs below refer to this provider and workspace by the ids p and w, so the
        // rows must exist before session() runs.
        exec("INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) VALUES "
             "('p', 'p', 'ollama', 'http://127.0.0.1:11434', 'loopback', 't', 't');"
             "INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES ('w', 'w', '/w', 't', 't')");
        lead_ = session();
        other_ = session();
    }
    // Stops the runtime while the members are still alive; app_ is destroyed before runtime_, so
    // work still running could otherwise reach an app that is gone.
    ~TeamSettlement() override { runtime_.stop(); }

    void exec(const std::string& sql) {
        // A fatal assertion leaves only this helper, and the calling test goes on.
        auto r = conn().execute_batch(sql);
        ASSERT_TRUE(r) << r.error().text();
    }
    Connection& conn() { return state_->db.lock()->connection; }

    std::string session() {
        auto db = state_->db.lock();
        // Agent access lets the chat change files, which the settings test needs as its starting
        // point before it takes that away.
        return insert_session(db->connection, std::string("w"), "p", "lead", "t", ChatMode::Chat, AccessMode::Agent, {})
            ->id;
    }
    // A job of the chat as the job runner stores it, then `extra` column assignments.
    std::string job(const std::string& chat, const char* type, const std::string& extra) {
        // Stores a message, then a tool action that belongs to it, then the job. The job takes
        // over the action's id, so one id names both rows.
        auto db = state_->db.lock();
        const auto message = insert_message(db->connection, chat, MessageRole::Assistant, "", true)->id;
        NewToolAction n{chat, message, "c", "team_delegate", "s", "{}", "p", "lead", ToolCategory::Read,
                        ActionStatus::Running, std::nullopt, std::nullopt};
        const auto id = insert_tool_action(db->connection, n)->id;
        // The job is inserted as done and the update then overrides columns, so a job is done
        // unless `extra` says otherwise: "direct = 1" is a finished direct job, "direct = 1,
        // status = 'running'" a running one. `extra` is pasted in as SQL and brings its own
        // quotes.
        EXPECT_TRUE(db->connection.execute_batch(
            "INSERT INTO team_jobs (id, session_id, job_type, provider_id, model_id, status, created_at) VALUES ('" +
            id + "', '" + chat + "', '" + type + "', 'p', 'worker', 'done', 't');" + "UPDATE team_jobs SET " + extra +
            " WHERE id = '" + id + "'"));
        return id;
    }
    // Nothing returned means that the job is still undecided.
    std::optional<std::string> decision(const std::string& id) {
        auto db = state_->db.lock();
        return require_team_job(db->connection, id)->decision;
    }

    // A job as the job runner keeps it while it runs.
    core::CancelToken running(const std::string& id, const std::string& chat, bool direct, std::uint32_t phase) {
        // The registry entry gets a copy of this token and the test keeps another. The tests rely
        // on a cancellation through one copy showing in the other.
        core::CancelToken token;
        // Adds only the entry in memory. The row's status is untouched, so a test sets it to
        // running itself when it creates the job.
        state_->job_registry.lock()->jobs.push_back({id, chat, std::string("w"), token, direct, phase});
        return token;
    }
    // Separate from stopping(): a job marked as stopping can still be registered until its runner
    // ends.
    bool registered(const std::string& id) { return find_job(*state_->job_registry.lock(), id) != nullptr; }
    bool stopping(const std::string& id) { return state_->job_registry.lock()->stopping.contains(id); }

    // Runs a chat command as the router does and gives its reply.
    CommandResult call(std::string_view name, const std::string& args) {
        // Goes through the command table and its argument reader, so a test gives the arguments as
        // JSON text.
        const CommandRow* row = find_command(name);
        EXPECT_NE(row, nullptr) << name;
        auto read = read_args(*row, CallPayload{ArgsText{args}});
        EXPECT_TRUE(read) << read.error();
        return row->sync_body(app_, *read);
    }

    // The order of the members matters: app_ refers to shell_ and runtime_ and is therefore
    // declared after them, and the directory, declared first, is removed last, after the database
    // in it is closed.
    testing::TempDir dir_;
    core::Runtime runtime_{1, 1};
    tavlen::testing::FakeShell shell_;
    App app_{shell_, runtime_};
    AppState* state_ = nullptr;
    std::string lead_, other_;
};

TEST_F(TeamSettlement, WaitingFileJobsGetTheirFinalDecision) {
    struct Case {
        const char* type;
        std::string extra;
        std::optional<std::string> decided;
    };
    // A delegated file job becomes discarded. A direct one becomes unreviewed if it runs or has
    // changed files, since its edits are already in the project. A decision made earlier stays,
    // and jobs that failed or only return text get none.
    const Case cases[] = {
        {"write_unit_test", "status = 'done'", "discarded"},
        {"mechanical_edit", "status = 'running'", "discarded"},
        {"code_task", "direct = 1, changed_files = '[\"a.cpp\"]'", "unreviewed"},
        {"write_docstrings", "direct = 1, status = 'running'", "unreviewed"},
        {"code_task", "decision = 'accepted'", "accepted"},     // decided before
        {"code_task", "direct = 1", std::nullopt},              // direct, changed nothing
        {"code_task", "status = 'failed'", std::nullopt},       // nothing to decide about
        {"summarize_file", "status = 'done'", std::nullopt},    // only returns text
        {"review_diff", "status = 'running'", std::nullopt},
    };
    std::vector<std::string> ids;
    // The ids keep the order of the cases, so index i below means the same job in both lists.
    for (const auto& c : cases) ids.push_back(job(lead_, c.type, c.extra));
    // The same kind of job that is discarded in the settled chat, so only the chat it belongs to
    // can spare it.
    const auto elsewhere = job(other_, "code_task", "status = 'done'");

    EXPECT_TRUE(settle_team_jobs(*state_, lead_, false));
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(decision(ids[i]), cases[i].decided) << cases[i].type << " " << cases[i].extra;
    EXPECT_EQ(decision(elsewhere), std::nullopt);
    // Settled jobs leave the chat's open jobs, so a second call finds nothing.
    EXPECT_FALSE(settle_team_jobs(*state_, lead_, false));
}

TEST_F(TeamSettlement, AChatWithOnlyTextJobsHasNothingToSettle) {
    // An undecided job is not enough: the settlement skips kinds that do not change files and
    // reports false when no other is left.
    job(lead_, "summarize_file", "status = 'done'");
    EXPECT_FALSE(settle_team_jobs(*state_, lead_, true));
    EXPECT_FALSE(settle_team_jobs(*state_, lead_, false));
}

TEST_F(TeamSettlement, RunningJobsAreStoppedAndLeaveTheRegistry) {
    // Five running jobs that differ in kind, in chat and in being direct, so that each rule below
    // has one job to show it.
    const auto text_job = job(lead_, "summarize_file", "status = 'running'");
    const auto delegated = job(lead_, "write_unit_test", "status = 'running'");
    const auto direct_late = job(lead_, "code_task", "direct = 1, status = 'running'");
    const auto direct_early = job(lead_, "mechanical_edit", "direct = 1, status = 'running'");
    const auto elsewhere = job(other_, "code_task", "status = 'running'");
    auto text_token = running(text_job, lead_, false, kJobRunsInSlot);
    auto delegated_token = running(delegated, lead_, false, kJobRunsInSlot);
    auto late_token = running(direct_late, lead_, true, kJobRunsInSlot);
    // The two direct jobs differ in their phase, which separates them in the second call.
    auto early_token = running(direct_early, lead_, true, 1);
    auto elsewhere_token = running(elsewhere, other_, false, kJobRunsInSlot);

    // Only file jobs: the text job runs on, a running direct job is stopped but left undecided for its
    // runner, and a delegated one is decided and forgotten.
    EXPECT_TRUE(settle_team_jobs(*state_, lead_, true));
    EXPECT_FALSE(text_token.is_cancelled());
    EXPECT_TRUE(registered(text_job));
    EXPECT_TRUE(delegated_token.is_cancelled());
    EXPECT_FALSE(registered(delegated));
    EXPECT_EQ(decision(delegated), "discarded");
    for (const auto& [id, token] : {std::pair{direct_late, late_token}, std::pair{direct_early, early_token}}) {
        EXPECT_TRUE(token.is_cancelled());
        EXPECT_TRUE(registered(id));
        EXPECT_FALSE(stopping(id));
        EXPECT_EQ(decision(id), std::nullopt);
    }

    // Everything: a direct job that holds its worker is marked stopping and stays until its runner ends;
    // the others go at once.
    EXPECT_TRUE(settle_team_jobs(*state_, lead_, false));
    EXPECT_TRUE(text_token.is_cancelled());
    EXPECT_FALSE(registered(text_job));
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

TEST_F(TeamSettlement, ChatSettingsThatNoLongerAllowFileChangesSettleTheChatsJobs) {
    const auto text_job = job(lead_, "summarize_file", "status = 'running'");
    const auto test_job = job(lead_, "write_unit_test", "status = 'done'");
    const auto direct = job(lead_, "code_task", "direct = 1, changed_files = '[\"a.cpp\"]'");
    // The text job has no decision to lose, so its token shows whether a command settles file jobs
    // only or everything.
    auto text_token = running(text_job, lead_, false, kJobRunsInSlot);
    // Events are compared as whole text, so the order of the members counts too.
    const std::string team_changed = R"({"version":1,"event":{"type":"team_changed"}})";
    const auto args = [&](std::string_view key, std::string_view value) {
        // Doubled braces are literal ones in fmt. With approval and plan this gives
        // {"sessionId":"...","approval":"plan"}.
        return fmt::format(R"({{"sessionId":"{}","{}":"{}"}})", lead_, key, value);
    };

    // An agent chat in auto mode may still change files: nothing is settled.
    auto r = call("set_session_approval", args("approval", "auto"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["approval"], "auto");
    EXPECT_TRUE(shell_.events().empty());
    EXPECT_EQ(decision(test_job), std::nullopt);

    // Plan mode forbids file changes but not reading, so the file jobs are decided and the text
    // job runs on.
    ASSERT_TRUE(call("set_session_approval", args("approval", "plan")));
    EXPECT_EQ(decision(test_job), "discarded");
    EXPECT_EQ(decision(direct), "unreviewed");
    EXPECT_FALSE(text_token.is_cancelled());
    EXPECT_TRUE(registered(text_job));
    // Two jobs were decided by one command, yet a single event is expected.
    EXPECT_EQ(shell_.events(), std::vector<std::string>{team_changed});
    // The shell collects events across commands; clearing them lets the next comparison see one
    // command only.
    shell_.clear_events();

    // Without access even the text job may not go on. No undecided file job is left by now, so
    // stopping it is what the event reports.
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
