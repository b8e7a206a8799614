#include "app/base/app_state.hpp"

#include "app/base/app.hpp"
#include "core/runtime.hpp"

namespace tavlen::app {

AppState::AppState(core::UniqueFd lock_file_in, storage::Database db_in, std::filesystem::path data_dir_in,
                   ProviderContext provider_context_in)
    : lock_file(std::move(lock_file_in)),
      db(std::move(db_in)),
      data_dir(std::move(data_dir_in)),
      provider_context(std::move(provider_context_in)),
      think_starts(provider_context.think_starts) {}

std::optional<RunningCompatCheck> find_running_compat_check(AppState& state, const std::string& provider_id) {
    auto checks = state.compat_checks.lock();
    const auto it = checks->find(provider_id);
    if (it == checks->end()) return std::nullopt;
    return it->second;
}

// The first receiver of the channel is dropped at once, so the channel starts without subscribers.
Remote::Remote() : event_sender(core::make_broadcast(kRemoteEventSlots).first) {}

App::App(Shell& shell, core::Runtime& runtime) : shell_(&shell), runtime_(&runtime) {}
App::~App() {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard g(at_end_mutex_);
        hooks.swap(at_end_);
    }
    for (auto& fn : hooks) fn();
}

void App::at_end(std::function<void()> fn) {
    std::lock_guard g(at_end_mutex_);
    at_end_.push_back(std::move(fn));
}

AppState& App::register_state(std::unique_ptr<AppState> state) {
    // Invariant: registered once and never replaced; readers keep plain pointers.
    if (state_) std::terminate();
    state_ = std::move(state);
    state_ptr_.store(state_.get(), std::memory_order_release);
    return *state_;
}

Remote& App::register_remote(std::unique_ptr<Remote> remote) {
    if (remote_) std::terminate();
    remote_ = std::move(remote);
    remote_ptr_.store(remote_.get(), std::memory_order_release);
    return *remote_;
}

}  // namespace tavlen::app
