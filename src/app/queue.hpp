#pragma once

#include "core/runtime.hpp"

namespace tavlen::app {

class App;

// The task queue's endless loop, started once by the set-up step on the runtime's background work
// after AppState is registered. Each round starts the tasks that are ready within the running limits,
// then waits for AppState's queue_wakeup or 5 seconds. Ends when the runtime shuts down. Reports its own
// failures on standard error.
core::Task<void> queue_worker(App& app);

}  // namespace tavlen::app
