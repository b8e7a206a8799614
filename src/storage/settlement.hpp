#pragma once

#include "storage/sqlite.hpp"

namespace tavlen::storage {

// Puts every row that a previous run left unfinished into a final state, in this order: streaming
// messages, running or waiting tool actions, running or waiting tasks (each with an event), team jobs.
// The first failing step ends it; the steps done stay done, and each is idempotent, so the next start
// simply runs all four again. Called once by the set-up step, on the main thread, before any other
// thread can reach the database.
StoreResult<void> settle_unfinished_rows(Connection& c);

}  // namespace tavlen::storage
