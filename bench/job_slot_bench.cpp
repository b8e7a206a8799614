// What one freed slot costs when many team jobs wait for it: 8 jobs run on one server (the team's
// limit) and 50 more wait there; one running job ends and its run is released, which wakes every waiting
// job for one pass. Prints the CPU time and the database statements of that wake, and of one waiting
// job's pass alone, and their ratios (about 50 is one pass per waiting job).

#include <sqlite3.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/job_registry.hpp"
#include "app/base/app_state.hpp"
#include "app/team/job_run.hpp"
#include "app/base/run_registry.hpp"
#include "core/runtime.hpp"
#include "storage/chats.hpp"
#include "storage/database.hpp"
#include "storage/settings.hpp"
#include "storage/tasks.hpp"
#include "testing/temp_dir.hpp"

#include "bench_timing.hpp"

namespace {

using namespace tavlen;
using namespace std::chrono_literals;

constexpr int kRunning = 8;
constexpr int kWaiting = 50;
constexpr int kWakes = 5;

std::atomic<std::uint64_t> statements{0};

int count_statement(unsigned, void*, void*, void*) {
    statements.fetch_add(1);
    return 0;
}

double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Bench {
    testing::TempDir dir;
    std::unique_ptr<app::AppState> state;
    core::Runtime runtime{4, 2};
    // Only a wake starts a pass.
    app::TeamJobs jobs{app::JobTimings{1h}};
    std::string chat;
    std::vector<std::unique_ptr<app::JobRun>> runs;
    std::vector<std::future<bool>> waits;

    Bench() {
        auto db = storage::open_database(dir.path() / "tavlen.sqlite");
        if (!db) std::abort();
        state = std::make_unique<app::AppState>(core::UniqueFd(), std::move(*db), dir.path(),
                                                providers::ProviderContext{});
        auto c = state->db.lock();
        auto& conn = c->connection;
        const auto ok = conn.execute_batch(
            "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) VALUES "
            "('lab', 'Lab', 'ollama', 'http://127.0.0.1:9', 'loopback', 't', 't'),"
            "('lead', 'Lead', 'ollama', 'http://127.0.0.1:9', 'loopback', 't', 't');"
            "INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES ('ws', 'ws', "
            "'/', "
            "'t', 't');"
            "INSERT INTO team_leader (id, provider_id, model_id) VALUES (1, 'lead', 'boss');"
            "INSERT INTO team_workers (provider_id, model_id, added_at) VALUES ('lab', 'w1', 't')");
        if (!ok) std::abort();
        storage::AppSettings settings = storage::default_settings();
        settings.team_max_jobs = kRunning;
        settings.queue.max_per_provider = 100;
        if (!storage::save_settings(conn, settings)) std::abort();
        chat = storage::insert_session(conn, std::string("ws"), "lead", "boss", "t", storage::ChatMode::Chat,
                                       storage::AccessMode::Agent, {})
                   ->id;
        sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_STMT, count_statement, nullptr);
    }
    ~Bench() { runtime.stop(); }

    app::JobRun& add_job() {
        auto run = std::make_unique<app::JobRun>();
        {
            auto c = state->db.lock();
            run->task = *storage::insert_task(c->connection, {"ws", "Delegate", "p", "lab", "w1"});
        }
        run->job_id = fmt::format("job{}", runs.size());
        run->session_id = chat;
        run->workspace_id = "ws";
        run->worker.provider_id = "lab";
        run->worker.model_id = "w1";
        run->state = state.get();
        agent::RunningJob entry;
        entry.state = agent::JobWaiting{"Lab"};
        entry.job_id = run->job_id;
        entry.session_id = chat;
        entry.workspace_id = "ws";
        entry.provider_id = "lab";
        entry.model_id = "w1";
        entry.stop = run->stop;
        agent::register_job(*state->job_registry.lock(), std::move(entry), {});
        runs.push_back(std::move(run));
        return *runs.back();
    }

    std::future<bool> start(app::JobRun& run) {
        auto done = std::make_shared<std::promise<bool>>();
        auto result = done->get_future();
        runtime.spawn([](const app::TeamJobs* jobs, app::JobRun* run,
                         std::shared_ptr<std::promise<bool>> out) -> core::Task<void> {
            auto got = co_await jobs->wait_for_slot(*run);
            out->set_value(got.has_value());
        }(&jobs, &run, done));
        return result;
    }

    // Waits until the statement count stops growing for a while.
    static void settle() {
        std::uint64_t last = statements.load();
        for (;;) {
            std::this_thread::sleep_for(20ms);
            const std::uint64_t now = statements.load();
            if (now == last) return;
            last = now;
        }
    }

    // One running job ends: its entry leaves the board and its run is released.
    void end_one(std::size_t index) {
        agent::forget_job(*state->job_registry.lock(), runs[index]->job_id);
        app::release_run(*state, app::job_run_key(runs[index]->task.id));
    }
};

}  // namespace

int main() {
    // Both scenes stand side by side, so that their wakes alternate (one, then the other, then the
    // other way round) and a change in the machine's load falls on both alike.
    // One waiting job's pass alone:
    Bench single;
    for (int i = 0; i < kRunning; ++i)
        if (!single.start(single.add_job()).get()) return 1;
    auto alone = single.start(single.add_job());
    // The same server with 50 jobs waiting; each wake frees one slot:
    Bench many;
    for (int i = 0; i < kRunning; ++i)
        if (!many.start(many.add_job()).get()) return 1;
    for (int i = 0; i < kWaiting; ++i) many.waits.push_back(many.start(many.add_job()));
    Bench::settle();

    // The settle loop's own sleeps cost next to nothing in CPU time.
    double single_statements = 0, many_statements = 0;
    std::size_t ended = 0;
    const auto measured = [](const std::function<void()>& wake, double& statement_sum) {
        const double c0 = cpu_ms();
        const std::uint64_t s0 = statements.load();
        wake();
        Bench::settle();
        statement_sum += static_cast<double>(statements.load() - s0);
        return cpu_ms() - c0;
    };
    const bench::PairedRatio cpu = bench::paired_ratio(
        kWakes, [&] { return measured([&] { many.end_one(ended++); }, many_statements); },
        [&] { return measured([&] { single.state->runs_changed.notify_waiters(); }, single_statements); });

    single.runs.back()->stop.cancel();
    alone.get();
    for (auto& run : many.runs) run->stop.cancel();
    for (auto& w : many.waits) w.get();

    std::printf("one pass alone: %.3f ms CPU, %.1f statements\n", cpu.b_ms, single_statements / kWakes);
    std::printf("one release with %d waiting behind %d running: %.3f ms CPU, %.1f statements\n", kWaiting,
                kRunning, cpu.a_ms, many_statements / kWakes);
    std::printf("ratio: CPU %s, statements %.1f (%d waiting jobs)\n", bench::ratio_text(cpu).c_str(),
                many_statements / single_statements, kWaiting);
    return 0;
}
