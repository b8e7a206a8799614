#pragma once

// The record one reply shares with its model turns and tool calls, and that a context measurement or a
// compaction works from. Built once per reply (or per measurement) from the chat as it was then; what it
// learns on the way (the window, the prompt texts kept for the whole reply) goes into its once-cells so
// that every turn of one reply sees the same values.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/base/run_registry.hpp"
#include "core/cancel_token.hpp"
#include "storage/chats.hpp"
#include "storage/job_type.hpp"
#include "storage/team.hpp"

namespace tavlen::app {

class App;

// A value set at most once. The first value offered wins; later offers are dropped. Reading gives a copy.
// Any thread: a second writer racing the first is harmless. Movable while nobody else uses it (when the
// record holding it is built), never copyable, so one reply's cells are never split in two.
template <typename T>
class OnceCell {
  public:
    OnceCell() = default;
    OnceCell(OnceCell&& other) noexcept {
        std::lock_guard<std::mutex> held(other.mutex_);
        value_ = std::move(other.value_);
    }
    OnceCell& operator=(OnceCell&&) = delete;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    // A copy of the value, or none while the cell is unset.
    std::optional<T> get() const {
        std::lock_guard<std::mutex> held(mutex_);
        return value_;
    }
    bool is_set() const {
        std::lock_guard<std::mutex> held(mutex_);
        return value_.has_value();
    }
    // Stores `value` unless the cell is set; true when this call stored it.
    bool set(T value) {
        std::lock_guard<std::mutex> held(mutex_);
        if (value_) return false;
        value_.emplace(std::move(value));
        return true;
    }
    // Stores `value` unless the cell is set, and gives a copy of what the cell holds afterwards.
    T set_or_get(T value) {
        std::lock_guard<std::mutex> held(mutex_);
        if (!value_) value_.emplace(std::move(value));
        return *value_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
};

// An atomic that the record can be moved with while it is being built.
template <typename T>
struct MovableAtomic : std::atomic<T> {
    MovableAtomic() noexcept : std::atomic<T>(T{}) {}
    MovableAtomic(T value) noexcept : std::atomic<T>(value) {}
    MovableAtomic(MovableAtomic&& other) noexcept : std::atomic<T>(other.load()) {}
    MovableAtomic& operator=(MovableAtomic&&) = delete;
};

// A model's context window as a lookup answered it: known or not, and the window in tokens when known.
struct WindowAnswer {
    bool known = false;
    std::uint32_t window = 0;

    bool operator==(const WindowAnswer&) const = default;
};

// One worker of the team, other than the leader's own model, as the leader sees it when a reply begins:
// what it takes, how far it is trusted, how it is loaded.
struct LeaderWorker {
    storage::ModelRef worker;
    // From its profile.
    std::optional<std::string> nickname;
    std::optional<std::vector<storage::JobType>> assigned;  // none: any job type
    bool direct_edits = false;
    // From its trust records, in the order they load (alphabetical by job type name).
    std::vector<std::pair<storage::JobType, storage::TrustLevel>> levels;
    std::vector<std::pair<storage::JobType, std::uint32_t>> latencies;  // average milliseconds, where known
    std::vector<std::pair<storage::JobType, std::uint8_t>> shares;      // percent, only below 100
    // The job registry holds a waiting or running entry of this worker.
    bool busy = false;
    // Filled in while the prompt is built.
    bool offline = false;
    std::vector<std::pair<storage::JobType, std::string>> barred;  // job types it cannot take now, with why

    bool operator==(const LeaderWorker&) const = default;
};

// The reply's record (a context measurement uses the same one). Fields without a cell are fixed once the
// record is built; the cells and atomics may be touched from any thread of the reply.
struct RunContext {
    // The application handle for events; null where nothing is announced (a measurement in a test).
    App* app = nullptr;

    std::string session_id;
    std::optional<std::string> workspace_id;  // none for a chat without a workspace
    std::string workspace_name;               // "" without a workspace or when its row could not be read
    std::optional<std::filesystem::path> workspace_root;  // the stored root as the record was built
    std::string provider_id;
    std::string model_id;
    storage::ChatMode mode = storage::ChatMode::Chat;
    // The chat's access when the reply began, lowered to ask when its approval was plan then; none
    // without a workspace.
    storage::AccessMode access_ceiling = storage::AccessMode::None;
    std::vector<std::string> skills;  // the chosen skill ids, in their stored order
    std::optional<std::string> task_id;

    // The same handles as the chat's registered run; a measurement has a token of its own and no pause.
    core::CancelToken cancel;
    PauseFlag pause;

    // Team jobs delegated during the reply, and whether the one refusal for delegating too much was given.
    MovableAtomic<std::uint32_t> delegated_jobs;
    MovableAtomic<bool> heavy_delegation_refused;
    MovableAtomic<bool> thinking_notice_shown;

    // Filled by the first turn that reaches them, then reused unchanged by every later turn of the reply.
    OnceCell<std::optional<std::string>> root_note;
    OnceCell<std::optional<std::string>> project_notes;
    OnceCell<std::vector<LeaderWorker>> roster;
    // The model's window as the first successful lookup of this record found it.
    OnceCell<WindowAnswer> window;

    bool paused() const { return pause && pause->load(); }
};

}  // namespace tavlen::app
