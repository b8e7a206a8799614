/*
 * Gives each test its own application, database and scripted server, and runs single model turns
 * against them. A test scripts the answers, calls chat() for the rows and reply() for the record,
 * then runs start() or turn(); the readers after them fetch what was sent, emitted and stored.
 * chat() has to come before start(), because it sets the message_ that the turn is given. The turn
 * state and the two text buffers belong to the fixture, so a second turn in one test begins with
 * what the first left there.
 */
#pragma once

// Test support for a chat's reply against a scripted model server on loopback: the application on a fake
// window, its state on a real database in a temporary folder, a workspace folder, one OpenAI-compatible
// provider "o" and one Ollama provider "l" on the same server, and the streamed answers tests script.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/chat/model_turn.hpp"
#include "app/chat/run_context.hpp"
#include "core/runtime.hpp"
#include "storage/chats.hpp"
#include "storage/database.hpp"
#include "storage/providers.hpp"
#include "testing/fake_shell.hpp"
#include "testing/model_server_presets.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app::scripted_chat {

namespace fs = std::filesystem;
using nlohmann::json;
using storage::AccessMode;
using storage::MessageRole;
using testing::ScriptedAnswer;

inline const testing::RouteKey kOpenAiChat{"POST", "/v1/chat/completions"};
inline const testing::RouteKey kOllamaChat{"POST", "/api/chat"};

// One streamed event with a single choice. finish_reason is present even when no finish is given,
// as null: chunk({{"content", "Hi"}}) gives
// {"choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]}.
inline json chunk(json delta, std::optional<std::string> finish = std::nullopt) {
    json choice = {{"index", 0}, {"delta", std::move(delta)}};
    choice["finish_reason"] = finish ? json(*finish) : json(nullptr);
    // json::array makes a list of one for certain; bare braces around a single json value can copy
    // it instead of wrapping it, depending on the compiler.
    return {{"choices", json::array({choice})}};
}

// `arguments` is JSON text carried as a string, not a nested object, and `index` tells the calls
// of one answer apart.
inline json call_delta(int index, const std::string& id, const std::string& name,
                       const std::string& arguments) {
    return {{"tool_calls", json::array({{{"index", index},
                                         {"id", id},
                                         {"type", "function"},
                                         {"function", {{"name", name}, {"arguments", arguments}}}}})}};
}

// Some text, then two tool calls, ending with `finish`.
inline ScriptedAnswer answer_with_calls(const std::string& finish) {
    // The token usage comes last, in an event whose choices list is empty, so whatever reads this
    // stream cannot count on a first choice in every event.
    return testing::openai_stream_answer({
        chunk({{"content", "Looking."}}),
        chunk(call_delta(0, "c1", "workspace_list", "{}")),
        chunk(call_delta(1, "c2", "workspace_read", R"({"path":"a.txt"})")),
        chunk(json::object(), finish),
        {{"choices", json::array()}, {"usage", {{"prompt_tokens", 900}, {"completion_tokens", 12}}}},
    });
}

// Reasoning, when given, is one event ahead of the text. No usage event follows the stop, unlike
// in answer_with_calls().
inline ScriptedAnswer plain_answer(const std::string& text, const std::string& reasoning = "") {
    std::vector<json> events;
    if (!reasoning.empty()) events.push_back(chunk({{"reasoning_content", reasoning}}));
    events.push_back(chunk({{"content", text}}));
    events.push_back(chunk(json::object(), "stop"));
    return testing::openai_stream_answer(events);
}

// A refusal with status 400 before any streaming; the wording is left to the test.
inline ScriptedAnswer too_long(const std::string& message) {
    return ScriptedAnswer::json(400, {{"error", {{"message", message}, {"type", "invalid_request_error"}}}});
}

class ScriptedChat : public ::testing::Test {
  protected:
    ScriptedChat() {
        // The temporary folder can lie behind a symbolic link, so it is resolved first; the stored
        // root then equals the path that resolving a file inside it leads to.
        root_ = fs::canonical(dir_.path()) / "ws";
        fs::create_directories(root_);
        auto db = storage::open_database(dir_.path() / "tavlen.sqlite");
        EXPECT_TRUE(db);
        // app_ takes ownership of the state, and state_ only borrows it.
        state_ = &app_.register_state(std::make_unique<AppState>(
            core::UniqueFd(), std::move(*db), dir_.path(), ProviderContext({}, core::loopback_only_guard())));
        auto lock = state_->db.lock();
        auto& c = lock->connection;
        EXPECT_TRUE(
            c.execute("INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES ('w', "
                      "'w', ?1, 't', 't')",
                      root_.string()));
        // base_url() has to end in a slash, since "v1" is joined on directly. This provider gets
        // the /v1 prefix and the Ollama one the bare address, which fits the two route keys above.
        EXPECT_TRUE(storage::insert_provider(c, "o", "o", storage::ProviderKind::OpenAiCompatible,
                                             server_.base_url() + "v1", storage::ProviderScope::Loopback));
        EXPECT_TRUE(storage::insert_provider(c, "l", "l", storage::ProviderKind::Ollama, server_.base_url(),
                                             storage::ProviderScope::Loopback));
    }
    // The tasks must end before any member goes. Members are destroyed in reverse order, so the
    // buffers, turn_ and app_ would go before runtime_, while a running turn could still be using
    // them.
    ~ScriptedChat() override { runtime_.stop(); }

    // The model's window as the server lists it; none leaves it unknown.
    void serve_models(std::optional<std::uint32_t> window) {
        json model = {{"id", "m"}, {"object", "model"}, {"owned_by", "x"}};
        if (window) model["max_model_len"] = *window;
        server_.load_script(testing::openai_preset(std::vector<json>{model}));
    }

    // A chat with one user message and the step's empty assistant message.
    std::string chat(const std::string& provider = "o", AccessMode access = AccessMode::Ask,
                     const std::string& user_text = "hello") {
        // message_ is overwritten on each call, so after a second chat() new turns work on the
        // newer chat's assistant message.
        auto lock = state_->db.lock();
        auto& c = lock->connection;
        const auto session = storage::insert_session(c, std::string("w"), provider, "m", "t",
                                                     storage::ChatMode::Chat, access, {});
        EXPECT_TRUE(session);
        EXPECT_TRUE(storage::insert_message(c, session->id, MessageRole::User, user_text, false));
        message_ = storage::insert_message(c, session->id, MessageRole::Assistant, "", true)->id;
        return session->id;
    }

    // The record a reply of the chat starts with.
    std::unique_ptr<RunContext> reply(const std::string& session, const std::string& provider = "o",
                                      AccessMode access = AccessMode::Ask) {
        // The provider and access are not read back from the chat's row: a test that gave chat()
        // other values than the defaults must give the same ones here. `pause` stays empty, so
        // paused() is false until a test sets it. Plain `new` is used because make_unique cannot
        // forward designated initialisers.
        return std::unique_ptr<RunContext>(new RunContext{.app = &app_,
                                                          .session_id = session,
                                                          .workspace_id = std::string("w"),
                                                          .workspace_name = "w",
                                                          .workspace_root = root_,
                                                          .provider_id = provider,
                                                          .model_id = "m",
                                                          .access_ceiling = access,
                                                          .cancel = runtime_.shutdown_token().child()});
    }

    // Starts the turn on the runtime and returns at once, so a test can cancel or pause it midway.
    // The record cannot be copied, so the task works on the caller's `run`, which must live until
    // the future is ready.
    std::future<std::expected<TurnResult, CommandError>> start(RunContext& run) {
        auto done = std::make_shared<std::promise<std::expected<TurnResult, CommandError>>>();
        auto result = done->get_future();
        // The lambda captures nothing on purpose: it is a temporary that is gone after this
        // statement, and captures would go with it. Parameters are kept in the coroutine's own
        // frame, and the shared promise outlives this function's return.
        runtime_.spawn([](TurnInputs in,
                          std::shared_ptr<std::promise<std::expected<TurnResult, CommandError>>> out)
                           -> core::Task<void> {
            std::expected<TurnResult, CommandError> r = co_await model_turn(std::move(in));
            out->set_value(std::move(r));
        }(TurnInputs{std::nullopt, run, *state_, message_, turn_, content_, reasoning_, std::nullopt}, done));
        return result;
    }
    // Blocks the test's thread until the turn ends.
    std::expected<TurnResult, CommandError> turn(RunContext& run) { return start(run).get(); }

    // A request whose body was not JSON is listed as null, so the size of the result still equals
    // the number of requests on the route.
    std::vector<json> sent(const testing::RouteKey& route) const {
        std::vector<json> out;
        for (const auto& r : server_.requests())
            if (r.method == route.method && r.path == route.path) out.push_back(r.json.value_or(json()));
        return out;
    }
    // Each emitted text is an envelope with the payload under "event"; one without that key throws
    // and fails the test.
    std::vector<json> events_of(const std::string& type) const {
        std::vector<json> out;
        for (const auto& text : shell_.events()) {
            json e = json::parse(text).at("event");
            if (e["type"] == type) out.push_back(e);
        }
        return out;
    }
    std::vector<std::string> notices(const std::string& session) {
        std::vector<std::string> out;
        auto lock = state_->db.lock();
        const auto messages = storage::load_messages(lock->connection, session);
        for (const auto& m : *messages)
            if (m.notice) out.push_back(m.content);
        return out;
    }
    // A listing that fails comes back as an empty list.
    std::vector<storage::Compaction> compactions(const std::string& session) {
        auto lock = state_->db.lock();
        auto listed = storage::list_compactions(lock->connection, session);
        return listed ? *listed : std::vector<storage::Compaction>{};
    }
    // Takes one bound value, for ?1. ASSERT_TRUE needs a void function, and on failure it leaves
    // only this helper, so the test itself carries on.
    void sql(const std::string& statement, const std::string& bound) {
        auto lock = state_->db.lock();
        ASSERT_TRUE(lock->connection.execute(statement, bound));
    }

    // The order matters: app_ is built from shell_ and runtime_, so both stand before it and
    // outlive it. The server and the folder come first and are gone last.
    testing::ScriptedServer server_;
    tavlen::testing::TempDir dir_;
    fs::path root_;
    core::Runtime runtime_{1, 1};
    tavlen::testing::FakeShell shell_;
    App app_{shell_, runtime_};
    AppState* state_ = nullptr;
    std::string message_;
    ReplyTurnState turn_;
    std::string content_;
    std::string reasoning_;
};

}  // namespace tavlen::app::scripted_chat
