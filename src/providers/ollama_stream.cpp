/*
 * Turns one line of an Ollama chat reply into stream events and changes to the caller's
 * StreamState. parse_ollama_line trims the line, parses it into the state's JSON tree, reads the
 * tree into a WireChunk and hands on reasoning, content and tool calls in that order. A line that
 * cannot be read, or that carries an error, returns before any event goes out. The closing line
 * replaces the finish reason, usage and timings.
 */
#include "providers/ollama_stream.hpp"

#include "core/unicode_text.hpp"
#include "providers/wire_reading.hpp"

#include <array>
#include <utility>

namespace tavlen::providers {

namespace {

namespace json = core::json;
using json::Presence;
using json::ReadResult;
using json::Value;
using wire::read_into;
using wire::read_struct;

// Tool calls are read from their JSON values, not as records: an element without a function object
// holding a string name is skipped, not an error.
ReadResult<std::vector<ToolCall>> read_tool_calls(const Value& v) {
    // A null list is an error here and fails the whole chunk; only a missing one counts as empty.
    if (v.kind != json::Kind::Array) return std::unexpected(json::invalid_type(v, "a sequence"));
    std::vector<ToolCall> calls;
    for (const Value& item : v.items) {
        if (item.kind != json::Kind::Object) continue;
        const Value* function = item.find("function");
        if (!function || function->kind != json::Kind::Object || function->members.empty()) continue;
        const Value* name = function->find("name");
        if (!name || name->kind != json::Kind::String) continue;
        const Value* arguments = function->find("arguments");
        // String arguments are taken as they stand, even when empty or not valid JSON. Missing or
        // null ones become "{}", and other values are written compactly: {"b": 1} becomes {"b":1}.
        std::string text = !arguments || arguments->is_null()              ? "{}"
                           : arguments->kind == json::Kind::String ? arguments->string
                                                                   : json::compact_text(*arguments);
        // The id stays empty because its number depends on the calls of earlier lines, which only
        // parse_ollama_line can see.
        calls.push_back({{}, name->string, std::move(text)});
    }
    return calls;
}

ReadResult<ollama::WireMessage> read_message(const Value& v) {
    return read_struct<ollama::WireMessage>(v, "struct WireMessage", [](ollama::WireMessage& m) {
        return std::array{json::field("content", m.content, Presence::Defaulted), json::field("thinking", m.thinking),
                          read_into("tool_calls", m.tool_calls, Presence::Defaulted, read_tool_calls)};
    });
}

// Tokens per second from a count and the nanoseconds it took.
std::optional<float> speed_of(std::optional<std::uint32_t> count, std::optional<std::uint64_t> nanoseconds) {
    if (!count || !nanoseconds || *nanoseconds == 0) return std::nullopt;
    // For example, 20 tokens in 500000000 ns give 20 * 1e9 / 5e8 = 40. Doubles keep the product
    // from overflowing the count's 32 bits.
    return speed_reading(static_cast<double>(*count) * 1e9 / static_cast<double>(*nanoseconds));
}

}  // namespace

core::json::ReadResult<ollama::WireChunk> ollama::read_wire_chunk(std::string_view text) {
    Value tree;
    // The tree may end with this call, as the chunk holds strings of its own.
    return read_wire_chunk(text, tree);
}

core::json::ReadResult<ollama::WireChunk> ollama::read_wire_chunk(std::string_view text, core::json::Value& tree) {
    if (auto parsed = json::parse_into(text, tree); !parsed) return std::unexpected(std::move(parsed.error()));
    return read_struct<WireChunk>(tree, "struct WireChunk", [](WireChunk& c) {
        return std::array{read_into("message", c.message, Presence::Optional, read_message),
                          json::field("done", c.done, Presence::Defaulted), json::field("done_reason", c.done_reason),
                          json::field("prompt_eval_count", c.prompt_eval_count), json::field("eval_count", c.eval_count),
                          json::field("prompt_eval_duration", c.prompt_eval_duration),
                          json::field("eval_duration", c.eval_duration), json::field("error", c.error)};
    });
}

std::expected<LineOutcome, ProviderError> parse_ollama_line(std::string_view line, StreamState& state) {
    const std::string_view text = core::trim_white_space(line);
    if (text.empty()) return LineOutcome::Nothing;
    auto read = ollama::read_wire_chunk(text, state.tree);
    if (!read) return std::unexpected(bad_stream_chunk(read.error()));
    ollama::WireChunk& chunk = *read;
    // An empty error text is still an error.
    if (chunk.error) return std::unexpected(ProviderError::server_error(std::move(*chunk.error)));

    LineOutcome outcome = LineOutcome::Nothing;
    if (chunk.message) {
        const ollama::WireMessage& message = *chunk.message;
        const bool has_thinking = message.thinking && !message.thinking->empty();
        if (has_thinking || !message.content.empty() || !message.tool_calls.empty()) outcome = LineOutcome::Output;
        if (has_thinking) deliver_reasoning(state, *message.thinking);
        if (!message.content.empty()) deliver_content(state, message.content);
        if (!message.tool_calls.empty()) {
            // Must come before the loop: text still held back goes out here, ahead of the first
            // tool call event.
            deliver_tool_calls_begin(state);
            for (ToolCall call : message.tool_calls) {
                state.on_event(StreamEvent::tool_call());
                // The list's size before the push is the next number, so the first call gets
                // "call_0" and numbering runs on across lines.
                call.id = default_call_id(state.tool_calls.size());
                state.tool_calls.push_back(std::move(call));
            }
        }
    }
    if (!chunk.done) return outcome;

    // From here the closing line overwrites what was there: without a done_reason the old finish
    // reason is cleared too.
    state.finish_reason = std::move(chunk.done_reason);
    state.usage.reset();
    state.timings.reset();
    // One count is enough. With eval_count 7 and a duration of 0, usage holds the 7 and timings is
    // set with both speeds empty.
    if (chunk.prompt_eval_count || chunk.eval_count) {
        state.usage = UsageCounts{chunk.prompt_eval_count, chunk.eval_count};
        state.timings = SpeedReadings{speed_of(chunk.prompt_eval_count, chunk.prompt_eval_duration),
                                      speed_of(chunk.eval_count, chunk.eval_duration)};
    }
    return LineOutcome::Done;
}

}  // namespace tavlen::providers
