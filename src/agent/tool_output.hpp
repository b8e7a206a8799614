#pragma once

// What carrying out a tool call gives back. Plain data; safe on any thread.

#include <cstddef>
#include <string>

#include "agent/prepare_error.hpp"
#include "workspace/workspace_error.hpp"

namespace tavlen::agent {

// A call that ran: `result` is the one line stored with the tool action and shown to the user,
// `model_result` the full text the model reads back. Several tools give both the same text.
struct ToolOutput {
    std::string result;
    std::string model_result;

    bool operator==(const ToolOutput&) const = default;
};

// A call that could not run. Preparation and execution answer the model the same way, so they share
// one error: its kind and text become "Error ({}): {}".
using ToolError = PrepareError;

// A workspace operation that failed under a tool: failed, with the operation's message.
ToolError workspace_failure(const workspace::WorkspaceError& error);

// Tool texts the model reads are kept to 64 KiB.
inline constexpr std::size_t kToolTextLimit = 65536;

// Text longer than `limit` bytes is shortened to its longest prefix of at most `limit` bytes ending on
// a character boundary, followed by "\n… (truncated)"; shorter text (or exactly `limit`) stays whole.
std::string cut_tool_text(std::string text, std::size_t limit = kToolTextLimit);

}  // namespace tavlen::agent
