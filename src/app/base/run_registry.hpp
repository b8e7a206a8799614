#pragma once

// The registry of running work: every chat reply, task run and team job is registered under its run key
// before its reply loop starts and released when it ends. It keeps the two run rules: one run per key,
// and one run that may change files per workspace.

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/cancel_token.hpp"

namespace tavlen::app {

struct AppState;

// Set to pause a running task; the reply loop ends the run as paused at its next step boundary.
using PauseFlag = std::shared_ptr<std::atomic<bool>>;

// What a caller asks for when it registers a run.
struct RunClaim {
    std::optional<std::string> workspace_id;  // none for a chat without a workspace
    std::string provider_id;
    std::optional<std::string> task_id;  // the task or team job whose run this is; none for a chat reply
    bool may_change_files = false;
    // Stays out of the queue's running count although it carries a task id (team job runs).
    bool uncounted = false;
};

// One entry of AppState's running_runs: the claim as given, then what registration adds. Every field is
// read and written only under the registry's lock; `cancel` and `pause` are shared handles used outside it.
struct ActiveRun : RunClaim {
    core::CancelToken cancel;
    PauseFlag pause;
    std::string started_at;
    // Set on a team job's run while its worker changes files directly: the chat session (the run key of
    // the leader's chat) the changes are made for.
    std::optional<std::string> direct_edit_run;
    // The user queued a message while the reply runs; the reply loop reads it and sets it anew.
    bool message_queued = false;
    // The reply is ending; a queued message is refused from here on.
    bool closing = false;
    // The run waits for its team jobs, so it does not count as busy on its model server.
    bool waiting_for_jobs = false;
};

// AppState's running_runs: run key to its entry.
using RunMap = std::map<std::string, ActiveRun, std::less<>>;

// One row of running_runs_snapshot.
struct RunningRun {
    std::optional<std::string> workspace_id;
    std::string provider_id;
    bool changes_files = false;     // may change files, or a worker changes files on its behalf
    bool counts_for_queue = false;  // a task run that is not left out of the queue's count

    bool operator==(const RunningRun&) const = default;
};

enum class RunRefusal {
    ChatRunning,        // the run key already has a run
    WorkspaceChanging,  // another run is changing the claim's workspace
};

// The handles a registered run is stopped and paused through: the entry's own, shared.
struct RunHandles {
    core::CancelToken cancel;
    PauseFlag pause;
};

// The run key of a team job: "job:" and the job's id. A chat reply or task run uses its chat's id.
std::string job_run_key(std::string_view job_id);

// Claims the run slot of `key`. Refused with ChatRunning when the key already has a run (also one that is
// closing); with WorkspaceChanging when the claim may change files in a workspace where another run may
// change files or a worker changes files on behalf of a run other than `key`. Only the newcomer is checked:
// a read-only claim is never refused for its workspace. On success it also cancels and forgets the key's
// running compaction and forgets its cached context state. A refusal changes nothing. Any thread; takes the
// registry's lock, and inside it, one after the other, the compactions' and the context states' locks; the
// caller holds none of AppState's locks.
std::expected<RunHandles, RunRefusal> register_run(AppState& state, std::string_view key, RunClaim claim);

// Ends the run of `key`: removes its entry (when there is one), drops the stream states of the key's
// messages and its pending-compaction mark, then wakes the queue worker and everybody waiting for runs to
// change. True when a compaction was asked for while the run went, which the caller then starts. Takes its
// locks one after another and wakes after the last is released. Any thread; the caller holds none of
// AppState's locks.
bool release_run(AppState& state, std::string_view key);

// The end of a reply loop: when a message was queued during the run, leaves the entry and answers none (the
// loop answers the message); otherwise removes the entry in the same hold of the registry's lock, so a
// message queued later finds no run, then does the rest of release_run and answers what it answers.
std::optional<bool> release_run_unless_queued(AppState& state, std::string_view key);

// Marks the team job's run `key` as changing files in its workspace for the chat `session_id`. Refused
// (false) when the run is not registered or has no workspace, or when another run in its workspace, other
// than the chat's own run (key `session_id`), may change files or is marked for another chat; a direct
// job of the same chat does not stand in the way. Takes the registry's lock; the caller holds none of
// AppState's locks but, possibly, the job registry's.
bool mark_run_changing_files(AppState& state, std::string_view key, std::string_view session_id);

// Drops the mark of `key` (nothing without one or without a run) and wakes everybody waiting for runs to
// change. release_run drops it with the entry.
void clear_run_changing_files(AppState& state, std::string_view key);

// One row per registered run, in no defined order.
std::vector<RunningRun> running_runs_snapshot(AppState& state);
// The same without waiting for the registry's lock: none while another thread holds it (the watchdog).
std::optional<std::vector<RunningRun>> try_running_runs_snapshot(AppState& state);

// Whether a run is registered for the chat.
bool is_session_running(AppState& state, std::string_view session_id);

// The registered runs on the provider (ids equal byte for byte) other than the run of `excluded_key`,
// leaving out runs that wait for their team jobs. Takes the registry's lock for the count alone.
std::size_t count_busy_runs(AppState& state, std::string_view provider_id,
                            std::optional<std::string_view> excluded_key = std::nullopt);

namespace detail {
void visit_run(AppState& state, std::string_view key, void (*call)(void* fn, ActiveRun* run), void* fn);

template <typename T>
concept Awaitable = requires {
    typename T::executor_type;
};
}  // namespace detail

// Runs fn(entry) under the registry's lock with the entry of `key`, or null when the key has no run, and
// returns what fn returns. fn is a plain function: it must not wait, and it cannot be a coroutine, so the
// lock never spans an await. It must not take AppState's other locks, except those the lock order allows
// after the registry (compactions, pending compactions, context states, the database).
template <typename Fn>
auto with_run(AppState& state, std::string_view key, Fn&& fn) {
    using Result = std::invoke_result_t<Fn&, ActiveRun*>;
    static_assert(!detail::Awaitable<std::remove_cvref_t<Result>>,
                  "a coroutine cannot run under the registry lock");
    if constexpr (std::is_void_v<Result>) {
        detail::visit_run(
            state, key, [](void* f, ActiveRun* run) { (*static_cast<std::remove_reference_t<Fn>*>(f))(run); },
            &fn);
    } else {
        std::optional<Result> out;
        auto call = [&](ActiveRun* run) { out.emplace(fn(run)); };
        detail::visit_run(
            state, key, [](void* f, ActiveRun* run) { (*static_cast<decltype(call)*>(f))(run); }, &call);
        return std::move(*out);
    }
}

}  // namespace tavlen::app
