#include "app/chat/tool_step.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <expected>
#include <utility>

#include <fmt/format.h>

#include "agent/approval.hpp"
#include "agent/command_run.hpp"
#include "agent/execute.hpp"
#include "agent/prepare_call.hpp"
#include "agent/tool_paths.hpp"
#include "agent/tool_registry.hpp"
#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/events.hpp"
#include "app/base/run_registry.hpp"
#include "app/chat/context_probe.hpp"
#include "app/chat/run_context.hpp"
#include "app/chat/team_hooks.hpp"
#include "app/chat/tool_step_context.hpp"
#include "storage/chats.hpp"
#include "storage/tasks.hpp"
#include "storage/team_jobs.hpp"
#include "app/base/write_failure.hpp"
#include "core/process.hpp"
#include "storage/tool_actions.hpp"

namespace tavlen::app {
namespace {

using agent::PreparedCall;
using agent::Tool;
using agent::ToolError;
using agent::ToolOutput;
using storage::AccessMode;
using storage::ActionOutcome;
using storage::ActionStatus;
using storage::ApprovalMode;

// A hand-over to the blocking pool that ended without a result gives its description instead.
template <typename T>
using Handed = std::expected<T, std::string>;

// Runs fn on the blocking pool and waits for it. Only the runtime's shutdown abandons the wait; a stop
// of the run reaches the work through its own flag, so the call's outcome is still stored. The quit
// waits for the work up to its drain limit: a run's flag is set at the shutdown too (run tokens are
// children of it), so a command the tool runs ends within its kill grace. An exception
// that escapes the tool is reported like a lost result rather than taking the reply down with it.
template <typename Fn, typename R = std::invoke_result_t<Fn&>>
core::Task<Handed<R>> hand_over(App& app, Fn fn) {
    auto job = [fn = std::move(fn)]() mutable -> Handed<R> {
        try {
            return Handed<R>(std::in_place, fn());
        } catch (const std::exception& e) {
            return std::unexpected(fmt::format("the tool stopped with an internal error: {}", e.what()));
        }
    };
    auto token = app.runtime().shutdown_token();
    auto out = co_await core::run_blocking(std::move(token), std::move(job), "a tool call");
    if (!out) co_return std::unexpected(std::string("Tavlen was shutting down before the tool finished"));
    co_return std::move(*out);
}

using SharedContext = std::shared_ptr<const agent::ToolContext>;

core::Task<Handed<std::expected<PreparedCall, ToolError>>> prepare_tool_blocking(App& app, SharedContext context,
                                                                                std::string name, std::string arguments,
                                                                                AccessMode access,
                                                                                ApprovalMode approval) {
    auto job = [context = std::move(context), name = std::move(name), arguments = std::move(arguments), access,
                approval] { return agent::prepare_tool_call(*context, name, arguments, access, approval); };
    auto out = co_await hand_over(app, std::move(job));
    co_return out;
}

// Notes the process group a command of the action started and its temporary folder, so that a start
// after a crash ends the one and removes the other. Runs inside the tool's blocking job, which the quit
// waits for (hand_over): only that lets it reach the state.
agent::CommandStarted note_process_group(AppState& state, std::string action_id) {
    return [&state, action_id = std::move(action_id)](pid_t group, const std::filesystem::path& temp) {
        const auto mark = agent::started_command_mark(group, temp);
        if (!mark) return;
        auto db = state.db.lock();
        if (auto noted = storage::set_action_process_group(db->connection, action_id, *mark); !noted)
            std::fprintf(stderr, "Could not note the process group of tool action %s: %s\n", action_id.c_str(),
                         noted.error().text().c_str());
    };
}

core::Task<Handed<std::expected<ToolOutput, ToolError>>> execute_tool_blocking(App& app, SharedContext context,
                                                                              std::shared_ptr<const PreparedCall> call,
                                                                              std::shared_ptr<std::atomic<bool>> stop,
                                                                              agent::CommandStarted started) {
    auto job = [context = std::move(context), call = std::move(call), stop = std::move(stop),
                started = std::move(started)] {
        return agent::execute_tool_call(*context, *call, *stop, agent::process_env, started);
    };
    auto out = co_await hand_over(app, std::move(job));
    co_return out;
}

// "Error ({kind}): {display}", the text the model reads for a tool's failure.
std::string error_text(const ToolError& error) {
    return fmt::format("Error ({}): {}", error.class_name(), error.display());
}

bool changes_things(Tool tool) {
    return tool == Tool::EditFile || tool == Tool::WriteFile || tool == Tool::RunCommand || tool == Tool::GitCommit;
}

void set_mode_brainstorm(AppState& state, const std::string& session_id) {
    auto db = state.db.lock();
    check_write(storage::update_session_mode(db->connection, session_id, storage::ChatMode::Brainstorm),
                "switch chat {} to brainstorm mode", session_id);
}

void note_user_rejected(AppState& state, const std::string& job_id) {
    auto db = state.db.lock();
    check_write(storage::note_job_user_rejected(db->connection, job_id),
                "note that the user rejected the change of team job {}", job_id);
}

// Announces through the run's handle; a record without one announces nothing.
void announce(RunContext& run, AppEvent event) {
    if (run.app != nullptr) emit_app_event(*run.app, std::move(event));
}

// What the model reads when a leader asked to delegate heavily edits a file itself before any job runs.
constexpr std::string_view kDelegateFirst =
    "Error (refused): the user asked you to delegate as much as you can and no job is running. If this edit matches a job type, however small, hand it to a worker with team_delegate. If it needs your judgement, make the same call again";

using SharedCall = std::shared_ptr<const PreparedCall>;

// The context is loaded for each call, so what the user changed meanwhile counts from this call on. The
// blocking work gets its own copy of what it reads: a shutdown may abandon the wait while it runs. A
// context that cannot be built is the call's failure.
core::Task<std::expected<SharedContext, StepOutcome>> load_call_context(RunContext& run, AppState& state,
                                                                        const std::string& message_id,
                                                                        const providers::ToolCall& call) {
    auto caller = std::make_shared<RunContext>();
    caller->session_id = run.session_id;
    caller->workspace_id = run.workspace_id;
    caller->provider_id = run.provider_id;
    caller->model_id = run.model_id;
    auto load_context = [&state, caller] { return build_tool_context(state, *caller); };
    auto loaded = co_await hand_over(*run.app, std::move(load_context));
    if (!loaded) co_return std::unexpected(StepOutcome::Stop);
    if (!*loaded) {
        describe_team_call(run, state, message_id, call, loaded->error());
        co_return std::unexpected(StepOutcome::GoOn);
    }
    co_return std::make_shared<const agent::ToolContext>(std::move(**loaded));
}

// The call checked and made ready against the context; a call refused there is the call's failure.
core::Task<std::expected<SharedCall, StepOutcome>> prepare_call(RunContext& run, AppState& state,
                                                                const std::string& message_id,
                                                                const providers::ToolCall& call, SharedContext context,
                                                                ApprovalMode approval, AccessMode access) {
    auto prepared = co_await prepare_tool_blocking(*run.app, std::move(context), call.name, call.arguments, access,
                                                   approval);
    if (!prepared) co_return std::unexpected(StepOutcome::Stop);
    if (!*prepared) {
        describe_team_call(run, state, message_id, call, error_text(prepared->error()));
        co_return std::unexpected(StepOutcome::GoOn);
    }
    co_return std::make_shared<const PreparedCall>(std::move(**prepared));
}

// A leader asked to delegate heavily is reminded once per reply, at its first own edit.
bool delegation_reminder_due(RunContext& run, AppState& state, const PreparedCall& prepared,
                             const agent::ToolContext& context) {
    return (prepared.tool == Tool::EditFile || prepared.tool == Tool::WriteFile) && !prepared.provenance &&
           run.delegated_jobs.load() == 0 && context.leads_team &&
           load_team_delegation(state) == storage::TeamDelegation::Heavy &&
           !run.heavy_delegation_refused.exchange(true);
}

// The call's tool action, awaiting approval or running; none when it cannot be stored.
std::optional<storage::ToolAction> store_call(RunContext& run, AppState& state, const std::string& message_id,
                                              const providers::ToolCall& call, const PreparedCall& prepared,
                                              bool asks) {
    storage::NewToolAction row{run.session_id,
                               message_id,
                               call.id,
                               std::string(agent::tool_name(prepared.tool)),
                               prepared.title,
                               call.arguments,
                               run.provider_id,
                               run.model_id,
                               prepared.category,
                               asks ? ActionStatus::AwaitingApproval : ActionStatus::Running,
                               prepared.preview,
                               prepared.provenance};
    auto db = state.db.lock();
    auto inserted = storage::insert_tool_action(db->connection, row);
    if (!inserted) return std::nullopt;
    return std::move(*inserted);
}

// Waits for the user's answer to an action that asks: "approved" when it may run, else how the call
// ended (declined, or the run stopped first).
core::Task<std::expected<std::string, StepOutcome>> ask_user(RunContext& run, AppState& state,
                                                             const storage::ToolAction& action,
                                                             const PreparedCall& prepared) {
    const std::string& action_id = action.id;
    // The entry exists before the interface learns of the action, so an answer never finds nothing.
    auto answer_slot = register_pending_approval(state, action_id);
    emit_tool_action(run, action);
    set_run_task_status(run, state, true);
    auto cancel = run.cancel;
    const std::optional<bool> answer = co_await answer_slot.receive(std::move(cancel));
    state.pending_approvals.lock()->erase(action_id);
    set_run_task_status(run, state, false);
    if (answer && !*answer) {
        if (prepared.provenance) {
            note_user_rejected(state, prepared.provenance->job_id);
            announce(run, event::TeamChanged{});
        }
        finish_tool_action(run, state, action_id,
                           {ActionStatus::Denied, std::string("denied"), std::nullopt,
                            std::string(kDeclinedModelResult), std::nullopt});
        co_return std::unexpected(StepOutcome::GoOn);
    }
    if (!answer) {
        finish_tool_action(run, state, action_id,
                           {ActionStatus::Cancelled, std::nullopt, std::nullopt,
                            std::string(kStoppedBeforeRunModelResult), std::nullopt});
        co_return std::unexpected(StepOutcome::Stop);
    }
    std::string decision = "approved";
    std::optional<storage::ToolAction> approved;
    {
        auto db = state.db.lock();
        if (auto r = storage::update_action_status(db->connection, action_id, ActionStatus::Running, decision))
            approved = std::move(*r);
    }
    if (approved) emit_tool_action(run, *approved);
    co_return decision;
}

// Stores what the execution gave as the action's outcome; true when the tool ran to its end.
bool store_execution(RunContext& run, AppState& state, const std::string& action_id, const std::string& decision,
                     Tool tool, Handed<std::expected<ToolOutput, ToolError>> executed) {
    if (!executed) {
        finish_tool_action(run, state, action_id,
                           {ActionStatus::Failed, decision, std::nullopt,
                            fmt::format("Error (failed): {}", executed.error()), executed.error()});
        return false;
    }
    if (!*executed) {
        const ToolError& error = executed->error();
        finish_tool_action(run, state, action_id,
                           {ActionStatus::Failed, decision, std::nullopt, error_text(error), error.display()});
        return false;
    }
    ToolOutput& output = **executed;
    // Only a command's first line is its own status; any other tool's text is what it read or made.
    const bool stopped = tool == Tool::RunCommand && output.model_result.starts_with("stopped\n");
    finish_tool_action(run, state, action_id,
                       {stopped ? ActionStatus::Cancelled : ActionStatus::Done, decision, std::move(output.result),
                        std::move(output.model_result), std::nullopt});
    return true;
}

// Runs the prepared call with the user's stop, stores its outcome and announces what it changed.
core::Task<StepOutcome> execute_call(RunContext& run, AppState& state, std::string action_id, SharedContext context,
                                     SharedCall prepared, std::string decision) {
    const Tool tool = prepared->tool;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    StopWatcher watcher = spawn_stop_watcher(run.cancel, stop);
    const std::optional<std::string> job_id =
        prepared->provenance ? std::optional<std::string>(prepared->provenance->job_id) : std::nullopt;
    const std::vector<std::string> paths = changed_paths_of(prepared->preview);
    const auto* skill = std::get_if<agent::SkillLoadAction>(&prepared->action);
    const bool loads_brainstorming = skill != nullptr && skill->name == "brainstorming";

    auto executed = co_await execute_tool_blocking(*run.app, std::move(context), prepared, stop,
                                                   note_process_group(state, action_id));
    watcher.abort();

    const bool succeeded = store_execution(run, state, action_id, decision, tool, std::move(executed));
    if (succeeded) {
        if (job_id && team_hooks().accept_job(state, *job_id)) announce(run, event::TeamChanged{});
        if (loads_brainstorming && run.mode != storage::ChatMode::Brainstorm) set_mode_brainstorm(state, run.session_id);
        if (run.workspace_id && !paths.empty()) announce(run, event::FilesChanged{*run.workspace_id, paths});
    }
    if (run.workspace_id && (tool == Tool::RunCommand || (succeeded && changes_things(tool))))
        announce(run, event::GitChanged{*run.workspace_id});

    if (tool == Tool::RunCommand && run.cancel.is_cancelled()) co_return StepOutcome::Stop;
    co_return changes_things(tool) ? StepOutcome::Changed : StepOutcome::GoOn;
}

// What an outside run keeps of the card it reopens, to put it back when the user says no.
struct EarlierOutcome {
    storage::ToolAction action;
    std::string model_result;
};

void put_back_outcome(RunContext& run, AppState& state, const EarlierOutcome& earlier) {
    std::optional<storage::ToolAction> row;
    {
        auto db = state.db.lock();
        if (earlier.action.preview)
            check_write(storage::reopen_action_for_approval(db->connection, earlier.action.id, *earlier.action.preview),
                        "put back the preview of tool action {}", earlier.action.id);
        if (auto r = storage::update_action_outcome(
                db->connection, earlier.action.id,
                {earlier.action.status, earlier.action.decision, earlier.action.result, earlier.model_result,
                 earlier.action.error}))
            row = std::move(*r);
    }
    if (row) emit_tool_action(run, *row);
}

// The rest of an outside run once its card waits: the user's answer, then the command or the card as it
// was. The run's record and the chat's run slot go with it.
core::Task<void> finish_outside_run(std::unique_ptr<RunContext> run, SharedContext context, SharedCall prepared,
                                    EarlierOutcome earlier, core::OneshotReceiver<bool> answer_slot) {
    AppState& state = *run->app->state();
    const std::string action_id = earlier.action.id;
    auto cancel = run->cancel;
    const std::optional<bool> answer = co_await answer_slot.receive(std::move(cancel));
    state.pending_approvals.lock()->erase(action_id);
    if (answer && *answer) {
        std::optional<storage::ToolAction> approved;
        {
            auto db = state.db.lock();
            if (auto r = storage::update_action_status(db->connection, action_id, ActionStatus::Running, "approved"))
                approved = std::move(*r);
        }
        if (approved) emit_tool_action(*run, *approved);
        std::string decision = "approved";
        co_await execute_call(*run, state, action_id, std::move(context), std::move(prepared), std::move(decision));
    } else {
        put_back_outcome(*run, state, earlier);
    }
    // A compaction asked for meanwhile waits for the chat's next reply.
    (void)release_run(state, run->session_id);
}

}  // namespace

core::Task<std::expected<void, CommandError>> start_outside_run(App& app, std::string action_id) {
    AppState& state = *app.state();
    EarlierOutcome earlier;
    {
        auto db = state.db.lock();
        auto action = storage::get_tool_action(db->connection, action_id);
        if (!action) co_return std::unexpected(command_error_from(action.error()));
        if (!*action) co_return std::unexpected(command_error(ErrorCode::NotFound, "action not found"));
        earlier.action = std::move(**action);
        auto model_result = storage::get_action_model_result(db->connection, action_id);
        if (model_result && *model_result && **model_result) earlier.model_result = ***model_result;
    }
    const storage::ToolAction& action = earlier.action;
    const bool kept_inside = action.tool == agent::tool_name(Tool::RunCommand) &&
                             action.status == ActionStatus::Done && action.result &&
                             action.result->find(agent::kKeptInsideText) != std::string::npos;
    if (!kept_inside)
        co_return std::unexpected(command_error(
            ErrorCode::InvalidInput, "only a command the project folder's confinement refused can run outside it"));

    auto chat = load_session(state, action.session_id);
    if (!chat) co_return std::unexpected(std::move(chat.error()));
    if (!chat->provider_id)
        co_return std::unexpected(
            command_error(ErrorCode::InvalidInput, "this chat's provider was deleted; pick another model"));
    RunClaim claim{chat->workspace_id, *chat->provider_id, std::nullopt};
    claim.may_change_files = true;
    std::expected<RunHandles, RunRefusal> handles = register_run(state, action.session_id, claim);
    if (!handles)
        co_return std::unexpected(command_error(ErrorCode::Busy, handles.error() == RunRefusal::ChatRunning
                                                                     ? "a reply is still streaming in this chat"
                                                                     : "another chat or task is changing this workspace"));
    auto run = std::make_unique<RunContext>(make_context_probe(state, *chat, *chat->provider_id, handles->cancel));
    run->app = &app;
    run->pause = handles->pause;
    auto refuse = [&](CommandError error) {
        (void)release_run(state, action.session_id);
        return std::unexpected(std::move(error));
    };

    // Prepared again as a new call would be: the settings and the workspace may have changed since.
    // The blocking work reads its own copy: a shutdown may abandon the wait while it runs.
    auto caller = std::make_shared<RunContext>();
    caller->session_id = run->session_id;
    caller->workspace_id = run->workspace_id;
    caller->provider_id = run->provider_id;
    caller->model_id = run->model_id;
    auto load_context = [&state, caller] { return build_tool_context(state, *caller); };
    auto loaded = co_await hand_over(app, std::move(load_context));
    if (!loaded) co_return refuse(command_error(ErrorCode::Internal, loaded.error()));
    if (!*loaded) co_return refuse(command_error(ErrorCode::InvalidInput, loaded->error()));
    SharedContext context = std::make_shared<const agent::ToolContext>(std::move(**loaded));
    const auto [approval, access] = current_modes(*run, state);
    auto prepared = co_await prepare_tool_blocking(app, context, action.tool, action.arguments, access, approval);
    if (!prepared) co_return refuse(command_error(ErrorCode::Internal, prepared.error()));
    if (!*prepared) co_return refuse(command_error(ErrorCode::InvalidInput, prepared->error().display()));
    PreparedCall call = std::move(**prepared);
    auto* command = std::get_if<agent::CommandAction>(&call.action);
    auto* preview = call.preview ? std::get_if<storage::ActionPreview::Command>(&call.preview->value) : nullptr;
    if (command == nullptr || preview == nullptr)
        co_return refuse(command_error(ErrorCode::InvalidInput, "this action is not a command"));
    // The same shape as a call that reaches outside: it always waits, and what the user allows runs as
    // they saw it, without the kernel's confinement.
    command->confined_to.reset();
    call.outside = std::string(agent::kRunOutsideOnceText);
    preview->outside = call.outside;

    // The slot exists before the card says it waits, so an answer never finds nothing.
    auto answer_slot = register_pending_approval(state, action_id);
    std::optional<storage::ToolAction> reopened;
    {
        auto db = state.db.lock();
        auto r = storage::reopen_action_for_approval(db->connection, action_id, *call.preview);
        if (!r) {
            state.pending_approvals.lock()->erase(action_id);
            co_return refuse(command_error_from(r.error()));
        }
        reopened = std::move(*r);
    }
    emit_tool_action(*run, *reopened);
    app.runtime().spawn(finish_outside_run(std::move(run), std::move(context),
                                           std::make_shared<const PreparedCall>(std::move(call)), std::move(earlier),
                                           std::move(answer_slot)),
                        "a command run outside the project");
    co_return std::expected<void, CommandError>();
}

std::pair<ApprovalMode, AccessMode> current_modes(RunContext& run, AppState& state) {
    std::optional<storage::ChatSession> session;
    {
        auto db = state.db.lock();
        if (auto read = storage::get_session(db->connection, run.session_id); read && *read) session = std::move(**read);
    }
    const ApprovalMode approval = session ? session->approval : ApprovalMode::Manual;
    AccessMode access = session ? std::min(session->access, run.access_ceiling) : AccessMode::None;
    if (approval == ApprovalMode::Plan) access = std::min(access, AccessMode::Ask);
    return {approval, access};
}

void emit_tool_action(RunContext& run, const storage::ToolAction& action) {
    announce(run, event::ToolActionUpdated{RecordJson{storage::serialize_tool_action(action)}});
}

void finish_tool_action(RunContext& run, AppState& state, std::string_view action_id, const ActionOutcome& outcome) {
    std::optional<storage::ToolAction> row;
    {
        auto db = state.db.lock();
        if (auto r = storage::update_action_outcome(db->connection, action_id, outcome)) row = std::move(*r);
    }
    if (row) emit_tool_action(run, *row);
}

void set_run_task_status(RunContext& run, AppState& state, bool waiting) {
    if (!run.task_id) return;
    std::optional<storage::Task> task;
    {
        auto db = state.db.lock();
        auto r = storage::update_task_status_checked(
            db->connection, *run.task_id,
            waiting ? storage::TaskStatus::WaitingForApproval : storage::TaskStatus::Running, {});
        if (r) task = std::move(*r);
    }
    if (task) announce(run, event::TaskUpdated{RecordJson{storage::serialize_task(*task)}});
}

core::OneshotReceiver<bool> register_pending_approval(AppState& state, const std::string& action_id) {
    auto slot = core::make_oneshot<bool>();
    auto pending = state.pending_approvals.lock();
    // Assigning over an old sender closes it: its waiter learns nobody will answer.
    pending->insert_or_assign(action_id, std::move(slot.first));
    return std::move(slot.second);
}

bool answer_pending_approval(AppState& state, std::string_view action_id, bool approve) {
    std::optional<core::OneshotSender<bool>> sender;
    {
        auto pending = state.pending_approvals.lock();
        auto it = pending->find(action_id);
        if (it == pending->end()) return false;
        sender.emplace(std::move(it->second));
        pending->erase(it);
    }
    return sender->send(approve);
}

storage::TeamDelegation load_team_delegation(AppState& state) {
    auto db = state.db.lock();
    auto settings = storage::load_settings(db->connection);
    return settings ? settings->team_delegation : storage::TeamDelegation::Balanced;
}

std::vector<std::string> changed_paths_of(const std::optional<storage::ActionPreview>& preview) {
    std::vector<std::string> out;
    if (!preview) return out;
    if (const auto* patch = std::get_if<storage::ActionPreview::Patch>(&preview->value))
        for (const auto& file : patch->files) out.push_back(agent::normalize_path_text(file.path));
    return out;
}

StopWatcher spawn_stop_watcher(const core::CancelToken& token, std::shared_ptr<std::atomic<bool>> stop) {
    StopWatcher watcher;
    watcher.registration_ = token.on_cancel([stop = std::move(stop)] { stop->store(true); });
    return watcher;
}

core::Task<StepOutcome> run_tool_call(RunContext& run, AppState& state, std::string message_id,
                                       providers::ToolCall call) {
    // Invariant: a reply's record carries the application handle; only measurements go without one.
    if (run.app == nullptr) std::terminate();
    if (run.cancel.is_cancelled()) co_return StepOutcome::Stop;

    std::expected<SharedContext, StepOutcome> context = co_await load_call_context(run, state, message_id, call);
    if (!context) co_return context.error();
    const auto [approval, access] = current_modes(run, state);
    std::expected<SharedCall, StepOutcome> prepared =
        co_await prepare_call(run, state, message_id, call, *context, approval, access);
    if (!prepared) co_return prepared.error();
    if (delegation_reminder_due(run, state, **prepared, **context)) {
        describe_team_call(run, state, message_id, call, kDelegateFirst);
        co_return StepOutcome::GoOn;
    }

    const bool asks = agent::needs_approval(**prepared, approval);
    const std::optional<storage::ToolAction> stored = store_call(run, state, message_id, call, **prepared, asks);
    if (!stored) co_return StepOutcome::GoOn;
    std::expected<std::string, StepOutcome> decision(agent::approval_decision_word((*prepared)->category, approval));
    if (!asks)
        emit_tool_action(run, *stored);
    else
        decision = co_await ask_user(run, state, *stored, **prepared);
    if (!decision) co_return decision.error();

    // The team's own tools continue with the team, which stores their outcomes with the decision "auto";
    // preparation refuses them while no chat leads a team.
    if (auto led = co_await team_hooks().run_leader_tool(run, state, stored->id, **prepared, access)) co_return *led;
    co_return co_await execute_call(run, state, stored->id, *context, *prepared, *decision);
}

}  // namespace tavlen::app
