#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "agent/command_sandbox.hpp"
#include "agent/job_registry.hpp"
#include "app/base/command_call.hpp"
#include "app/base/events.hpp"
#include "app/base/interface_files.hpp"
#include "app/base/room_state.hpp"
#include "app/base/run_registry.hpp"
#include "app/base/stream_state_map.hpp"
#include "app/base/workspace_watches.hpp"
#include "core/broadcast.hpp"
#include "core/cancel_token.hpp"
#include "core/guarded.hpp"
#include "core/notify.hpp"
#include "core/oneshot.hpp"
#include "core/unique_fd.hpp"
#include "github/config.hpp"
#include "providers/provider_context.hpp"
#include "storage/database.hpp"

namespace tavlen::app {

using providers::ProviderContext;

// A running compaction of one chat.
struct RunningCompaction {
    core::CancelToken cancel;
    std::uint64_t generation = 0;
    std::string provider_id;
};

// A chat's characters-per-token rate as far as it has been read: not loaded yet, or loaded (and then
// possibly none, which is remembered like a value).
struct TokenRateSlot {
    bool loaded = false;
    std::optional<float> rate;
};

// A chat's context use as measured right after a compaction (or a retry), in tokens, with the window it
// was measured against.
struct LastContextUse {
    std::uint32_t used = 0;
    bool window_known = false;
    std::uint32_t window = 0;

    bool operator==(const LastContextUse&) const = default;
};

// The context numbers of a chat's last model turn, with its token rate and notice flags, kept by the
// chat code.
struct ContextUse {
    TokenRateSlot token_rate;
    // A rate was looked for in the chat's previous answer since the program started.
    bool rate_checked = false;
    // The notice that the fixed part fills most of the window was shown since the program started.
    bool context_notice_shown = false;
    // Kept for the program's run: a later step compacts again on its own only once the use has grown by
    // a tenth of the window since.
    std::optional<LastContextUse> last_use;
};

// A model's context window: reported by its server (no time, never stale) or learned from a refusal's
// text (fresh for 900 s of the monotonic clock).
struct LearnedContextWindow {
    std::uint32_t size = 0;
    std::optional<std::chrono::steady_clock::time_point> learned_at;
};

// The monotonic clock that ages learned windows; tests set their own.
using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

// The per-chat record of the system-prompt builder.
struct PromptMemory {
    // The chat's root folder as its first reply saw it; kept for the chat's later replies.
    std::optional<std::string> root_note;
};

// The running compatibility check of one provider.
struct RunningCompatCheck {
    std::string model_id;
    std::optional<CheckId> check;  // none before the first check starts
    core::CancelToken cancel;
};

// The process-wide state of the core, built once by the set-up step after the database is open and
// handed to every command through App. Each mutex guards only its own field. The database lock is held
// only for short storage work and never across a wait, an event or a reply.
// How long work on the database may hold the quit: the connection's busy time-out and a margin. Blocking
// work that reaches AppState ends within it, so the quit waits for it (core::OnQuit::finishes_within).
inline constexpr std::chrono::milliseconds kDatabaseWorkBound{6000};

struct AppState {
    AppState(core::UniqueFd lock_file, storage::Database db, std::filesystem::path data_dir,
             ProviderContext provider_context);

    // "tavlen.lock", open for the life of the process so that its exclusive lock stays held.
    core::UniqueFd lock_file;
    // The database lock and the one connection; every database access holds it.
    core::Guarded<storage::Database> db;
    std::filesystem::path data_dir;
    // The shared HTTP client for model servers, the learned server sets and think starts, and the
    // stream time limits.
    ProviderContext provider_context;
    // The second handle of the learned think starts, for storing what replies teach.
    std::shared_ptr<core::Guarded<providers::ThinkStartMap>> think_starts;
    // The parent of every token that stops a run, a compaction or a check: the runtime's shutdown token,
    // set by the set-up step before any work starts, so quitting stops that work as the user's Stop does.
    core::CancelToken shutdown;
    // The running replies of chats, tasks and team jobs, one per run key (run_registry.hpp). Lock order:
    // after job_registry (never the other way round), before running_compactions, pending_compactions,
    // context_states and the database; never taken while holding any of those.
    core::Guarded<RunMap> running_runs;
    // Tool actions waiting for the user's decision, by tool action id; true approves.
    // The sender of each slot; dropping one (removing its entry) tells the waiter nobody will answer.
    core::Guarded<std::map<std::string, core::OneshotSender<bool>, std::less<>>> pending_approvals;
    // Wakes the queue worker; one stored permit when it is not waiting.
    core::Notify queue_wakeup;
    // The team's jobs, their file claims and stop marks. Never held together with the database lock; the
    // running-runs lock may be taken inside it, never the other way round.
    core::Guarded<agent::JobRegistry> job_registry;
    // Wakes everybody waiting for runs to change (a run ended, a team job was settled); stores nothing.
    core::ChangeSignal runs_changed;
    // Chats whose compaction was asked for while a run was going.
    core::Guarded<std::set<std::string, std::less<>>> pending_compactions;
    // The compaction running in each chat.
    core::Guarded<std::map<std::string, RunningCompaction>> running_compactions;
    // Source of the compactions' generation numbers.
    std::atomic<std::uint64_t> compaction_counter{0};
    // The last context state reported for each chat.
    core::Guarded<std::map<std::string, ContextState>> context_states;
    core::Guarded<std::map<std::string, ContextUse>> context_use;
    // Context windows by (provider id, model id).
    core::Guarded<std::map<std::pair<std::string, std::string>, LearnedContextWindow>> context_windows;
    MonotonicNow monotonic_now = [] { return std::chrono::steady_clock::now(); };
    // What the system prompt keeps per chat for the life of the process.
    core::Guarded<std::map<std::string, PromptMemory, std::less<>>> prompt_memory;
    // The stream state of each assistant message still streaming, by message id. Taken before the
    // database lock by the message lists; alone everywhere else.
    core::Guarded<StreamStateMap> live_replies;
    // One running compatibility check per provider id.
    core::Guarded<std::map<std::string, RunningCompatCheck>> compat_checks;
    // Where GitHub is; set once by the set-up step, read-only after.
    github::GitHubConfig github;
    // The team's state: worker servers' probes, the stages of job runs and the warm-up times
    // (team/team_state.hpp), reached through team_state().
    RoomStateSlot team;
    // The open workspaces followed on disk while the window runs.
    WorkspaceWatches workspace_watches;
    // What the model's commands are confined with while they are kept inside the project: this user's
    // home folder and the kernel's Landlock. Read-only after the set-up step; tests put in their own.
    agent::CommandSandbox command_sandbox = agent::process_command_sandbox();
};

// The running check of a provider, copied out under the registry's lock, or none.
std::optional<RunningCompatCheck> find_running_compat_check(AppState& state, const std::string& provider_id);

// What the remote_status command replies.
struct RemoteStatus {
    bool enabled = false;
    bool starting = false;
    std::optional<std::string> url;
    std::optional<std::string> error;

    bool operator==(const RemoteStatus&) const = default;
};

// The remote server task now running: the token that stops it and the port it was started on.
struct RunningServer {
    core::CancelToken cancel;
    std::uint16_t port = 0;
};

// Slots of the remote event channel; a subscriber further behind loses the oldest.
inline constexpr std::size_t kRemoteEventSlots = 256;

struct RemoteOptions;

// The state of remote access, built by the set-up step after AppState.
struct Remote {
    // A channel of 256 slots that starts without subscribers, no running server, and the initial status.
    Remote();

    // Every event envelope as JSON text while at least one remote subscriber listens.
    core::BroadcastSender event_sender;
    core::Guarded<std::optional<RunningServer>> server_control;
    core::Guarded<RemoteStatus> current_status;
    // What the server runs with; absent means the program's defaults. Set before the first restart.
    std::shared_ptr<const RemoteOptions> options;
    // What the server is handed from the rooms above it, by whoever assembles the program; set before the
    // first restart. The command route runs calls through `commands`; the pages come from `interface_files`.
    CommandEntry commands;
    InterfaceLookup interface_files;
};

}  // namespace tavlen::app
