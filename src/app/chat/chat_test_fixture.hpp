#pragma once

// Test support for the reply's own parts: the application handle on a fake window, its state on a real
// database in a temporary folder, and one chat on a stored provider.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "core/runtime.hpp"
#include "storage/chats.hpp"
#include "storage/database.hpp"
#include "testing/fake_shell.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {

class ChatFixture : public ::testing::Test {
  protected:
    ChatFixture() {
        auto db = storage::open_database(dir_.path() / "tavlen.sqlite");
        EXPECT_TRUE(db);
        state_ = &app_.register_state(
            std::make_unique<AppState>(core::UniqueFd(), std::move(*db), dir_.path(), ProviderContext{}));
        auto conn = state_->db.lock();
        EXPECT_TRUE(conn->connection.execute_batch(
            "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) VALUES "
            "('p', 'p', 'ollama', 'http://127.0.0.1:11434', 'loopback', 't', 't')"));
        chat_ = storage::insert_session(conn->connection, std::nullopt, "p", "m", "t",
                                        storage::ChatMode::Chat, storage::AccessMode::None, {})
                    ->id;
    }
    ~ChatFixture() override { runtime_.stop(); }

    // The bodies of the events sent to the window, in order.
    std::vector<Json> events() const {
        std::vector<Json> out;
        for (const auto& text : shell_.events()) out.push_back(Json::parse(text).at("event"));
        return out;
    }

    testing::TempDir dir_;
    core::Runtime runtime_{1, 1};
    tavlen::testing::FakeShell shell_;
    App app_{shell_, runtime_};
    AppState* state_ = nullptr;
    std::string chat_;
};

}  // namespace tavlen::app
