// Choosing a worker among 8 workers on 8 scripted servers that each take 1 s to list their models,
// against asking one such server alone. The servers are asked at once, so the choice should take about
// as long as one listing: the ratio should stay near 1, not near 8.

#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/base/app_state.hpp"
#include "app/team/team_state.hpp"
#include "app/team/worker_choice.hpp"
#include "bench_timing.hpp"
#include "core/runtime.hpp"
#include "storage/database.hpp"
#include "storage/providers.hpp"
#include "testing/model_server_presets.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace tavlen;
using namespace std::chrono_literals;

// Both the number of servers started and the number of candidates a choice must return. The two
// agree because each server offers one model and gets one team_workers row.
constexpr int kServers = 8;

// The listing of one model, sent a second after the request came in.
testing::ScriptedAnswer slow_listing(const std::string& model) {
    testing::ScriptedAnswer answer = testing::ScriptedAnswer::json(
        200,
        {{"object", "list"},
         {"data", {{{"id", model}, {"object", "model"}, {"owned_by", "lab"}, {"max_model_len", 32768}}}}});
    // Inserted at the front, so the wait runs before the JSON already in the body; appended, it
    // would let the listing go out first.
    answer.body.insert(answer.body.begin(), testing::BodyAction::sleep(1000ms));
    return answer;
}

}  // namespace

int main() {
    testing::TempDir dir;
    auto db = storage::open_database(dir.path() / "tavlen.sqlite");
    if (!db) return 1;
    // The database moves into the state here, so later code must reach it through state.db, not
    // db.
    app::AppState state(core::UniqueFd{}, std::move(*db), dir.path(),
                        providers::ProviderContext({}, core::loopback_only_guard()));
    // Keeps the servers running until main returns, since the timed calls reach them through the
    // URLs stored in the database.
    std::vector<std::unique_ptr<testing::ScriptedServer>> servers;
    for (int i = 0; i < kServers; ++i) {
        auto server = std::make_unique<testing::ScriptedServer>();
        const std::string id = fmt::format("s{}", i);
        // Server i lists just the model its worker row names: for i = 3, provider s3, model m3 and
        // an added_at ending in 00:00:03Z.
        server->set_default({"GET", "/v1/models"}, slow_listing(fmt::format("m{}", i)));
        // Released at the end of each pass, so the set-up holds no lock on the database when the
        // timed calls use the same state.
        auto lock = state.db.lock();
        (void)storage::insert_provider(lock->connection, id, id, storage::ProviderKind::OpenAiCompatible,
                                       server->base_url() + "v1", storage::ProviderScope::Loopback);
        (void)lock->connection.execute(
            "INSERT INTO team_workers (provider_id, model_id, added_at) VALUES (?1, ?2, ?3)", id,
            fmt::format("m{}", i), fmt::format("2026-01-01T00:00:{:02}Z", i));
        servers.push_back(std::move(server));
    }
    agent::JobRequest request;
    request.job_type = storage::JobType::SummarizeFile;
    request.instructions = "Summarise it.";

    const auto choose = [&] {
        // One run per call, as the repeats come from paired_ratio below.
        return bench::median_ms(1, [&] {
            // Blocks until the choice is complete, so the measured time covers all of it.
            const auto chosen = core::block_on<std::expected<app::WorkerChoice, agent::JobFailure>>([&] {
                return app::choose_worker(state, {"none", "leader"}, request);
            });
            if (!chosen || chosen->candidates.size() != kServers)
                std::fprintf(stderr, "the choice went wrong\n");
        });
    };
    const auto one = [&] {
        return bench::median_ms(1, [&] {
            (void)core::block_on<std::expected<app::ProbedModels, std::string>>(
                [&] { return team_state(state).probes.probe_worker_server(state, "s0"); });
        });
    };
    // The order matters: choose fills a_ms and one fills b_ms, as the printed columns expect.
    const bench::PairedRatio r = bench::paired_ratio(5, choose, one);
    std::printf("%8s %12s %12s   %s\n", "servers", "choice ms", "one probe ms", "ratio (spread)");
    std::printf("%8d %12.1f %12.1f   %s\n", kServers, r.a_ms, r.b_ms, bench::ratio_text(r).c_str());
    return 0;
}
