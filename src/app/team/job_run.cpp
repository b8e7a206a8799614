#include "app/team/job_run.hpp"

#include <utility>

#include <fmt/format.h>

#include "agent/execute.hpp"
#include "agent/prepare_call.hpp"
#include "agent/tool_registry.hpp"
#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/events.hpp"
#include "storage/providers.hpp"

namespace tavlen::app {

using agent::FailureCode;
using agent::JobFailure;

AppState& job_run_state(const JobRun& run) {
    // Invariant: a run is always given somewhere to work.
    if (!run.state && !(run.app && run.app->state())) std::terminate();
    return run.state ? *run.state : *run.app->state();
}

JobFailure stopped_failure() {
    return {"stopped", FailureCode::Cancelled, false};
}

JobFailure silent_server_failure(std::string_view label) {
    return {fmt::format(
                "{}'s server sent no reply in time, so it is most likely busy with another client or slow "
                "to read the prompt. This is not held against the worker. Delegating the job again tries "
                "another worker first.",
                label),
            FailureCode::ServerSilent, false};
}

JobFailure answer_failure(std::string_view label, const agent::AnswerError& error) {
    if (error.kind == agent::AnswerError::Kind::Declined)
        return {fmt::format("{} declined: {}", label, error.text), FailureCode::WorkerDeclined, false};
    return {fmt::format("{} answered, but {}", label, error.text), FailureCode::InvalidResult, false};
}

WorkerLabel worker_label(AppState& state, const storage::ModelRef& worker) {
    std::optional<storage::ModelProfile> profile;
    std::optional<storage::Provider> provider;
    {
        auto db = state.db.lock();
        if (auto read = storage::get_model_profile(db->connection, worker)) profile = std::move(*read);
        if (auto read = storage::get_provider(db->connection, worker.provider_id))
            provider = std::move(*read);
    }
    std::vector<storage::ModelProfile> profiles;
    if (profile) profiles.push_back(std::move(*profile));
    WorkerLabel out;
    out.server = provider ? provider->name : std::string(storage::removed_server_name());
    out.label = fmt::format("{} on {}", agent::worker_display_name(profiles, worker), out.server);
    return out;
}

bool recently_marked(const agent::JobRegistry& registry, std::string_view provider_id,
                     std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration lasts) {
    const auto it = registry.silent_marks.find(provider_id);
    if (it == registry.silent_marks.end()) return false;
    // A mark from the future (a clock that went back) still counts: nothing says the server recovered.
    return it->second > now || now - it->second < lasts;
}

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
    std::expected<std::string, agent::ToolError> out = co_await core::run_blocking(std::move(job));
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

core::Task<std::expected<agent::CheckedAnswer, agent::AnswerError>> check_answer_task(
    std::filesystem::path root, agent::JobRequest request, std::string reply) {
    auto job = [root = std::move(root), request = std::move(request), reply = std::move(reply)] {
        return agent::check_worker_answer(root, request, reply);
    };
    std::expected<agent::CheckedAnswer, agent::AnswerError> out = co_await core::run_blocking(std::move(job));
    co_return out;
}

}  // namespace tavlen::app
