#pragma once

// One tool call of a reply, from the model's request to the stored outcome the model reads next turn:
// the tool context, the preparation on a blocking thread, the approval policy and the user's answer,
// the execution with the user's stop, the stored tool action and its events. The reply loop runs the
// calls of a step one after another through run_tool_call; the pieces below are shared with the team
// leadership's tools.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/command_error.hpp"
#include "core/cancel_token.hpp"
#include "core/oneshot.hpp"
#include "core/runtime.hpp"
#include "providers/chat_stream.hpp"
#include "storage/chats.hpp"
#include "storage/settings.hpp"
#include "storage/tool_actions.hpp"

namespace tavlen::app {

class App;
struct AppState;
struct RunContext;

// What a call tells the reply loop.
enum class StepOutcome : std::uint8_t {
    GoOn,
    // The call reached execution and its tool changes things (edit_file, write_file, run_command,
    // git_commit), whatever came of it.
    Changed,
    // The run was stopped: the loop drops the step's remaining calls.
    Stop,
};

// What the model reads for a call the user declined, and for one stopped before it ran.
inline constexpr std::string_view kDeclinedModelResult =
    "The user declined this action. Don't retry it unless they ask; ask what they would like instead.";
inline constexpr std::string_view kStoppedBeforeRunModelResult = "Stopped by the user before this ran.";
// What decide_action answers for an action that does not wait (any more).
inline constexpr std::string_view kNoLongerWaiting = "this action is no longer waiting for approval";

// Runs one call to its end: nothing is stored when the run is already stopped; every other outcome ends
// in the tool action's model result. Waits for the user's answer without a time limit and without
// holding a lock; preparation and execution run on the blocking pool. `run` must outlive the call.
core::Task<StepOutcome> run_tool_call(RunContext& run, AppState& state, std::string message_id,
                                       providers::ToolCall call);

// Stores a call's outcome and, when the row comes back, emits tool_action_updated with it. A storage
// failure is dropped silently. Takes the database lock; the caller holds none.
void finish_tool_action(RunContext& run, AppState& state, std::string_view action_id,
                        const storage::ActionOutcome& outcome);

// tool_action_updated {action} with a copy of the row.
void emit_tool_action(RunContext& run, const storage::ToolAction& action);

// The task a reply runs shows waiting_for_approval while a call waits, and running again after; each
// change emits task_updated. Nothing without a task, and nothing (silently) when the task is gone.
// Takes the database lock; the caller holds none.
void set_run_task_status(RunContext& run, AppState& state, bool waiting);

// A slot for the user's answer to the action, its sender stored under the action id (replacing, and so
// closing, any sender stored there before). Takes the pending-approvals lock.
core::OneshotReceiver<bool> register_pending_approval(AppState& state, const std::string& action_id);

// The user's answer to a waiting action: takes the action's entry out and delivers the answer. False,
// with nothing delivered, when the action no longer waits (no entry, or its waiter stopped listening).
bool answer_pending_approval(AppState& state, std::string_view action_id, bool approve);

// A run_command that the kernel kept from something outside the project (its card says so), run once
// more without the kernel's confinement: the preparation's checks are made again, the card waits for the
// user's answer like any call that reaches outside, and the command runs only after Approve, as the user
// saw it; its outcome then replaces the card's, and the model reads it on its next turn. A Decline, a
// stop or a shutdown puts the card back as it was. Refused while the chat runs a reply (busy), for an
// action that is not such a command (invalid_input) and when the checks now refuse the command. Returns
// once the card waits; the chat's run slot is held until the card is answered.
core::Task<std::expected<void, CommandError>> start_outside_run(App& app, std::string action_id);

// The chat's approval mode and access as they stand now, the access never above the run's ceiling, and
// in plan mode at most ask. A chat that cannot be read asks for everything and may do nothing. Takes the
// database lock; the caller holds none.
std::pair<storage::ApprovalMode, storage::AccessMode> current_modes(RunContext& run, AppState& state);

// The team_delegation setting, balanced when the settings cannot be read. Takes the database lock.
storage::TeamDelegation load_team_delegation(AppState& state);

// The files a patch preview changes, each path normalised, in preview order; none for other previews.
std::vector<std::string> changed_paths_of(const std::optional<storage::ActionPreview>& preview);

// Sets the stop flag when the run's token is cancelled, for as long as it lives; abort() (or dropping
// it) ends the watch, so a later cancellation never reaches the flag.
class StopWatcher {
  public:
    void abort() { registration_ = {}; }

  private:
    friend StopWatcher spawn_stop_watcher(const core::CancelToken& token,
                                          std::shared_ptr<std::atomic<bool>> stop);
    core::CancelToken::Registration registration_;
};

StopWatcher spawn_stop_watcher(const core::CancelToken& token, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace tavlen::app
