#pragma once

// The pieces of a worker's model turns (TeamJobs::run_worker_turns, job_run.hpp): the tools it is
// offered, the stream callback of one request, its tool calls and the reasoning it shows.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_context.hpp"
#include "agent/tool_output.hpp"
#include "core/cancel_token.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "providers/chat_stream.hpp"
#include "providers/stream_state.hpp"

namespace tavlen::app {

class App;
struct AppState;

// How many tool rounds a worker gets before the one last request without tools.
inline constexpr std::uint32_t kWorkerToolRounds = 6;
// The longest answer a worker may stream, in bytes.
inline constexpr std::size_t kWorkerAnswerMaxBytes = 65536;

// The tool definitions a worker is offered: workspace_list, workspace_read, workspace_search, and for a
// direct job edit_file and write_file after them.
std::vector<Json> worker_tools(bool direct);

// What one request's stream callback shares with the turn that sent it.
struct WorkerStream {
    std::shared_ptr<std::atomic<bool>> server_replied;  // the run's, set the first time anything arrives
    core::CancelToken request;  // the request's own token; cancelled when the answer grows too long
    std::string text;           // the reply text of this request
    bool reasoning_seen = false;
};

// The callback handed to stream_chat for one request; `stream` must outlive the request.
providers::EventCallback worker_stream_callback(WorkerStream& stream);

// One tool call of a worker on the blocking pool: prepared with access ask and approval auto, then run.
// Gives the tool's result text or the tool error.
core::Task<std::expected<std::string, agent::ToolError>> run_worker_tool_call(
    std::shared_ptr<const agent::ToolContext> context, std::string name, std::string arguments);

// Adds the model's model_reasoning_seen row; sends providers_changed (through `app` when given) when the
// row is new. Errors are dropped. Takes the database lock; the caller holds none.
void record_reasoning_seen(App* app, AppState& state, std::string_view provider_id,
                           std::string_view model_id);

}  // namespace tavlen::app
