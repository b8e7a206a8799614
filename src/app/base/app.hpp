#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tavlen::core {
class Runtime;
}

namespace tavlen::app {

class Shell;
struct AppState;
struct Remote;

// The application handle that commands, tasks and threads are given: the window shell, the runtime
// and the two state objects once the set-up step has registered them. Lives as long as the process;
// the runtime must be stopped before the handle is destroyed, since its tasks reach the state through it.
class App {
public:
    App(Shell& shell, core::Runtime& runtime);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    Shell& shell() const { return *shell_; }
    core::Runtime& runtime() const { return *runtime_; }

    // Registers a state object; each is registered once, by the set-up step on the main thread, and
    // never replaced. Returns the registered object.
    AppState& register_state(std::unique_ptr<AppState> state);
    Remote& register_remote(std::unique_ptr<Remote> remote);

    // The registered objects, or null before registration. Any thread.
    AppState* state() const { return state_ptr_.load(std::memory_order_acquire); }

    // Runs fn when the handle is destroyed, before the state objects go: threads that outlive the handle
    // (the watchdog) let go of it there. Any thread.
    void at_end(std::function<void()> fn);
    Remote* remote() const { return remote_ptr_.load(std::memory_order_acquire); }

private:
    Shell* shell_;
    core::Runtime* runtime_;
    std::unique_ptr<AppState> state_;
    std::unique_ptr<Remote> remote_;
    std::atomic<AppState*> state_ptr_{nullptr};
    std::atomic<Remote*> remote_ptr_{nullptr};
    std::mutex at_end_mutex_;
    std::vector<std::function<void()>> at_end_;  // guarded by at_end_mutex_
};

}  // namespace tavlen::app
