#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json_reader.hpp"
#include "providers/chat_stream.hpp"
#include "providers/provider_error.hpp"
#include "providers/think_splitter.hpp"

namespace tavlen::providers {

// Receives one event at a time, synchronously, on the task that reads the reply.
using EventCallback = std::function<void(const StreamEvent&)>;

// What the lines of one reply build up, handed to the line parser of the server's protocol line by
// line. The parsers keep nothing of their own between lines but the room of `tree`; on an error, what
// earlier lines (and earlier tool calls of the same line) put here stays.
struct StreamState {
    StreamState(ThinkSplitter splitter_, EventCallback on_event_)
        : splitter(std::move(splitter_)), on_event(std::move(on_event_)) {}

    std::optional<std::string> finish_reason;
    std::optional<UsageCounts> usage;
    std::optional<SpeedReadings> timings;
    // The reply's tool calls; from an event stream, the calls as assembled from fragments so far.
    std::vector<ToolCall> tool_calls;
    ThinkSplitter splitter;
    EventCallback on_event;
    // Event streams: the server's tool-call index to the position in `tool_calls`.
    std::unordered_map<std::uint64_t, std::size_t> tool_index;
    // Each line's JSON is read into this one tree, so the lines of a reply, which share their shape,
    // reuse its strings and containers instead of allocating their own.
    core::json::Value tree;
};

// Shared by the line parsers.

// A speed as stored: only when it is above zero and finite once narrowed to 32 bits.
std::optional<float> speed_reading(double per_second);

// The id of a tool call the server gave none: "call_{}" with its position in the reply.
std::string default_call_id(std::size_t position);

// unexpected_response "bad stream chunk: {}" with the reader's description of the fault.
ProviderError bad_stream_chunk(const core::json::ReadError& error);

// Passes answer text through the think splitter, and on to the callback.
void deliver_content(StreamState& state, std::string_view text);
// Passes reasoning from a field of its own through the think splitter, and on to the callback.
void deliver_reasoning(StreamState& state, std::string_view text);
// Tells the think splitter that tool calls have begun; what it releases goes to the callback.
void deliver_tool_calls_begin(StreamState& state);

}  // namespace tavlen::providers
