// What a tool call's context costs a leader with many results waiting: build_tool_context for a chat
// with 100 done, undecided write_docstrings jobs whose stored results are 48 KB each (every result read
// back and turned into its changes at every call), against loading the same rows alone. Prints
// milliseconds per call for both and their ratio.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "agent/job_records.hpp"
#include "app/base/app_state.hpp"
#include "app/chat/run_context.hpp"
#include "app/chat/tool_step_context.hpp"
#include "bench_timing.hpp"
#include "storage/chats.hpp"
#include "storage/database.hpp"
#include "storage/team_jobs.hpp"
#include "storage/tool_actions.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace tavlen;
namespace fs = std::filesystem;

// The guard in main expects this many finished jobs back from the context.
constexpr int kJobs = 100;
// Split over twelve replacements, so each gets 49152 / 12 = 4096 bytes.
constexpr std::size_t kResultBytes = 48 * 1024;

// A write_docstrings result of about kResultBytes: twelve replacements of 4 KB each.
std::string stored_result(int job) {
    // The result is built as the typed record and serialised by result_json, so no JSON is written
    // by hand here.
    agent::DocstringsOut out;
    // The count of twelve is repeated in main's guard and in the division of kResultBytes below;
    // change all three together.
    for (int i = 0; i < 12; ++i) {
        // Job and index both go into the path, so no two replacements share a file: job 3, index 7
        // gives src/file_3_7.py.
        const std::string path = fmt::format("src/file_{}_{}.py", job, i);
        // The docstring body is 4096 - 80 = 4016 characters; the path, the two def lines and the
        // 64-character last field come on top of it.
        out.replacements.push_back(
            {path, fmt::format("def f{}():\n", i),
             fmt::format("def f{}():\n    \"\"\"{}\"\"\"\n", i, std::string(kResultBytes / 12 - 80, 'd')),
             std::string(64, 'a')});
    }
    return agent::result_json(out);
}

}  // namespace

int main() {
    // Declared before the database and the state, so it is destroyed after them.
    testing::TempDir dir;
    // canonical needs a path that exists, so it is applied to the temporary folder and "ws" is
    // appended afterwards.
    const fs::path root = fs::canonical(dir.path()) / "ws";
    fs::create_directories(root);
    auto db = storage::open_database(dir.path() / "tavlen.sqlite");
    if (!db) return 1;
    // The database moves into the state here; from now on it is reached through state.db.
    app::AppState state(core::UniqueFd(), std::move(*db), dir.path(), providers::ProviderContext{});
    app::RunContext run;
    // These ids must match the rows inserted below.
    run.workspace_id = "w";
    run.provider_id = "p";
    run.model_id = "m";
    {
        // The lock lasts to the end of this block, and conn is a reference through it, so neither
        // may be used after the block.
        auto c = state.db.lock();
        auto& conn = c->connection;
        (void)conn.execute(
            "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) "
            "VALUES ('p', 'p', 'ollama', 'http://127.0.0.1:11434', 'loopback', 't', 't')");
        (void)conn.execute(
            "INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES ('w', 'w', ?1, "
            "'t', 't')",
            root.string());
        // The session names workspace w and provider p, which is why their rows go in first.
        auto session = storage::insert_session(conn, std::string("w"), "p", "m", "t", storage::ChatMode::Chat,
                                               storage::AccessMode::Agent, {});
        if (!session) return 1;
        run.session_id = session->id;
        const auto message =
            storage::insert_message(conn, run.session_id, storage::MessageRole::Assistant, "", true);
        // A job is two rows: a tool action, then a team_jobs row that takes the action's id as its
        // own. The insert gives no decision, which keeps the job undecided.
        for (int i = 0; i < kJobs; ++i) {
            storage::NewToolAction call{
                run.session_id, message->id, fmt::format("c{}", i), "team_delegate", "s", "{}", "p", "m"};
            auto action = storage::insert_tool_action(conn, call);
            if (!action) return 1;
            auto stored = conn.execute(
                "INSERT INTO team_jobs (id, session_id, job_type, provider_id, model_id, status, result, "
                "created_at) "
                "VALUES (?1, ?2, 'write_docstrings', 'p', 'worker', 'done', ?3, 't')",
                action->id, run.session_id, stored_result(i));
            if (!stored) return 1;
        }
    }

    // One untimed call proves the context really carries the changes. The size test comes before
    // begin(), so an empty map is never dereferenced; the twelve replacements are checked on the
    // first job alone.
    auto context = app::build_tool_context(state, run);
    if (!context || context->finished_jobs.size() != kJobs ||
        context->finished_jobs.begin()->second.replacements.size() != 12) {
        std::fprintf(stderr, "the context did not offer every job's changes\n");
        return 1;
    }
    // The statement the context reads its finished jobs with.
    const std::string sql = fmt::format(
        "SELECT {} FROM team_jobs WHERE session_id = ?1 AND status = 'done'\n"
        "AND (decision IS NULL OR decision = 'accepted') ORDER BY rowid",
        storage::kJobColumns);
    // One sample covers this many calls, on both sides of the pair, so the ratio needs no
    // correction.
    constexpr int kCalls = 20;
    const bench::PairedRatio r = bench::paired_ratio(
        7,
        [&] {
            return bench::median_ms(1, [&] {
                for (int i = 0; i < kCalls; ++i) (void)app::build_tool_context(state, run);
            });
        },
        [&] {
            return bench::median_ms(1, [&] {
                for (int i = 0; i < kCalls; ++i) {
                    // Taken anew at each call, so the rows figure includes the cost of locking.
                    auto c = state.db.lock();
                    (void)storage::collect_job_rows(c->connection, sql, run.session_id);
                }
            });
        });
    std::printf("%16s %16s   %s\n", "context ms/call", "rows ms/call", "ratio (spread)");
    // A sample's time is divided by kCalls: 50 ms for 20 calls prints as 2.50.
    std::printf("%16.2f %16.2f   %s\n", r.a_ms / kCalls, r.b_ms / kCalls, bench::ratio_text(r).c_str());
    return 0;
}
