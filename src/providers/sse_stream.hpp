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

// The server-sent event stream of an OpenAI-compatible chat completion, read one line at a time.
//
// The wire records are read strictly where it matters and leniently elsewhere: a known field given
// twice, an integer field holding a fraction or a value beyond its width, and a null where the record
// has no absent form make a chunk invalid; other nulls count as absent and unknown fields are skipped
// at every level.
namespace tavlen::providers {

struct WireFunctionDelta {
    std::optional<std::string> name;
    // A piece of the arguments text; a JSON value other than a string is kept as its compact text.
    std::optional<std::string> arguments;
};

struct WireToolDelta {
    std::optional<std::uint64_t> index;
    std::optional<std::string> id;
    std::optional<WireFunctionDelta> function;
};

struct WireDelta {
    std::optional<std::string> content;
    std::optional<std::string> reasoning_content;
    std::optional<std::string> reasoning;
    std::optional<std::vector<WireToolDelta>> tool_calls;

    bool has_fields() const { return content || reasoning_content || reasoning || tool_calls; }
};

struct WireChoice {
    WireDelta delta;  // absent: a delta without fields
    std::optional<WireDelta> message;
    std::optional<std::string> finish_reason;
};

struct WireUsage {
    std::optional<std::uint32_t> prompt_tokens;
    std::optional<std::uint32_t> completion_tokens;
};

struct WireTimings {
    std::optional<double> prompt_per_second;
    std::optional<double> predicted_per_second;
};

struct WireProgress {
    std::uint32_t total = 0;
    std::uint32_t processed = 0;
    std::uint32_t cache = 0;
};

struct WireChunk {
    std::vector<WireChoice> choices;
    std::optional<WireProgress> prompt_progress;
    std::optional<WireUsage> usage;
    std::optional<WireTimings> timings;
    std::optional<core::json::Value> error;
    std::optional<std::string> object;
    std::optional<core::json::Value> message;
};

// One tool-call fragment as the merge sees it.
struct ToolFragment {
    std::optional<std::uint64_t> index;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> arguments;
};

// What one chunk amounts to; `events` in the order they are to be delivered.
struct ChunkContent {
    std::vector<ToolFragment> fragments;
    std::vector<StreamEvent> events;
    std::optional<std::string> finish_reason;
    std::optional<UsageCounts> usage;
    std::optional<SpeedReadings> timings;
};

// Reads one chunk (a JSON object) under the rules above.
core::json::ReadResult<WireChunk> read_wire_chunk(std::string_view text);
// The same, reading the JSON into `tree` (see core::json::parse_into).
core::json::ReadResult<WireChunk> read_wire_chunk(std::string_view text, core::json::Value& tree);

// What a chunk carries, or the error the server reported in it. Touches no state.
std::expected<ChunkContent, ProviderError> unpack_chunk(WireChunk chunk);

// Merges one fragment into the reply's tool calls and sends one tool_call event. A reply holds at most
// 64 calls, each name at most 256 bytes and each arguments text at most 32 MiB.
std::expected<void, ProviderError> merge_tool_fragment(ToolFragment fragment, StreamState& state);

// One line of the stream, without its line break and trailing carriage return. Events go to the
// state's callback before this returns; Done means "[DONE]" came and reading stops.
std::expected<LineOutcome, ProviderError> parse_sse_line(std::string_view line, StreamState& state);

}  // namespace tavlen::providers
