// What the user is shown of the team's jobs: one job's state and what each team model is doing.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/team_job_commands.hpp"
#include "app/team/job_collection.hpp"
#include "app/base/run_registry.hpp"
#include "app/chat/scripted_chat_fixture.hpp"

namespace tavlen::app {
namespace {

using nlohmann::json;

// Seeds the fixture's database with SQL and the in-memory job registry with hand-made entries,
// then calls the command functions directly and checks the JSON they return. No job runs here: a
// test has to put a state in each place the command reads, be it a table row, a registry entry or
// a registered chat run. The activity test builds up one scene step by step, so its later checks
// rest on the entries and runs added before them.
class TeamJobCommands : public scripted_chat::ScriptedChat {
  protected:
    // The lock is held only for this call. A failed ASSERT_TRUE leaves this helper, not the test
    // that called it, so the message carries the statements to show which batch broke.
    void sql(const std::string& statements) {
        auto db = state_->db.lock();
        auto done = db->connection.execute_batch(statements);
        ASSERT_TRUE(done) << done.error().text() << "\n" << statements;
    }
    void workers() {
        // The leader listed among the workers too keeps its one row.
        sql("INSERT INTO team_workers (provider_id, model_id, added_at) VALUES ('o', 'w1', 't1'), "
            "('o', 'lead', 't2'), ('o', 'w2', 't3')");
    }
    // Adds a registry entry alone, with no team_jobs row behind it. Session, provider and job type
    // are fixed, so tests vary just what activity ranks by: model, workspace and state.
    void entry(const std::string& id, const std::string& model, const std::string& workspace,
               agent::RunningJobState job_state, const std::string& since) {
        agent::RunningJob job;
        job.state = std::move(job_state);
        job.job_id = id;
        job.session_id = "S";
        job.workspace_id = workspace;
        job.provider_id = "o";
        job.model_id = model;
        job.since = since;
        job.job_type = storage::JobType::CodeTask;
        agent::register_job(*state_->job_registry.lock(), std::move(job), {});
    }
    // Provider and model match the stored leader, which is what lets a run of this chat count as
    // the leader's work.
    std::string leader_chat() {
        auto db = state_->db.lock();
        return storage::insert_session(db->connection, std::string("w"), "o", "lead", "t",
                                       storage::ChatMode::Chat, storage::AccessMode::Agent, {})
            ->id;
    }
    json activity(const std::string& workspace = "w") {
        Args args;
        args.set("workspaceId", workspace);
        auto out = team_activity(app_, args);
        EXPECT_TRUE(out);
        return json::parse(out->dump());
    }
    // Flattens each row to text such as "w2 running J4 elsewhere", so one comparison covers both
    // the order and the content; a null job_id becomes "-".
    std::vector<std::string> rows(const json& reply) {
        std::vector<std::string> out;
        for (const auto& r : reply)
            out.push_back(fmt::format("{} {} {} {}", r["model_id"].get<std::string>(),
                                      r["state"].get<std::string>(),
                                      r["job_id"].is_null() ? "-" : r["job_id"].get<std::string>(),
                                      r["elsewhere"].get<bool>() ? "elsewhere" : "here"));
        return out;
    }
};

TEST_F(TeamJobCommands, ActivityShowsEachModelsBestEntry) {
    EXPECT_EQ(activity(), json::array());
    workers();
    EXPECT_EQ(rows(activity()),
              (std::vector<std::string>{"w1 idle - here", "lead idle - here", "w2 idle - here"}));

    // Once a leader is stored, lead moves from second place to first.
    sql("INSERT INTO team_leader (id, provider_id, model_id) VALUES (1, 'o', 'lead')");
    // w1 runs a job of another workspace and waits with one of this workspace: this workspace's wins; w2's
    // waiting entry loses to its running one; a finished entry shows nothing.
    entry("J1", "w1", "other", agent::JobRunning{}, "2026-01-01T00:00:01Z");
    entry("J2", "w1", "w", agent::JobWaiting{"o"}, "2026-01-01T00:00:02Z");
    entry("J3", "w2", "w", agent::JobWaiting{"o"}, "2026-01-01T00:00:03Z");
    entry("J4", "w2", "w", agent::JobRunning{}, "2026-01-01T00:00:04Z");
    entry("J5", "lead", "w", agent::JobDone{"s", "t"}, "2026-01-01T00:00:05Z");
    EXPECT_EQ(rows(activity()),
              (std::vector<std::string>{"lead idle - here", "w1 waiting J2 here", "w2 running J4 here"}));
    // Seen from the other workspace, w1's choice flips: J1 belongs there and beats J2. w2 has no
    // entry there, so its running J4 is shown, marked as elsewhere.
    const json other = activity("other");
    EXPECT_EQ(rows(other), (std::vector<std::string>{"lead idle - here", "w1 running J1 here",
                                                     "w2 running J4 elsewhere"}));
    EXPECT_EQ(other[1]["since"], "2026-01-01T00:00:01Z");
    EXPECT_EQ(other[1]["job_type"], "code_task");

    // The leader's chats in this workspace: one waiting on its workers, then another one replying.
    const std::string waiting = leader_chat();
    ASSERT_TRUE(register_run(*state_, waiting, RunClaim{std::string("w"), "o"}));
    {
        auto mark = mark_run_waiting(*state_, waiting);
        const json shown = activity();
        EXPECT_EQ(shown[0]["state"], "waiting_on_workers");
        EXPECT_FALSE(shown[0]["since"].is_null());
        const std::string replying = leader_chat();
        ASSERT_TRUE(register_run(*state_, replying, RunClaim{std::string("w"), "o"}));
        // A replying chat outranks one that waits on its workers, though the waiting one was
        // registered first.
        EXPECT_EQ(activity()[0]["state"], "running");
        // Both chats belong to "w", so the leader is idle here; its chats are not shown as
        // elsewhere the way w2's job was.
        EXPECT_EQ(activity("other")[0]["state"], "idle");
    }
}

TEST_F(TeamJobCommands, InfoReadsTheRowAndTheBoard) {
    // Rows of their own: no tool action or chat needs to hold them here.
    sql("PRAGMA foreign_keys = OFF; INSERT INTO team_jobs (id, session_id, job_type, provider_id, model_id, "
        "status, created_at, tries, "
        "owned_files, direct) VALUES ('J1', 'S', 'code_task', 'o', 'w1', 'running', 't', 2, '[\"a.py\"]', "
        "0), "
        "('J2', 'S', 'code_task', 'o', 'w1', 'done', 't', 1, '[]', 1), "
        "('J3', 'S', 'review_diff', 'o', 'w1', 'done', 't', 1, '[]', 0); PRAGMA foreign_keys = ON");
    const auto info = [&](const std::string& id) {
        Args args;
        args.set("jobId", id);
        auto out = team_job_info(app_, args);
        EXPECT_TRUE(out);
        return json::parse(out->dump());
    };
    // J1 has a row and a registry entry, J2 and J3 have only rows, and J4 has neither. The name
    // "Lab" exists only in the registry entry.
    entry("J1", "w1", "w", agent::JobWaiting{"Lab"}, "t");
    json j1 = info("J1");
    EXPECT_EQ(j1["waiting_for"], "Lab");
    EXPECT_EQ(j1["reworkable"], true);
    EXPECT_EQ(j1["tries"], 2);
    EXPECT_EQ(j1["owned_files"], json::array({"a.py"}));
    // Only the registry changes; the row stays as it was, yet waiting_for turns null.
    agent::set_job_state(*state_->job_registry.lock(), "J1", agent::JobRunning{});
    EXPECT_EQ(info("J1")["waiting_for"], nullptr);
    EXPECT_EQ(info("J2")["reworkable"], false);  // it ran directly
    EXPECT_EQ(info("J3")["reworkable"], false);  // a review changes no files
    EXPECT_EQ(info("J4"), nullptr);

    Args args;
    args.set("jobId", "J3");
    // J3 is done, but its row was stored without a result, so the reply is null rather than an
    // error.
    EXPECT_EQ(team_job_result(app_, args)->dump(), "null");
}

}  // namespace
}  // namespace tavlen::app
