// One pass of the queue worker over a large queue (10,000 unfinished tasks in 100 workspaces, 1,000 of
// them waiting on another, 50 runs registered so the pass starts nothing and can be repeated), against
// the bare SQL of the unfinished-task read stepped through sqlite3. The pass reads that and little more,
// so its time should stay a small multiple of the SQL's.

#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/window/console_shell.hpp"
#include "app/queue/queue.hpp"
#include "app/base/run_registry.hpp"
#include "bench_timing.hpp"
#include "core/runtime.hpp"
#include "storage/database.hpp"
#include "storage/providers.hpp"
#include "storage/tasks.hpp"
#include "storage/transaction.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace tavlen;

constexpr int kTasks = 10000;
constexpr int kWorkspaces = 100;
constexpr int kDependants = 1000;
constexpr int kRuns = 50;

void fill(storage::Connection& c, const std::filesystem::path& dir) {
    auto tx = storage::Transaction::begin(c);
    (void)storage::insert_provider(c, "p", "p", storage::ProviderKind::OpenAiCompatible,
                                   "http://127.0.0.1:9/v1", storage::ProviderScope::Loopback);
    for (int w = 0; w < kWorkspaces; ++w)
        (void)c.execute(
            "INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) "
            "VALUES (?1, ?1, ?2, 't', 't')",
            fmt::format("w{}", w), (dir / fmt::format("w{}", w)).string());
    std::vector<std::string> ids;
    for (int i = 0; i < kTasks; ++i) {
        storage::NewTask t;
        t.workspace_id = fmt::format("w{}", i % kWorkspaces);
        t.title = fmt::format("task {}", i);
        t.prompt = "Do it.";
        t.provider_id = "p";
        t.model_id = "m";
        if (i >= kTasks - kDependants) t.depends_on = {ids[static_cast<std::size_t>(i - kDependants)]};
        ids.push_back(storage::insert_task(c, t)->id);
    }
    (void)tx->commit();
}

}  // namespace

int main() {
    testing::TempDir dir;
    core::Runtime runtime(1, 1);
    app::ConsoleShell shell([](std::string_view, const std::string&) {});
    app::App handle(shell, runtime);
    auto db = storage::open_database(dir.path() / "tavlen.sqlite");
    if (!db) return 1;
    fill(db->connection, dir.path());
    app::AppState& state = handle.register_state(std::make_unique<app::AppState>(
        core::UniqueFd(), std::move(*db), dir.path(), providers::ProviderContext{}));
    for (int r = 0; r < kRuns; ++r)
        (void)app::register_run(state, fmt::format("run{}", r),
                                app::RunClaim{fmt::format("w{}", r), "p", fmt::format("t{}", r)});

    const std::string sql = fmt::format(
        "SELECT {} FROM tasks WHERE status NOT IN ('completed', 'failed', 'cancelled', 'interrupted') "
        "ORDER BY pinned DESC, position ASC",
        storage::kTaskColumns);
    const auto bare = [&] {
        return bench::median_ms(1, [&] {
            auto lock = state.db.lock();
            auto st = storage::Statement::prepare(lock->connection, sql);
            while (*st->step()) {
            }
        });
    };
    const auto pass = [&] { return bench::median_ms(1, [&] { app::queue_pass(handle); }); };
    // The storage read alone, rows made into tasks, to tell the pass's own share from the read's.
    const double load_ms = bench::median_ms(15, [&] {
        auto lock = state.db.lock();
        (void)storage::load_unfinished_tasks(lock->connection);
    });
    const bench::PairedRatio r = bench::paired_ratio(15, pass, bare);
    std::printf("%10s %10s %10s %10s   %s\n", "tasks", "pass ms", "read ms", "sql ms", "ratio (spread)");
    std::printf("%10d %10.2f %10.2f %10.2f   %s\n", kTasks, r.a_ms, load_ms, r.b_ms, bench::ratio_text(r).c_str());
    runtime.stop();
    return 0;
}
