/*
 * Sends a chat request and turns the streamed response into events for the caller and one final
 * ChatReply. stream_chat picks the line parser for the endpoint, and read_body cuts the body into
 * lines and hands them to it; the parser gathers results in a shared StreamState and sends events
 * through its callback. Once reading stops, the splitter is finished on success, cancellation and
 * failure alike, so text it still holds is delivered before the result. A cancelled read gives a
 * reply marked as cancelled, not an error.
 */
#include "providers/stream_chat.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/text_case.hpp"
#include "core/unicode_text.hpp"
#include "providers/chat_send.hpp"
#include "providers/ollama_stream.hpp"
#include "providers/sse_stream.hpp"
#include "providers/stream_lines.hpp"
#include "providers/think_start_map.hpp"

namespace tavlen::providers {

namespace {

using ParseLine = std::expected<LineOutcome, ProviderError> (*)(std::string_view, StreamState&);

// How reading the body ended when it did not fail.
enum class ReadEnd { Marker, BodyEnded, Cancelled };

void send_all(StreamState& state, const std::vector<StreamEvent>& events) {
    for (const StreamEvent& event : events) state.on_event(event);
}

// Reads the body to its end marker, its end, the token or a failure. Nothing is returned of a failure
// but the error: the caller releases the splitter.
core::Task<std::expected<ReadEnd, ProviderError>> read_body(const ProviderContext& context, ProviderResponse& response,
                                                            StreamState& state, ParseLine parse,
                                                            const core::CancelToken& cancel) {
    StreamLines lines{context.limits.max_line_bytes, context.limits.max_reply_bytes, {}, 0, 0};
    // Passed to each wait for a piece, not to the body as a whole. It stays in force through lines
    // without output, such as prompt progress, until the first line with output switches to
    // line_timeout.
    std::chrono::milliseconds limit = context.first_data_timeout;
    for (;;) {
        core::HttpEvent event = co_await response.next_piece(cancel, limit);
        switch (event.kind) {
            case core::HttpEvent::Kind::Cancelled: co_return ReadEnd::Cancelled;
            case core::HttpEvent::Kind::TimedOut: co_return std::unexpected(ProviderError::timeout());
            case core::HttpEvent::Kind::Failed:
                co_return std::unexpected(event.failure.kind == core::HttpFailure::Kind::TimedOut
                                              ? ProviderError::timeout()
                                              : ProviderError::connection_lost());
            case core::HttpEvent::Kind::Head:
            case core::HttpEvent::Kind::Piece: break;
            case core::HttpEvent::Kind::End: {
                // The body may end without a final line break, so the remaining text is parsed as
                // a last line and can still be the end marker.
                auto rest = finish_stream_lines(lines);
                if (!rest) co_return std::unexpected(std::move(rest.error()));
                if (!*rest) co_return ReadEnd::BodyEnded;
                auto outcome = parse(**rest, state);
                if (!outcome) co_return std::unexpected(std::move(outcome.error()));
                co_return *outcome == LineOutcome::Done ? ReadEnd::Marker : ReadEnd::BodyEnded;
            }
        }
        auto complete = take_stream_lines(lines, event.bytes);
        if (!complete) co_return std::unexpected(std::move(complete.error()));
        for (const std::string_view line : *complete) {
            auto outcome = parse(line, state);
            if (!outcome) co_return std::unexpected(std::move(outcome.error()));
            // Further lines from the same piece are dropped.
            if (*outcome == LineOutcome::Done) co_return ReadEnd::Marker;
            // Never back: one line with output is enough to know the server is generating.
            if (*outcome == LineOutcome::Output) limit = context.line_timeout;
        }
    }
}

// The assembled calls of an event stream as a reply carries them.
std::vector<ToolCall> finished_openai_calls(std::vector<ToolCall> calls) {
    // Nameless calls arise when an index skips positions: a lone fragment with index 2 also
    // creates empty calls 0 and 1, which are removed here.
    std::erase_if(calls, [](const ToolCall& c) { return c.name.empty(); });
    for (ToolCall& c : calls)
        if (core::trim_white_space(c.arguments).empty()) c.arguments = "{}";
    return calls;
}

}  // namespace

core::Task<std::expected<ChatReply, ProviderError>> stream_chat(const ProviderContext& context, const Endpoint& endpoint,
                                                                const ChatRequest& request, core::CancelToken cancel,
                                                                EventCallback on_event) {
    auto sent = co_await send_chat_request(context, endpoint, request, cancel);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // Has to come before the callback is moved into the state below.
    on_event(StreamEvent::accepted());

    const bool ollama = endpoint.kind == ProviderKind::Ollama;
    StreamState state(begin_think_split(*context.think_starts, endpoint, request), std::move(on_event));
    auto read = co_await read_body(context, sent->response, state, ollama ? &parse_ollama_line : &parse_sse_line,
                                   cancel);
    // An event stream may end without its marker if a finish reason came; an Ollama stream must
    // have reached its marker.
    if (read && *read == ReadEnd::BodyEnded && (ollama || !state.finish_reason))
        read = std::unexpected(ProviderError::connection_lost());
    if (!read) {
        // Releases held text before the error is returned, since the caller gets no reply to find
        // it in.
        send_all(state, state.splitter.finish_think_split(false));
        co_return std::unexpected(hide_api_key(std::move(read.error()), endpoint.api_key));
    }

    ChatReply reply;
    reply.finish_reason = std::move(state.finish_reason);
    reply.usage = state.usage;
    reply.timings = state.timings;
    reply.cancelled = *read == ReadEnd::Cancelled;
    reply.thinking_dropped = sent->thinking_dropped;
    // reply_completed reads the finish reason and the cancelled flag, so both must be set by now.
    send_all(state, state.splitter.finish_think_split(reply_completed(reply)));
    reply.tool_calls = ollama ? std::move(state.tool_calls) : finished_openai_calls(std::move(state.tool_calls));
    // Comes last because it reads the finished splitter and the filled reply; failed reads return
    // earlier and note nothing.
    note_think_start(*context.think_starts, endpoint, request.model, state.splitter, reply);
    co_return reply;
}

// A missing finish reason compares unequal to both strings, so such a reply counts as completed
// unless it was cancelled.
bool reply_completed(const ChatReply& reply) {
    return !reply.cancelled && reply.finish_reason != "length" && reply.finish_reason != "error";
}

// Searches for known phrases anywhere in the lowercased text, so "Prompt is too long: 9000 tokens"
// matches. Phrases added to the list must be lowercase or they can never match.
bool is_context_overflow(std::string_view error_text) {
    const std::string text = core::lowercase(error_text);
    for (std::string_view phrase : {"context_length_exceeded", "exceeds the available context size", "context window",
                                    "context length", "prompt is too long"})
        if (text.find(phrase) != std::string::npos) return true;
    return false;
}

}  // namespace tavlen::providers
