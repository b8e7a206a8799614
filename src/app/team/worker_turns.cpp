// A worker's model turns: the job's two messages, a bounded number of rounds in which the model may look
// at the workspace through the three read tools, and one last request without tools that must answer.

#include "app/team/worker_turns.hpp"

#include <utility>

#include <fmt/format.h>

#include "agent/execute.hpp"
#include "agent/prepare_call.hpp"
#include "agent/tool_registry.hpp"
#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/events.hpp"
#include "app/chat/provider_lookup.hpp"
#include "app/chat/workspace_lookup.hpp"
#include "app/team/job_run.hpp"
#include "app/team/team_direct.hpp"
#include "providers/stream_chat.hpp"
#include "storage/providers.hpp"

namespace tavlen::app {

std::vector<Json> worker_tools(bool direct) {
    std::vector<Json> tools;
    for (const agent::Tool tool :
         {agent::Tool::WorkspaceList, agent::Tool::WorkspaceRead, agent::Tool::WorkspaceSearch})
        tools.emplace_back(agent::tool_definition(tool));
    if (direct)
        for (const agent::Tool tool : {agent::Tool::EditFile, agent::Tool::WriteFile})
            tools.emplace_back(agent::tool_definition(tool));
    return tools;
}

providers::EventCallback worker_stream_callback(WorkerStream& stream) {
    return [&stream](const providers::StreamEvent& event) {
        using Kind = providers::StreamEvent::Kind;
        switch (event.kind) {
            case Kind::Content:
                if (event.text.empty()) return;
                stream.server_replied->store(true);
                stream.text += event.text;
                // Stopping at once keeps a runaway model from filling memory or holding the slot.
                if (stream.text.size() > kWorkerAnswerMaxBytes) stream.request.cancel();
                return;
            case Kind::Reasoning:
                stream.server_replied->store(true);
                stream.reasoning_seen = true;
                return;
            case Kind::ToolCall:
            case Kind::Deciding:
                stream.server_replied->store(true);
                return;
            case Kind::Accepted:
            case Kind::PromptProgress:
                // Reading the prompt is not replying: a server stuck there is silent.
                return;
        }
    };
}

namespace {

std::expected<std::string, agent::ToolError> worker_call_prepare_and_run(const agent::ToolContext& context,
                                                                         std::string_view name,
                                                                         std::string_view arguments) {
    // Ask with auto approval: nothing a worker calls ever waits for the user, who never sees its calls.
    auto prepared = agent::prepare_tool_call(context, name, arguments, storage::AccessMode::Ask,
                                             storage::ApprovalMode::Auto);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    const std::atomic<bool> never_stopped{false};
    auto output = agent::execute_tool_call(context, *prepared, never_stopped);
    if (!output) return std::unexpected(std::move(output.error()));
    return std::move(output->model_result);
}

}  // namespace

core::Task<std::expected<std::string, agent::ToolError>> run_worker_tool_call(
    std::shared_ptr<const agent::ToolContext> context, std::string name, std::string arguments) {
    auto job = [context, name = std::move(name),
                arguments = std::move(arguments)]() -> std::expected<std::string, agent::ToolError> {
        try {
            return worker_call_prepare_and_run(*context, name, arguments);
        } catch (const std::exception& e) {
            return std::unexpected(agent::ToolError::failed(e.what()));
        }
    };
    std::expected<std::string, agent::ToolError> out = co_await core::run_blocking_left("a worker's tool call", std::move(job));
    co_return out;
}

void record_reasoning_seen(App* app, AppState& state, std::string_view provider_id,
                           std::string_view model_id) {
    bool added = false;
    {
        auto db = state.db.lock();
        auto inserted = storage::insert_reasoning_seen(db->connection, provider_id, model_id);
        added = inserted && *inserted;
    }
    if (added && app) emit_app_event(*app, event::ProvidersChanged{});
}

namespace {

using agent::FailureCode;
using agent::JobFailure;
using providers::RequestMessage;
using storage::MessageRole;

bool worker_may_run(std::string_view name) {
    const std::optional<agent::Tool> tool = agent::tool_from_name(name);
    return tool == agent::Tool::WorkspaceList || tool == agent::Tool::WorkspaceRead ||
           tool == agent::Tool::WorkspaceSearch;
}

// The text the model reads for one of its calls; a failed call is the model's to correct, not the job's.
core::Task<std::string> worker_call_result(std::shared_ptr<const agent::ToolContext> context,
                                           const providers::ToolCall& call) {
    if (!worker_may_run(call.name))
        co_return fmt::format(
            "Error (not_allowed): workers can only use workspace_list, workspace_read and workspace_search, not {}",
            call.name);
    std::string name = call.name;
    std::string arguments = call.arguments;
    std::expected<std::string, agent::ToolError> ran =
        co_await run_worker_tool_call(std::move(context), std::move(name), std::move(arguments));
    if (!ran) co_return fmt::format("Error ({}): {}", ran.error().class_name(), ran.error().display());
    co_return std::move(*ran);
}

// A read-only context on the job's workspace: nothing outside the project, no leader tools. A worker's
// calls are never shown to the user, so an outside read would hand the user's files to a model server
// nobody asked.
std::expected<std::shared_ptr<const agent::ToolContext>, JobFailure> worker_tool_context(AppState& state,
                                                                                         const JobRun& run) {
    std::expected<std::filesystem::path, CommandError> root = load_workspace(state, run.workspace_id);
    if (!root) return std::unexpected(JobFailure{root.error().message, FailureCode::Failed, false});
    auto context = std::make_shared<agent::ToolContext>();
    context->root = std::move(*root);
    context->skills_dir = state.data_dir / "skills";
    context->confine_commands = true;
    context->sandbox = state.command_sandbox;
    context->outside_reads = false;
    context->leads_team = false;
    context->git_enabled = workspace_git_enabled(state, run.workspace_id);
    return context;
}

bool worker_json_refused(const providers::ProviderError& error) {
    return error.kind == providers::ProviderError::Kind::Status &&
           (error.status == 400 || error.status == 422);
}

// The tools the worker's requests offer: a direct job's own, or the read tools when its job uses them;
// none otherwise.
std::expected<std::shared_ptr<const agent::ToolContext>, JobFailure> worker_turn_tools(AppState& state,
                                                                                       const JobRun& run) {
    if (run.direct) return run.direct->context;
    if (!run.worker.uses_tools) return nullptr;
    return worker_tool_context(state, run);
}

// One request of the worker, streamed into `stream`; sent again once without JSON mode when the server
// refuses it, which leaves JSON mode off for the later requests. Fails when the answer grows too long,
// the server stays silent, the job is stopped, the server fails or the reply is cut off.
core::Task<std::expected<providers::ChatReply, JobFailure>> worker_request(
    JobRun& run, AppState& state, const providers::Endpoint& endpoint, providers::ChatRequest request,
    WorkerStream& stream, bool& json_mode) {
    const std::string& provider_id = run.worker.provider_id;
    const std::string& model_id = run.worker.model_id;
    std::expected<providers::ChatReply, providers::ProviderError> reply;
    for (int attempt = 0;; ++attempt) {
        stream.request = run.stop.child();
        stream.text.clear();
        stream.reasoning_seen = false;
        providers::EventCallback on_event = worker_stream_callback(stream);
        reply = co_await providers::stream_chat(state.provider_context, endpoint, request, stream.request,
                                                std::move(on_event));
        // A reply cut off by a stop or the time limit brought nothing the callback did not see: a server
        // that only reported prompt progress has not replied.
        if (reply && !reply->cancelled) stream.server_replied->store(true);
        learn_think_start(state, provider_id, endpoint, model_id);
        if (stream.text.size() > kWorkerAnswerMaxBytes)
            co_return std::unexpected(
                JobFailure{"the worker's answer was too long", FailureCode::BudgetExceeded, true});
        // Some servers refuse JSON mode outright; the answer check finds the object without it.
        if (!reply && attempt == 0 && request.json && request.tools.empty() &&
            worker_json_refused(reply.error())) {
            json_mode = false;
            request.json = false;
            continue;
        }
        break;
    }

    if (!reply) {
        const providers::ProviderError& error = reply.error();
        if (error.kind == providers::ProviderError::Kind::Timeout && !stream.server_replied->load())
            co_return std::unexpected(silent_server_failure(run.label));
        if (error.kind == providers::ProviderError::Kind::Cancelled)
            co_return std::unexpected(stopped_failure());
        co_return std::unexpected(
            JobFailure{providers::describe_provider_error(error), FailureCode::Failed, false});
    }
    if (stream.reasoning_seen) record_reasoning_seen(run.app, state, provider_id, model_id);
    if (reply->cancelled || run.stop.is_cancelled()) co_return std::unexpected(stopped_failure());
    if (reply->finish_reason == "length")
        co_return std::unexpected(
            JobFailure{"the worker's reply was cut off, most likely because its model ran out of context",
                       FailureCode::BudgetExceeded, false});
    if (reply->finish_reason == "error")
        co_return std::unexpected(JobFailure{"the worker's reply broke off", FailureCode::Failed, false});
    co_return std::move(*reply);
}

// The results of the reply's tool calls added to the conversation: a direct job's calls go through the
// job, which may end it; the others are read tools whose failures the worker reads.
core::Task<std::expected<void, JobFailure>> answer_tool_calls(JobRun& run,
                                                              std::shared_ptr<const agent::ToolContext> tools,
                                                              const std::vector<providers::ToolCall>& calls,
                                                              std::vector<RequestMessage>& conversation) {
    for (const providers::ToolCall& call : calls) {
        std::string result;
        if (run.direct) {
            std::expected<std::string, JobFailure> message =
                co_await run_direct_job(run.direct, call.name, call.arguments);
            if (!message) co_return std::unexpected(std::move(message.error()));
            result = std::move(*message);
        } else {
            result = co_await worker_call_result(tools, call);
        }
        conversation.push_back({std::move(result), {}, call.id, MessageRole::Tool});
    }
    co_return std::expected<void, JobFailure>{};
}

}  // namespace

core::Task<std::expected<std::string, JobFailure>> TeamJobs::run_worker_turns(
    JobRun& run, std::shared_ptr<std::atomic<bool>> server_replied) const {
    AppState& state = job_run_state(run);
    std::expected<providers::Endpoint, CommandError> endpoint =
        co_await resolve_provider(state, run.worker.provider_id);
    if (!endpoint)
        co_return std::unexpected(JobFailure{endpoint.error().message, FailureCode::Failed, false});
    auto tools = worker_turn_tools(state, run);
    if (!tools) co_return std::unexpected(std::move(tools.error()));

    std::vector<RequestMessage> conversation;
    conversation.push_back({run.messages.system, {}, std::nullopt, MessageRole::System});
    conversation.push_back({run.messages.user, {}, std::nullopt, MessageRole::User});
    const bool direct = run.direct != nullptr;
    const std::uint32_t budget = direct ? kDirectToolRounds : kWorkerToolRounds;
    bool json_mode = true;
    for (std::uint32_t round = 0; round <= budget; ++round) {
        providers::ChatRequest request;
        request.model = run.worker.model_id;
        request.messages = conversation;
        // The last request offers nothing, so the model has to answer.
        if (*tools && round < budget) request.tools = worker_tools(direct);
        request.json = json_mode;
        request.num_ctx = run.worker.context_length;

        WorkerStream stream{server_replied, {}, {}, false};
        auto reply = co_await worker_request(run, state, *endpoint, std::move(request), stream, json_mode);
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        if (!*tools || reply->tool_calls.empty()) co_return std::move(stream.text);

        conversation.push_back({stream.text, reply->tool_calls, std::nullopt, MessageRole::Assistant});
        auto answered = co_await answer_tool_calls(run, *tools, reply->tool_calls, conversation);
        if (!answered) co_return std::unexpected(std::move(answered.error()));
    }
    co_return std::unexpected(
        JobFailure{fmt::format("the worker did not answer within {} tool rounds", budget),
                   FailureCode::BudgetExceeded, false});
}

}  // namespace tavlen::app
