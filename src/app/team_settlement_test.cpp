#include "app/team_settlement.hpp"

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "storage/chats.hpp"
#include "storage/database.hpp"
#include "storage/team_jobs.hpp"
#include "storage/tool_actions.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

using namespace storage;

class TeamSettlement : public ::testing::Test {
protected:
    TeamSettlement() {
        auto db = open_database(dir_.path() / "tavlen.sqlite");
        EXPECT_TRUE(db);
        state_ = std::make_unique<AppState>(core::UniqueFd(), std::move(*db), dir_.path(), ProviderContext{});
        exec("INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) VALUES "
             "('p', 'p', 'ollama', 'http://127.0.0.1:11434', 'loopback', 't', 't')");
        lead_ = session();
        other_ = session();
    }

    void exec(const std::string& sql) {
        auto r = conn().execute_batch(sql);
        ASSERT_TRUE(r) << r.error().text();
    }
    Connection& conn() { return state_->db.lock()->connection; }

    std::string session() {
        auto db = state_->db.lock();
        return insert_session(db->connection, std::nullopt, "p", "lead", "t", ChatMode::Chat, AccessMode::Agent, {})->id;
    }
    // A job of the chat as the job runner stores it, then `extra` column assignments.
    std::string job(const std::string& chat, const char* type, const std::string& extra) {
        auto db = state_->db.lock();
        const auto message = insert_message(db->connection, chat, MessageRole::Assistant, "", true)->id;
        NewToolAction n{chat, message, "c", "team_delegate", "s", "{}", "p", "lead", ToolCategory::Read,
                        ActionStatus::Running, std::nullopt, std::nullopt};
        const auto id = insert_tool_action(db->connection, n)->id;
        EXPECT_TRUE(db->connection.execute_batch(
            "INSERT INTO team_jobs (id, session_id, job_type, provider_id, model_id, status, created_at) VALUES ('" +
            id + "', '" + chat + "', '" + type + "', 'p', 'worker', 'done', 't');" + "UPDATE team_jobs SET " + extra +
            " WHERE id = '" + id + "'"));
        return id;
    }
    std::optional<std::string> decision(const std::string& id) {
        auto db = state_->db.lock();
        return require_team_job(db->connection, id)->decision;
    }

    testing::TempDir dir_;
    std::unique_ptr<AppState> state_;
    std::string lead_, other_;
};

TEST_F(TeamSettlement, WaitingFileJobsGetTheirFinalDecision) {
    struct Case {
        const char* type;
        std::string extra;
        std::optional<std::string> decided;
    };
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
    for (const auto& c : cases) ids.push_back(job(lead_, c.type, c.extra));
    const auto elsewhere = job(other_, "code_task", "status = 'done'");

    EXPECT_TRUE(settle_team_jobs(*state_, lead_, false));
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(decision(ids[i]), cases[i].decided) << cases[i].type << " " << cases[i].extra;
    EXPECT_EQ(decision(elsewhere), std::nullopt);
    // Settled jobs leave the chat's open jobs, so a second call finds nothing.
    EXPECT_FALSE(settle_team_jobs(*state_, lead_, false));
}

TEST_F(TeamSettlement, AChatWithOnlyTextJobsHasNothingToSettle) {
    job(lead_, "summarize_file", "status = 'done'");
    EXPECT_FALSE(settle_team_jobs(*state_, lead_, true));
    EXPECT_FALSE(settle_team_jobs(*state_, lead_, false));
}

}  // namespace
}  // namespace tavlen::app
