#pragma once

// Test support for the leader's side of the team: the state on a real database in a temporary folder,
// model servers scripted on loopback, and the team's rows (leader, workers, profiles, trust) written as
// the Team page would leave them.

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/app_state.hpp"
#include "core/runtime.hpp"
#include "storage/database.hpp"
#include "storage/providers.hpp"
#include "testing/model_server_presets.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app::team_fixture {

// A listing entry of a generic OpenAI-compatible server with a context length.
inline nlohmann::json listed(const std::string& id, std::uint32_t context = 32768) {
    return {{"id", id}, {"object", "model"}, {"owned_by", "lab"}, {"max_model_len", context}};
}

// A generic OpenAI-compatible server's script listing these entries.
inline nlohmann::json listing(const std::vector<nlohmann::json>& models) {
    return testing::openai_preset(models);
}

class TeamFixture : public ::testing::Test {
  protected:
    TeamFixture() {
        auto db = storage::open_database(dir_.path() / "tavlen.sqlite");
        EXPECT_TRUE(db) << db.error().text();
        state_ = std::make_unique<AppState>(core::UniqueFd{}, std::move(*db), dir_.path(),
                                            providers::ProviderContext({}, core::loopback_only_guard()));
    }

    // A stored OpenAI-compatible provider on the server.
    void add_provider(const std::string& id, const testing::ScriptedServer& server) {
        auto db = state_->db.lock();
        ASSERT_TRUE(storage::insert_provider(db->connection, id, id, storage::ProviderKind::OpenAiCompatible,
                                             server.base_url() + "v1", storage::ProviderScope::Loopback));
    }
    void sql(const std::string& statements) {
        auto db = state_->db.lock();
        const auto done = db->connection.execute_batch(statements);
        ASSERT_TRUE(done) << done.error().text() << "\n" << statements;
    }
    void set_leader(const std::string& provider, const std::string& model) {
        sql(fmt::format(
            "INSERT OR REPLACE INTO team_leader (id, provider_id, model_id) VALUES (1, '{}', '{}')", provider,
            model));
    }
    // Workers join in the order of the calls.
    void add_worker(const std::string& provider, const std::string& model) {
        sql(
            fmt::format("INSERT INTO team_workers (provider_id, model_id, added_at) VALUES ('{}', '{}', "
                        "'2026-01-01T00:00:{:02}Z')",
                        provider, model, ++workers_));
    }
    // `jobs` is the stored JSON list, or empty for any job.
    void set_profile(const std::string& provider, const std::string& model, const std::string& nickname,
                     const std::string& jobs = "", bool direct = false) {
        sql(fmt::format(
            "INSERT OR REPLACE INTO model_profiles (provider_id, model_id, nickname, assigned_jobs, "
            "direct_edits) VALUES ('{}', '{}', {}, {}, {})",
            provider, model, nickname.empty() ? "NULL" : "'" + nickname + "'",
            jobs.empty() ? "NULL" : "'" + jobs + "'", direct ? 1 : 0));
    }
    // `columns` sets the record's other columns, as "level = 'trusted', share = 50".
    void set_trust(const std::string& provider, const std::string& model, const std::string& job_type,
                   const std::string& columns) {
        sql(fmt::format(
            "INSERT OR IGNORE INTO trust_records (provider_id, model_id, job_type) VALUES ('{}', '{}', "
            "'{}'); UPDATE trust_records SET {} WHERE provider_id = '{}' AND model_id = '{}' AND "
            "job_type = '{}'",
            provider, model, job_type, columns, provider, model, job_type));
    }
    void pass_tool_test(const std::string& provider, const std::string& model) {
        auto db = state_->db.lock();
        ASSERT_TRUE(storage::upsert_model_check(db->connection, provider, model, true, "passed"));
    }
    static std::size_t listings(const testing::ScriptedServer& server) {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.path == "/v1/models" ? 1 : 0;
        return n;
    }

    testing::TempDir dir_;
    std::unique_ptr<AppState> state_;
    int workers_ = 0;
};

}  // namespace tavlen::app::team_fixture
