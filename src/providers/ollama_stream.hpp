#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"
#include "providers/chat_stream.hpp"
#include "providers/provider_error.hpp"
#include "providers/stream_state.hpp"

// The newline-delimited JSON stream of an Ollama chat reply, read one line at a time. Unlike the event
// stream of OpenAI-compatible servers, every non-blank line must be a valid chunk, tool calls arrive
// whole, and the counts and durations come with the last line.
namespace tavlen::providers {

namespace ollama {

struct WireMessage {
    std::string content;  // absent: empty
    std::optional<std::string> thinking;
    // The well-formed tool calls, in order, without ids (the server's own ids are not used); a
    // malformed one is left out.
    std::vector<ToolCall> tool_calls;
};

struct WireChunk {
    std::optional<WireMessage> message;
    bool done = false;
    std::optional<std::string> done_reason;
    std::optional<std::uint32_t> prompt_eval_count;
    std::optional<std::uint32_t> eval_count;
    std::optional<std::uint64_t> prompt_eval_duration;  // nanoseconds
    std::optional<std::uint64_t> eval_duration;         // nanoseconds
    std::optional<std::string> error;
};

// Reads one line's chunk: one JSON object and nothing after it.
core::json::ReadResult<WireChunk> read_wire_chunk(std::string_view text);
// The same, reading the JSON into `tree` (see core::json::parse_into).
core::json::ReadResult<WireChunk> read_wire_chunk(std::string_view text, core::json::Value& tree);

}  // namespace ollama

// One line of the stream, without its line break and trailing carriage return. Events go to the
// state's callback before this returns; tool calls go straight into the state's list with the ids
// "call_0", "call_1", … counted over the reply. Done means the last line came and reading stops.
std::expected<LineOutcome, ProviderError> parse_ollama_line(std::string_view line, StreamState& state);

}  // namespace tavlen::providers
