#pragma once

// Test support: one tool call of a reply started on the runtime as the reply loop runs it, for tests that
// look at the call while it waits.

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "app/chat/run_context.hpp"
#include "app/chat/tool_step.hpp"
#include "core/runtime.hpp"
#include "providers/chat_stream.hpp"

namespace tavlen::app {

// The future gives what the call told the reply loop. `run` and `state` must outlive the call.
inline std::future<StepOutcome> start_tool_call(core::Runtime& runtime, RunContext& run, AppState& state,
                                                 std::string message_id, providers::ToolCall call) {
    auto done = std::make_shared<std::promise<StepOutcome>>();
    auto result = done->get_future();
    runtime.spawn([](RunContext& r, AppState& s, std::string message, providers::ToolCall c,
                     std::shared_ptr<std::promise<StepOutcome>> out) -> core::Task<void> {
        const StepOutcome step = co_await run_tool_call(r, s, std::move(message), std::move(c));
        out->set_value(step);
    }(run, state, std::move(message_id), std::move(call), std::move(done)));
    return result;
}

}  // namespace tavlen::app
