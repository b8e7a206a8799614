/*
 * Turns the lines of a streamed chat answer into events and collected state. parse_sse_line takes
 * the JSON out of a line, read_wire_chunk reads it into a WireChunk, and unpack_chunk reduces that
 * to its content or to the server's error. Text, reasoning and tool call fragments are then
 * delivered through StreamState, which also keeps the usage, timings, finish reason and tool calls
 * from one line to the next. The lines of one answer must therefore go to the same state, in the
 * order they arrived.
 */
#include "providers/sse_stream.hpp"

#include "core/unicode_text.hpp"
#include "providers/wire_reading.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tavlen::providers {

namespace {

namespace json = core::json;
using json::Field;
using json::Presence;
using json::ReadResult;
using json::Value;
using wire::read_into;
using wire::read_struct;

// Valid positions are 0 to 63. The limit also bounds how many empty calls merge_tool_fragment
// creates when an index skips ahead.
constexpr std::size_t kMaxToolCalls = 64;
constexpr std::size_t kMaxToolNameBytes = 256;
// Like the name limit, this counts the joined text of one call over all its fragments, not a
// single fragment.
constexpr std::size_t kMaxToolArgumentsBytes = 32 * 1024 * 1024;

ReadResult<WireFunctionDelta> read_function(const Value& v) {
    return read_struct<WireFunctionDelta>(v, "struct WireFunctionDelta", [](WireFunctionDelta& f) {
        return std::array{json::field("name", f.name),
                          Field{"arguments", Presence::Optional, [&f](const Value& a) -> ReadResult<void> {
                                    // Arguments are kept as JSON text. A string is taken as it is,
                                    // since it may be just a piece of that text; any other value,
                                    // such as a whole object, is written out compactly.
                                    f.arguments = a.kind == json::Kind::String ? a.string : json::compact_text(a);
                                    return {};
                                }}};
    });
}

ReadResult<WireToolDelta> read_tool_delta(const Value& v) {
    return read_struct<WireToolDelta>(v, "struct WireToolDelta", [](WireToolDelta& t) {
        return std::array{json::field("index", t.index), json::field("id", t.id),
                          read_into("function", t.function, Presence::Optional, read_function)};
    });
}

ReadResult<WireDelta> read_delta(const Value& v) {
    return read_struct<WireDelta>(v, "struct WireDelta", [](WireDelta& d) {
        // Reasoning can come under either of two names; both are read here, and unpack_chunk
        // settles on one.
        return std::array{json::field("content", d.content), json::field("reasoning_content", d.reasoning_content),
                          json::field("reasoning", d.reasoning),
                          read_into("tool_calls", d.tool_calls, Presence::Optional, [](const Value& list) {
                              return json::read_list<WireToolDelta>(list, read_tool_delta);
                          })};
    });
}

ReadResult<WireChoice> read_choice(const Value& v) {
    return read_struct<WireChoice>(v, "struct WireChoice", [](WireChoice& c) {
        // The message has the same shape as a delta. A choice without a delta gets an empty one,
        // which is how unpack_chunk knows to turn to the message.
        return std::array{read_into("delta", c.delta, Presence::Defaulted, read_delta),
                          read_into("message", c.message, Presence::Optional, read_delta),
                          json::field("finish_reason", c.finish_reason)};
    });
}

ReadResult<WireUsage> read_usage(const Value& v) {
    return read_struct<WireUsage>(v, "struct WireUsage", [](WireUsage& u) {
        return std::array{json::field("prompt_tokens", u.prompt_tokens),
                          json::field("completion_tokens", u.completion_tokens)};
    });
}

ReadResult<WireTimings> read_timings(const Value& v) {
    return read_struct<WireTimings>(v, "struct WireTimings", [](WireTimings& t) {
        return std::array{json::field("prompt_per_second", t.prompt_per_second),
                          json::field("predicted_per_second", t.predicted_per_second)};
    });
}

ReadResult<WireProgress> read_progress(const Value& v) {
    return read_struct<WireProgress>(v, "struct WireProgress", [](WireProgress& p) {
        return std::array{json::field("total", p.total), json::field("processed", p.processed),
                          json::field("cache", p.cache, Presence::Defaulted)};
    });
}

// Where a fragment belongs among the calls so far (may be one past the end, or further when the
// server's index skips positions).
std::uint64_t fragment_position(const ToolFragment& f, StreamState& state) {
    const auto& calls = state.tool_calls;
    const std::size_t len = calls.size();
    // An empty name or id counts as absent, so a later fragment that carries "" in these fields
    // does not start a new call.
    const bool has_name = f.name && !f.name->empty();
    const bool has_id = f.id && !f.id->empty();
    if (!f.index) {
        // Without an index the order decides: a fragment with no name continues the last call, or
        // opens the first one when there is none.
        if (!has_name) return len == 0 ? 0 : len - 1;
        if (len == 0) return 0;
        // A last call that still has no name takes this one instead of being left behind.
        if (calls.back().name.empty()) return len - 1;
        // A repeated id marks the same call. With one call of id "a" and name "f", a fragment
        // named "g" with no id falls through and gets position 1.
        if (has_id && *f.id == calls.back().id) return len - 1;
        return len;
    }
    const std::uint64_t i = *f.index;
    const auto known = state.tool_index.find(i);
    // An index seen before leads to where its call was last placed, which need not be the position
    // of the same number.
    std::uint64_t p = known != state.tool_index.end() ? known->second : i;
    if (has_id && p < len) {
        // Here the id outranks the index: a foreign id goes to the call that owns it, or to a new
        // call at the end if the fragment brings a name; otherwise the position stands. A call
        // without a name is still open, and its id may be the one made up for the position.
        if (calls[p].id != *f.id && !calls[p].name.empty()) {
            const auto same_id = std::find_if(calls.begin(), calls.end(), [&](const ToolCall& c) { return c.id == *f.id; });
            if (same_id != calls.end())
                p = static_cast<std::uint64_t>(same_id - calls.begin());
            else if (has_name)
                p = len;
        }
    } else if (p < len && has_name && !calls[p].name.empty() && !calls[p].arguments.empty()) {
        // A second complete call sent under an index already used starts a new call.
        p = len;
    }
    // Moves are remembered. If index 0 holds a complete call and a second named fragment comes
    // under index 0 without an id, p becomes 1 and the map sends 0 to 1, so the argument fragments
    // that follow under index 0 reach the new call.
    state.tool_index[i] = static_cast<std::size_t>(p);
    return p;
}

}  // namespace

// For callers with no tree of their own; parse_sse_line passes the one kept in its state, line
// after line.
core::json::ReadResult<WireChunk> read_wire_chunk(std::string_view text) {
    Value tree;
    return read_wire_chunk(text, tree);
}

core::json::ReadResult<WireChunk> read_wire_chunk(std::string_view text, core::json::Value& tree) {
    // Broken JSON and JSON of the wrong shape come back as the same error type, so callers need
    // only one check.
    if (auto parsed = json::parse_into(text, tree); !parsed) return std::unexpected(std::move(parsed.error()));
    return read_struct<WireChunk>(tree, "struct WireChunk", [](WireChunk& c) {
        // The choices may be left out, so a chunk that brings only an error, usage or progress
        // still reads and simply has none.
        return std::array{read_into("choices", c.choices, Presence::Defaulted,
                                    [](const Value& list) { return json::read_list<WireChoice>(list, read_choice); }),
                          read_into("prompt_progress", c.prompt_progress, Presence::Optional, read_progress),
                          read_into("usage", c.usage, Presence::Optional, read_usage),
                          read_into("timings", c.timings, Presence::Optional, read_timings),
                          wire::any_value("error", c.error), json::field("object", c.object),
                          wire::any_value("message", c.message)};
    });
}

std::expected<ChunkContent, ProviderError> unpack_chunk(WireChunk chunk) {
    // Errors are looked for first, so no text from the same chunk is delivered once one is found.
    if (chunk.error) {
        const Value& error = *chunk.error;
        if (error.kind == json::Kind::Object) {
            if (const Value* message = error.find("message"); message && message->kind == json::Kind::String)
                return std::unexpected(ProviderError::server_error(message->string));
        }
        if (error.kind == json::Kind::String) return std::unexpected(ProviderError::server_error(error.string));
        // Also reached by an object whose message is missing or not a string; the whole value then
        // serves as the text, so no detail is lost.
        return std::unexpected(ProviderError::server_error(json::compact_text(error)));
    }
    if (chunk.object == "error") {
        // The top-level form, {"object":"error","message":"m"}, gives "m".
        const bool has_text = chunk.message && chunk.message->kind == json::Kind::String;
        return std::unexpected(ProviderError::server_error(has_text ? chunk.message->string : "no details"));
    }

    ChunkContent content;
    if (chunk.timings)
        content.timings = SpeedReadings{
            chunk.timings->prompt_per_second ? speed_reading(*chunk.timings->prompt_per_second) : std::nullopt,
            chunk.timings->predicted_per_second ? speed_reading(*chunk.timings->predicted_per_second) : std::nullopt};
    if (chunk.usage) content.usage = UsageCounts{chunk.usage->prompt_tokens, chunk.usage->completion_tokens};
    if (const auto& p = chunk.prompt_progress)
        content.events.push_back(StreamEvent::prompt_progress({p->processed, p->total, p->cache}));

    for (WireChoice& choice : chunk.choices) {
        // The message is used only when the delta has no fields, so a server that sends both does
        // not have its text delivered twice. This is a reference into the chunk, whose strings are
        // moved out below.
        WireDelta& record = !choice.delta.has_fields() && choice.message ? *choice.message : choice.delta;
        // Only one of the two fields is used, so reasoning sent under both names appears once.
        auto& reasoning = record.reasoning_content ? record.reasoning_content : record.reasoning;
        if (reasoning && !reasoning->empty()) content.events.push_back(StreamEvent::reasoning(std::move(*reasoning)));
        if (record.content && !record.content->empty())
            content.events.push_back(StreamEvent::content(std::move(*record.content)));
        if (record.tool_calls) {
            for (WireToolDelta& t : *record.tool_calls) {
                // Passed on even without a function part, because an index or id alone is enough
                // to open a call.
                ToolFragment f{t.index, std::move(t.id), {}, {}};
                if (t.function) {
                    f.name = std::move(t.function->name);
                    f.arguments = std::move(t.function->arguments);
                }
                content.fragments.push_back(std::move(f));
            }
        }
        // When several choices give a reason, the last one stays.
        if (choice.finish_reason) content.finish_reason = std::move(choice.finish_reason);
    }
    return content;
}

std::expected<void, ProviderError> merge_tool_fragment(ToolFragment fragment, StreamState& state) {
    // The position can lie past the end. A first fragment with index 2 makes the loop below create
    // calls 0, 1 and 2, each with the id made up for its position.
    const std::uint64_t p = fragment_position(fragment, state);
    // Must come before that loop, or an index of a million would create a million calls.
    if (p >= kMaxToolCalls)
        return std::unexpected(ProviderError::unexpected_response(fmt::format("tool call index {} is out of range", p)));
    while (state.tool_calls.size() <= p) state.tool_calls.push_back({default_call_id(state.tool_calls.size()), {}, {}});

    // Taken only after the loop, since push_back may move the calls and leave an earlier reference
    // dangling.
    ToolCall& call = state.tool_calls[p];
    // The first real id wins over the one made up for the position.
    if (fragment.id && !fragment.id->empty() && call.id == default_call_id(p)) call.id = std::move(*fragment.id);
    // Some servers repeat the whole name in every fragment; it is not doubled.
    if (fragment.name && *fragment.name != call.name) call.name += *fragment.name;
    // Pieces such as {"a" and :1} are not JSON by themselves, so they are joined here without
    // being parsed.
    if (fragment.arguments) call.arguments += *fragment.arguments;
    // Measured after appending, so many small fragments cannot add up past the limit unnoticed.
    if (call.name.size() > kMaxToolNameBytes || call.arguments.size() > kMaxToolArgumentsBytes)
        return std::unexpected(ProviderError::unexpected_response("a tool call is too long"));
    // Sent for each merged fragment, not once per call.
    state.on_event(StreamEvent::tool_call());
    return {};
}

// Done means the end marker was read, Output that the chunk brought something of the answer, and
// Nothing that the line was skipped or held only progress or timings. Server errors and unreadable
// data come back as the error.
std::expected<LineOutcome, ProviderError> parse_sse_line(std::string_view line, StreamState& state) {
    std::optional<WireChunk> chunk;
    if (line.starts_with("data:")) {
        // The space after the colon is optional, because the payload is trimmed.
        const std::string_view payload = core::trim_white_space(line.substr(5));
        if (payload.empty()) return LineOutcome::Nothing;
        if (payload == "[DONE]") {
            // Fills in a reason only when no chunk has named one; a "length" read earlier stays.
            if (!state.finish_reason) state.finish_reason = "stop";
            return LineOutcome::Done;
        }
        auto read = read_wire_chunk(payload, state.tree);
        // A line marked as data has to be a chunk, so unreadable text fails here, while below the
        // same text is passed over.
        if (!read) return std::unexpected(bad_stream_chunk(read.error()));
        chunk = std::move(*read);
    } else {
        // Comments, the other event-stream fields and any other text; a bare JSON object is read as a
        // chunk, but only as far as it is one.
        const std::string_view rest = core::trim_leading_white_space(line);
        if (!rest.starts_with('{')) return LineOutcome::Nothing;
        auto read = read_wire_chunk(rest, state.tree);
        // A bare line that does not read as a chunk is ignored. One that does is treated like
        // data, so {"error":"x"} still ends the stream with that error.
        if (!read) return LineOutcome::Nothing;
        chunk = std::move(*read);
    }

    auto unpacked = unpack_chunk(std::move(*chunk));
    if (!unpacked) return std::unexpected(std::move(unpacked.error()));
    ChunkContent& content = *unpacked;

    // Decided before the think splitter sees any text, which may hold it back.
    const bool output = content.finish_reason || !content.fragments.empty() || content.usage ||
                        std::any_of(content.events.begin(), content.events.end(), [](const StreamEvent& e) {
                            return e.kind != StreamEvent::Kind::PromptProgress;
                        });

    // Each value is replaced only when this chunk brings a new one, so usage sent in one chunk
    // survives later chunks without it.
    if (content.usage) state.usage = content.usage;
    if (content.timings) state.timings = content.timings;
    if (content.finish_reason) state.finish_reason = std::move(content.finish_reason);

    for (const StreamEvent& event : content.events) {
        switch (event.kind) {
            // Content and reasoning go through the delivery helpers, which share the state;
            // progress events go straight to the callback.
            case StreamEvent::Kind::Content: deliver_content(state, event.text); break;
            case StreamEvent::Kind::Reasoning: deliver_reasoning(state, event.text); break;
            default: state.on_event(event); break;
        }
    }
    if (!content.fragments.empty()) {
        // Comes before the first merge, so the tool_call events follow it. If a fragment then
        // fails, the ones before it stay merged and their events have already gone out.
        deliver_tool_calls_begin(state);
        for (ToolFragment& fragment : content.fragments)
            if (auto merged = merge_tool_fragment(std::move(fragment), state); !merged)
                return std::unexpected(std::move(merged.error()));
    }
    // A chunk with progress alone gives Nothing although its event was delivered, so the outcome
    // tells whether the answer itself has moved on.
    return output ? LineOutcome::Output : LineOutcome::Nothing;
}

}  // namespace tavlen::providers
