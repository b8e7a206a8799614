#include "app/base/run_registry.hpp"

#include <fmt/format.h>

#include "app/base/app_state.hpp"
#include "core/clock.hpp"

namespace tavlen::app {

namespace {

RunningRun snapshot_row(const ActiveRun& run) {
    return {run.workspace_id, run.provider_id, run.may_change_files || run.direct_edit_run.has_value(),
            run.task_id.has_value() && !run.uncounted};
}

std::vector<RunningRun> snapshot_rows(const RunMap& runs) {
    std::vector<RunningRun> rows;
    rows.reserve(runs.size());
    for (const auto& [key, run] : runs) rows.push_back(snapshot_row(run));
    return rows;
}

// Whether an entry (under its own key) keeps a claim that may change files out of its workspace. A worker's
// direct edits for the claimant itself do not count: the claimant is the run they are made for.
bool blocks_claim(const ActiveRun& run, const RunClaim& claim, std::string_view claim_key) {
    if (!run.workspace_id || run.workspace_id != claim.workspace_id) return false;
    return run.may_change_files || (run.direct_edit_run && *run.direct_edit_run != claim_key);
}

// Release after the entry is gone: each lock taken and let go in turn, the wake-ups after the last.
bool finish_release(AppState& state, const std::string& key) {
    state.live_replies.with([&](auto& replies) { drop_chat_stream_states(replies, key); });
    const bool pending =
        state.pending_compactions.with([&](auto& pending) { return pending.erase(key) > 0; });
    state.queue_wakeup.notify();
    state.runs_changed.notify_waiters();
    return pending;
}

}  // namespace

std::string job_run_key(std::string_view job_id) {
    return fmt::format("job:{}", job_id);
}

std::expected<RunHandles, RunRefusal> register_run(AppState& state, std::string_view key, RunClaim claim) {
    const std::string run_key(key);
    auto runs = state.running_runs.lock();
    // Invariant: the checks and the insertion share this one hold, so two claims for one key, or two
    // claims that may change files in one workspace, can never both succeed.
    if (runs->contains(run_key)) return std::unexpected(RunRefusal::ChatRunning);
    if (claim.may_change_files && claim.workspace_id) {
        for (const auto& [other_key, run] : *runs)
            if (blocks_claim(run, claim, run_key)) return std::unexpected(RunRefusal::WorkspaceChanging);
    }
    // A reply supersedes a compaction of its chat; the cached state would describe the chat before it.
    std::optional<core::CancelToken> compaction = state.running_compactions.with([&](auto& compactions) {
        std::optional<core::CancelToken> token;
        if (auto it = compactions.find(run_key); it != compactions.end()) {
            token = it->second.cancel;
            compactions.erase(it);
        }
        return token;
    });
    if (compaction) compaction->cancel();
    state.context_states.with([&](auto& states) { states.erase(run_key); });

    ActiveRun entry{std::move(claim)};
    entry.cancel = state.shutdown.child();
    entry.pause = std::make_shared<std::atomic<bool>>(false);
    entry.started_at = core::now_text();
    RunHandles handles{entry.cancel, entry.pause};
    runs->emplace(run_key, std::move(entry));
    return handles;
}

bool release_run(AppState& state, std::string_view key) {
    const std::string run_key(key);
    state.running_runs.with([&](RunMap& runs) { runs.erase(run_key); });
    return finish_release(state, run_key);
}

std::optional<bool> release_run_unless_queued(AppState& state, std::string_view key) {
    const std::string run_key(key);
    const bool kept = state.running_runs.with([&](RunMap& runs) {
        auto it = runs.find(run_key);
        if (it == runs.end()) return false;
        if (it->second.message_queued) return true;
        runs.erase(it);
        return false;
    });
    if (kept) return std::nullopt;
    return finish_release(state, run_key);
}

bool mark_run_changing_files(AppState& state, std::string_view key, std::string_view session_id) {
    auto runs = state.running_runs.lock();
    auto own = runs->find(key);
    if (own == runs->end() || !own->second.workspace_id) return false;
    const std::string& workspace = *own->second.workspace_id;
    for (const auto& [other_key, run] : *runs) {
        if (other_key == key || other_key == session_id || run.workspace_id != workspace) continue;
        if (run.may_change_files || (run.direct_edit_run && *run.direct_edit_run != session_id)) return false;
    }
    own->second.direct_edit_run = std::string(session_id);
    return true;
}

void clear_run_changing_files(AppState& state, std::string_view key) {
    state.running_runs.with([&](RunMap& runs) {
        if (auto it = runs.find(key); it != runs.end()) it->second.direct_edit_run.reset();
    });
    state.runs_changed.notify_waiters();
}

std::vector<RunningRun> running_runs_snapshot(AppState& state) {
    return state.running_runs.with([](const RunMap& runs) { return snapshot_rows(runs); });
}

std::optional<std::vector<RunningRun>> try_running_runs_snapshot(AppState& state) {
    auto runs = state.running_runs.try_lock();
    if (!runs) return std::nullopt;
    return snapshot_rows(**runs);
}

bool is_session_running(AppState& state, std::string_view session_id) {
    return state.running_runs.with([&](const RunMap& runs) { return runs.contains(session_id); });
}

std::size_t count_busy_runs(AppState& state, std::string_view provider_id,
                            std::optional<std::string_view> excluded_key) {
    return state.running_runs.with([&](const RunMap& runs) {
        std::size_t busy = 0;
        for (const auto& [key, run] : runs)
            if (run.provider_id == provider_id && key != excluded_key && !run.waiting_for_jobs) ++busy;
        return busy;
    });
}

namespace detail {

void visit_run(AppState& state, std::string_view key, void (*call)(void* fn, ActiveRun* run), void* fn) {
    auto runs = state.running_runs.lock();
    auto it = runs->find(key);
    call(fn, it == runs->end() ? nullptr : &it->second);
}

}  // namespace detail

}  // namespace tavlen::app
