#include "app/queue.hpp"

#include <chrono>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "core/notify.hpp"

namespace tavlen::app {

namespace {

constexpr std::chrono::seconds kIdleWait{5};

// Starting tasks belongs to the task runner, which is not part of the program yet: a round starts nothing.
void start_ready_tasks(App&) {}

}  // namespace

core::Task<void> queue_worker(App& app) {
    AppState* state = app.state();
    // The set-up step starts the worker only after AppState is registered.
    if (!state) co_return;
    const core::CancelToken shutdown = app.runtime().shutdown_token();
    for (;;) {
        start_ready_tasks(app);
        if (co_await state->queue_wakeup.wait(shutdown, kIdleWait) == core::WaitOutcome::Cancelled) co_return;
    }
}

}  // namespace tavlen::app
