#pragma once

// Test support for the task queue: the application on a fake window, its state on a real database in a
// temporary folder, workspaces and model servers on demand, and passes of the queue worker whose runs go
// to a stand-in reply with a fixed clock.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/queue/queue.hpp"
#include "app/chat/run_context.hpp"
#include "app/base/run_registry.hpp"
#include "app/queue/task_run.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "storage/chats.hpp"
#include "storage/database.hpp"
#include "storage/providers.hpp"
#include "storage/settings.hpp"
#include "storage/tasks.hpp"
#include "testing/fake_shell.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app::task_queue {

namespace fs = std::filesystem;
using nlohmann::json;
using storage::Task;
using storage::TaskStatus;

// A stand-in reply: ends as `outcome` and leaves the run slot as the real reply does.
inline ReplyRunner reply_ending(RunOutcome outcome) {
    return [outcome](RunContext& run, std::string) -> core::Task<RunOutcome> {
        release_run(*run.app->state(), run.session_id);
        co_return outcome;
    };
}

inline core::Task<void> run_then_signal(App& app, Task task, std::unique_ptr<RunContext> reply,
                                        ReplyRunner runner, WallClock clock,
                                        std::shared_ptr<std::promise<void>> done) {
    co_await run_task(app, std::move(task), std::move(reply), std::move(runner), std::move(clock));
    done->set_value();
}

// One application with its own database; a test may make several.
class TaskQueueScene {
  public:
    TaskQueueScene() {
        auto db = storage::open_database(dir_.path() / "tavlen.sqlite");
        EXPECT_TRUE(db);
        state_ = &app_.register_state(std::make_unique<AppState>(
            core::UniqueFd(), std::move(*db), dir_.path(), ProviderContext({}, core::loopback_only_guard())));
    }
    virtual ~TaskQueueScene() { runtime_.stop(); }

    // A workspace whose folder is `root` (made under the temporary folder when not given).
    void workspace(const std::string& id, std::optional<fs::path> root = std::nullopt) {
        if (!root) {
            root = dir_.path() / ("ws-" + id);
            fs::create_directories(*root);
        }
        sql("INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES (?1, ?1, ?2, "
            "'t', 't')",
            id, fs::canonical(*root).string());
    }
    void provider(const std::string& id, const std::string& base_url = "http://127.0.0.1:9/v1") {
        auto db = state_->db.lock();
        ASSERT_TRUE(storage::insert_provider(db->connection, id, id, storage::ProviderKind::OpenAiCompatible,
                                             base_url, storage::ProviderScope::Loopback));
    }
    Task task(const std::string& title, const std::string& workspace_id, const std::string& provider_id,
              storage::AccessMode access = storage::AccessMode::Ask,
              storage::ApprovalMode approval = storage::ApprovalMode::Manual) {
        storage::NewTask n;
        n.workspace_id = workspace_id;
        n.title = title;
        n.prompt = "Do " + title + ".";
        n.provider_id = provider_id;
        n.model_id = "m";
        n.access = access;
        n.approval = approval;
        auto db = state_->db.lock();
        auto made = storage::insert_task(db->connection, n);
        EXPECT_TRUE(made) << (made ? "" : made.error().text());
        return made ? *made : Task{};
    }
    Task row(const std::string& id) {
        auto db = state_->db.lock();
        auto found = storage::get_task(db->connection, id);
        EXPECT_TRUE(found && *found) << id;
        return found && *found ? **found : Task{};
    }
    std::vector<storage::TaskEvent> history(const std::string& id) {
        auto db = state_->db.lock();
        return *storage::load_task_events(db->connection, id);
    }
    std::string last_note(const std::string& id) { return history(id).back().note.value_or(""); }
    std::vector<storage::ChatMessage> messages(const std::string& session_id) {
        auto db = state_->db.lock();
        return *storage::load_messages(db->connection, session_id);
    }
    void limits(std::uint32_t max_running, std::uint32_t max_per_provider) {
        auto db = state_->db.lock();
        auto settings = storage::load_settings(db->connection);
        ASSERT_TRUE(settings);
        settings->queue = {max_running, max_per_provider};
        ASSERT_TRUE(storage::save_settings(db->connection, *settings));
    }
    template <typename... Args>
    void sql(const std::string& statement, const Args&... args) {
        auto db = state_->db.lock();
        auto done = db->connection.execute(statement, args...);
        ASSERT_TRUE(done) << statement << ": " << done.error().text();
    }

    // One pass whose runs end as `runner` says; waits for every run it started. `before` runs between the
    // claim of a run's slot and the run itself.
    std::vector<std::string> pass(ReplyRunner runner,
                                  std::function<void(Task&, RunContext&)> before = nullptr) {
        std::vector<std::string> started;
        std::vector<std::future<void>> runs;
        QueueSeams seams;
        seams.clock = [this] { return now_; };
        seams.launch = [&](App& app, Task t, std::unique_ptr<RunContext> reply) {
            started.push_back(t.title);
            if (before) before(t, *reply);
            auto done = std::make_shared<std::promise<void>>();
            runs.push_back(done->get_future());
            runtime_.spawn(run_then_signal(app, std::move(t), std::move(reply), runner, seams.clock, done));
        };
        queue_pass(app_, seams);
        for (auto& r : runs) EXPECT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return started;
    }

    // One pass whose chosen tasks keep their run slots and do nothing more: their titles, in start order.
    std::vector<std::string> choose() {
        std::vector<std::string> started;
        QueueSeams seams;
        seams.clock = [this] { return now_; };
        seams.launch = [&](App&, Task t, std::unique_ptr<RunContext>) { started.push_back(t.title); };
        queue_pass(app_, seams);
        return started;
    }

    // The events sent to the window since the last call.
    std::vector<json> take_events() {
        std::vector<json> out;
        for (const auto& text : shell_.events()) out.push_back(json::parse(text).at("event"));
        shell_.clear_events();
        return out;
    }
    // Each event's type, with a task's status or a message's role after a colon.
    static std::vector<std::string> kinds(const std::vector<json>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) {
            std::string k = e["type"];
            if (k == "task_updated") k += ":" + e["task"]["status"].get<std::string>();
            if (k == "chat_message_started") k += ":" + e["message"]["role"].get<std::string>();
            out.push_back(k);
        }
        return out;
    }

    // 2026-03-05T14:07:09.000Z
    std::chrono::system_clock::time_point now_{std::chrono::seconds(1772719629)};
    tavlen::testing::TempDir dir_;
    core::Runtime runtime_{2, 2};
    tavlen::testing::FakeShell shell_;
    App app_{shell_, runtime_};
    AppState* state_ = nullptr;
};

class TaskQueueFixture : public ::testing::Test, public TaskQueueScene {};

}  // namespace tavlen::app::task_queue
