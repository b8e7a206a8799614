// What the tool-call step adds around a tool: a workspace_list of a three-entry folder run through
// run_tool_call in bypass mode (context, preparation and execution handed to the blocking pool, the
// action inserted and finished in a real SQLite file, its events written out) against the bare
// execute_tool_call of the same prepared call. Prints microseconds per call for both and the difference.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "agent/execute.hpp"
#include "agent/prepare_call.hpp"
#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/chat/run_context.hpp"
#include "app/base/shell.hpp"
#include "app/chat/tool_step.hpp"
#include "app/chat/tool_step_context.hpp"
#include "bench_timing.hpp"
#include "core/runtime.hpp"
#include "storage/chats.hpp"
#include "storage/database.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace tavlen;
namespace fs = std::filesystem;

// The window's side of the event channel: every payload is taken and dropped.
class SinkShell : public app::Shell {
public:
    // The function is dropped without being run, and false is returned.
    bool post_to_main(std::function<void()>) override { return false; }
    // The size is added up, so each payload is still built in full by the caller before it is
    // dropped.
    void emit_to_page(std::string_view, std::string payload) override { bytes += payload.size(); }
    void show_message_dialog(std::string, std::string, DialogKind, std::function<void()>) override {}
    void hide_main_window() override {}
    void load_blank_page() override {}
    void quit(int) override {}
    // Atomic, so the sum holds even when events come from different threads.
    std::atomic<std::size_t> bytes{0};
};

}  // namespace

int main() {
    testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "ws";
    // The root gets three entries: a.txt, b.txt and the folder src. c.txt lies one level down.
    testing::write_text_file(root / "a.txt", "a\n");
    testing::write_text_file(root / "b.txt", "b\n");
    testing::write_text_file(root / "src" / "c.txt", "c\n");

    core::Runtime runtime(2, 2);
    SinkShell shell;
    // Built from the shell and the runtime, and declared after them, so it is destroyed before
    // either.
    app::App handle(shell, runtime);
    auto db = storage::open_database(dir.path() / "tavlen.sqlite");
    if (!db) return 1;
    // Ownership goes to the handle; state is a reference to the registered object and must not
    // outlive it.
    app::AppState& state = handle.register_state(std::make_unique<app::AppState>(
        core::UniqueFd(), std::move(*db), dir.path(), providers::ProviderContext{}));
    app::RunContext run;
    // The run points at the local handle, so it is usable only while main's handle lives.
    run.app = &handle;
    run.workspace_id = "w";
    run.provider_id = "p";
    run.model_id = "m";
    run.access_ceiling = storage::AccessMode::Agent;
    std::string message_id;
    {
        // The lock is held for this block alone and given up before the first step runs.
        auto c = state.db.lock();
        auto& conn = c->connection;
        (void)conn.execute("INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) "
                           "VALUES ('p', 'p', 'ollama', 'http://127.0.0.1:11434', 'loopback', 't', 't')");
        (void)conn.execute(
            "INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES ('w', 'w', ?1, 't', 't')",
            root.string());
        auto session = storage::insert_session(conn, std::string("w"), "p", "m", "t", storage::ChatMode::Chat,
                                               storage::AccessMode::Agent, {});
        if (!session) return 1;
        run.session_id = session->id;
        (void)storage::update_session_approval(conn, run.session_id, storage::ApprovalMode::Bypass);
        // One assistant message serves all the steps, so their actions gather under it and the
        // table grows as the bench runs.
        message_id = storage::insert_message(conn, run.session_id, storage::MessageRole::Assistant, "", true)->id;
    }

    // Runs one tool call on the runtime and blocks until its outcome is there, so steps never
    // overlap.
    auto step_once = [&] {
        // A promise can be fulfilled once, so each step makes its own.
        std::promise<app::StepOutcome> done;
        // The coroutine takes parameters and captures nothing: the lambda object is gone after
        // this statement, while parameters live in the coroutine's frame. The references stay
        // valid because the caller waits below; the message id is copied, as run_tool_call
        // consumes it.
        runtime.spawn([](app::RunContext& r, app::AppState& s, std::string m,
                         std::promise<app::StepOutcome>& out) -> core::Task<void> {
            providers::ToolCall call{"c", "workspace_list", "{}"};
            const app::StepOutcome result = co_await app::run_tool_call(r, s, std::move(m), std::move(call));
            out.set_value(result);
        }(run, state, message_id, done));
        // Keeps the promise in place until the coroutine has set it.
        done.get_future().get();
    };

    // Context and preparation are made once, outside the timing, so the bare figure holds
    // execution alone.
    auto context = app::build_tool_context(state, run);
    if (!context) return 1;
    // Tool, arguments and bypass mode are the same as in step_once, which keeps the two figures
    // comparable.
    auto prepared = agent::prepare_tool_call(*context, "workspace_list", "{}", storage::AccessMode::Agent,
                                             storage::ApprovalMode::Bypass);
    if (!prepared) return 1;
    // Stays false throughout, so no bare call is asked to stop.
    std::atomic<bool> stop{false};
    auto bare_once = [&] { (void)agent::execute_tool_call(*context, *prepared, stop); };

    // Calls in one sample; each printed figure is a sample's median divided by it.
    constexpr int kCalls = 200;
    for (int i = 0; i < 20; ++i) step_once();  // warm the caches and the pools
    const double step_ms = bench::median_ms(7, [&] {
        for (int i = 0; i < kCalls; ++i) step_once();
    });
    const double bare_ms = bench::median_ms(7, [&] {
        for (int i = 0; i < kCalls; ++i) bare_once();
    });
    // The two parts of the overhead that touch the disk, on their own.
    const double context_ms = bench::median_ms(7, [&] {
        for (int i = 0; i < kCalls; ++i) (void)app::build_tool_context(state, run);
    });
    // Inserts and finishes one action under a single lock, without the runtime or the tool.
    // Nothing is deleted, so a sample leaves 200 more rows in the session.
    const double rows_ms = bench::median_ms(7, [&] {
        for (int i = 0; i < kCalls; ++i) {
            auto c = state.db.lock();
            storage::NewToolAction row{run.session_id, message_id, "c", "workspace_list", "t", "{}", "p", "m"};
            auto made = storage::insert_tool_action(c->connection, row);
            (void)storage::update_action_outcome(c->connection, made->id, {storage::ActionStatus::Done, "auto", "r", "r", {}});
        }
    });
    // Milliseconds per sample to microseconds per call: 100 ms * 1000 / 200 = 500 us.
    const double step_us = step_ms * 1000 / kCalls;
    const double bare_us = bare_ms * 1000 / kCalls;
    std::printf("%14s %14s %14s %14s %14s\n", "step us/call", "bare us/call", "overhead us", "context us",
                "insert+finish");
    // The last two columns are parts of the overhead measured separately, not additions to it. The
    // loops run one after another, so a change in load between them shows up in the difference.
    std::printf("%14.1f %14.1f %14.1f %14.1f %14.1f\n", step_us, bare_us, step_us - bare_us, context_ms * 1000 / kCalls,
                rows_ms * 1000 / kCalls);
    // Stopped while the handle, the state and the shell still exist, as they are destroyed only
    // when main returns.
    runtime.stop();
    return 0;
}
