/*
 * Checks and formats values for the line parsers, and carries text through the reply's think
 * splitter to its callback. The deliver functions call on_event in the order the splitter returns
 * events, before they return themselves.
 */
#include "providers/stream_state.hpp"

#include <cmath>

#include <fmt/format.h>

namespace tavlen::providers {

std::optional<float> speed_reading(double per_second) {
    // Checked after narrowing: a double such as 1e300 is finite but has no finite float.
    const float narrowed = static_cast<float>(per_second);
    // Written as a negation so that NaN, which compares false, is refused too. A tiny double such
    // as 1e-60 narrows to zero and is refused as well.
    if (!(narrowed > 0) || !std::isfinite(narrowed)) return std::nullopt;
    return narrowed;
}

std::string default_call_id(std::size_t position) { return fmt::format("call_{}", position); }

ProviderError bad_stream_chunk(const core::json::ReadError& error) {
    return ProviderError::unexpected_response("bad stream chunk: " + error.text());
}

void deliver_content(StreamState& state, std::string_view text) {
    for (const StreamEvent& event : state.splitter.split_think(text)) state.on_event(event);
}

void deliver_reasoning(StreamState& state, std::string_view text) {
    if (auto event = state.splitter.take_reasoning_field(text)) state.on_event(*event);
}

void deliver_tool_calls_begin(StreamState& state) {
    for (const StreamEvent& event : state.splitter.note_tool_calls()) state.on_event(event);
}

}  // namespace tavlen::providers
