#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "core/cancel_token.hpp"
#include "core/runtime.hpp"

namespace tavlen::core {

// One job of run_limited: its index and the token that tells it to stop.
using LimitedJob = std::function<Task<void>(std::size_t, CancelToken)>;

// Runs jobs 0..count-1 on the calling coroutine's executor, starting them in index order with at most
// `in_flight` running (a finished job makes room for the next), until all have ended, the deadline
// passes or `cancel` is cancelled; then cancels what still runs and waits for it to unwind, so no job
// outlives the call. A job records its own result and must end promptly once its token is cancelled.
Task<void> run_limited(std::size_t count, std::size_t in_flight,
                       std::optional<std::chrono::steady_clock::time_point> deadline, CancelToken cancel,
                       LimitedJob job);

}  // namespace tavlen::core
