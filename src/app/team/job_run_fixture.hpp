#pragma once

// Test support for the stages of a team job run: the team's rows on a real database (TeamFixture), an
// application handle whose shell records the events, a workspace folder, the leader's chat, and jobs
// stored and put on the job registry's board as job creation leaves them.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "agent/job_registry.hpp"
#include "app/base/app.hpp"
#include "app/team/job_run.hpp"
#include "app/team/team_fixture.hpp"
#include "core/runtime.hpp"
#include "storage/chats.hpp"
#include "storage/tasks.hpp"
#include "storage/team.hpp"
#include "storage/tool_actions.hpp"
#include "testing/fake_shell.hpp"
#include "testing/task_result.hpp"

namespace tavlen::app::team_fixture {

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
    void advance(std::chrono::milliseconds by) { *ms += by.count(); }
    std::function<std::chrono::steady_clock::time_point()> now() const {
        return [ms = ms] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load()));
        };
    }
};

class JobRunFixture : public TeamFixture {
  protected:
    JobRunFixture() {
        std::filesystem::create_directories(root_);
        add_dead_provider("lead", "Lead");
        sql("INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES ('ws', 'ws', '" +
            root_.string() + "', 't', 't')");
        auto db = state_->db.lock();
        chat_ = storage::insert_session(db->connection, std::string("ws"), "lead", "boss", "t",
                                        storage::ChatMode::Chat, storage::AccessMode::Agent, {})
                    ->id;
        message_ =
            storage::insert_message(db->connection, chat_, storage::MessageRole::Assistant, "", true)->id;
    }
    ~JobRunFixture() override { runtime_.stop(); }

    // A stored provider without a server behind it.
    void add_dead_provider(const std::string& id, const std::string& name) {
        sql("INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) VALUES ('" + id +
            "', '" + name + "', 'open_ai_compatible', 'http://127.0.0.1:9/v1', 'loopback', 't', 't')");
    }

    // A job as job creation leaves it: its leader's tool action, its Queue task, its row, and a Waiting
    // entry on the board for the worker.
    JobRun stored_job(const std::string& provider, const std::string& model,
                      storage::JobType type = storage::JobType::SummarizeFile) {
        JobRun run;
        {
            auto db = state_->db.lock();
            storage::NewToolAction action{chat_,      message_, "call", "team_delegate",
                                          "Delegate", "{}",     "lead", "boss"};
            run.job_id = storage::insert_tool_action(db->connection, action)->id;
            // A task needs a stored provider; one for a removed server stays with the leader's.
            const bool stored = storage::provider_exists(db->connection, provider).value_or(false);
            storage::NewTask task{"ws", "Delegate", "do it", stored ? provider : "lead", stored ? model : "boss"};
            auto inserted = storage::insert_task(db->connection, task);
            EXPECT_TRUE(inserted) << inserted.error().text();
            run.task = *inserted;
            EXPECT_TRUE(db->connection.execute(
                "INSERT INTO team_jobs (id, session_id, task_id, job_type, provider_id, model_id, status, "
                "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'running', 't')",
                run.job_id, chat_, run.task.id, std::string(storage::to_text(type)), provider, model));
        }
        run.session_id = chat_;
        run.workspace_id = "ws";
        run.worker = WorkerCandidate{provider, model, std::nullopt, std::nullopt, false, false};
        run.label = worker_label(*state_, {provider, model}).label;
        run.request.job_type = type;
        run.app = &app_;
        run.state = state_.get();
        agent::RunningJob entry;
        entry.state = agent::JobWaiting{worker_label(*state_, {provider, model}).server};
        entry.job_id = run.job_id;
        entry.session_id = chat_;
        entry.workspace_id = "ws";
        entry.provider_id = provider;
        entry.model_id = model;
        entry.stop = run.stop;
        entry.job_type = type;
        agent::register_job(*state_->job_registry.lock(), std::move(entry), {});
        return run;
    }

    // Starts the task on the runtime; its result arrives in the future.
    template <typename T>
    std::future<T> start(core::Task<T> task) {
        return tavlen::testing::start_task(runtime_, std::move(task));
    }
    template <typename T>
    T finish(core::Task<T> task) {
        return tavlen::testing::finish_task(runtime_, std::move(task));
    }

    std::vector<nlohmann::json> events_of(const std::string& type) const {
        std::vector<nlohmann::json> out;
        for (const auto& payload : shell_.events()) {
            auto envelope = nlohmann::json::parse(payload);
            if (envelope["event"]["type"] == type) out.push_back(envelope["event"]);
        }
        return out;
    }

    std::filesystem::path root_ = std::filesystem::canonical(dir_.path()) / "ws";
    core::Runtime runtime_{2, 2};
    tavlen::testing::FakeShell shell_;
    App app_{shell_, runtime_};
    std::string chat_, message_;
};

}  // namespace tavlen::app::team_fixture
