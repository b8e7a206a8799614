#pragma once

// One reply of a chat or a task: model turns and their tool calls, step after step, until the model
// answers without tool calls or a limit, a guard, a stop, a pause or an error ends it. Every step has its
// own assistant message, stored and announced as soon as its turn is over.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/events.hpp"
#include "core/runtime.hpp"

namespace tavlen::app {

struct AppState;
struct RunContext;

struct RunOutcome {
    enum class Kind { Done, StepLimit, CutOff, Repeating, Empty, Cancelled, Paused, Error };
    Kind kind = Kind::Done;
    std::string message;     // Error only
    bool retryable = false;  // Error only: a transport failure before anything changed

    bool operator==(const RunOutcome&) const = default;
};

// Runs the reply whose run is registered under the chat's id and whose first step streams into
// `message_id` (stored as streaming by the caller). Leaves the run registry exactly once, also when a
// message typed during the reply restarts it. The record must outlive the call.
core::Task<RunOutcome> run_reply(RunContext& run, std::string message_id);

// Stores a new streaming assistant message for the next step and announces it; none when it cannot be
// stored.
std::optional<std::string> start_step_message(const RunContext& run, AppState& state);

// The notice that ends a reply after `steps` steps, or none while it may go on: the limit set in Settings
// (`max_steps`, kept within 5..200; 0 sets none), else, for a task nobody watches, a safeguard of 200.
std::optional<std::string> step_limit_notice(std::uint32_t max_steps, bool task, std::uint64_t steps);

// The notice of an answer cut off at the server's output limit: the limit itself when the chat's last
// known context use left a quarter of its window free, else the context running out.
std::string_view cut_off_notice(const std::optional<ContextState>& last_state);

// Whether a message was queued into the chat's run and not yet read by the model.
bool has_queued_message(AppState& state, std::string_view session_id);

// The chat's run takes no more queued messages.
void refuse_queued_messages(AppState& state, std::string_view session_id);

}  // namespace tavlen::app
