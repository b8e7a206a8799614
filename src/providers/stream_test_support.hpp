#pragma once

// Test support for the line parsers: a reply's stream state that records every event, and the recorded
// server replies in testing/fixtures.

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "providers/stream_state.hpp"

namespace tavlen::providers::testing {

using Outcome = std::expected<LineOutcome, ProviderError>;

inline const std::string kBadChunk = "unexpected response from the server: bad stream chunk: ";

// The error text the user would see, for comparing.
inline std::string described(const Outcome& outcome) {
    return outcome ? "no error" : describe_provider_error(outcome.error());
}

inline StreamEvent C(std::string text) { return StreamEvent::content(std::move(text)); }
inline StreamEvent R(std::string text) { return StreamEvent::reasoning(std::move(text)); }
inline StreamEvent Call() { return StreamEvent::tool_call(); }

// A reply's state whose callback keeps the events. Plain by default, so text leaves the think splitter
// as it comes.
struct RecordedReply {
    std::vector<StreamEvent> events;
    StreamState state;

    explicit RecordedReply(ThinkStart known = ThinkStart::Plain)
        : state(ThinkSplitter(known, false), [this](const StreamEvent& e) { events.push_back(e); }) {}
    RecordedReply(const RecordedReply&) = delete;
    RecordedReply& operator=(const RecordedReply&) = delete;
};

inline std::string read_fixture(std::string_view name) {
    std::ifstream file(std::string(TAVLEN_FIXTURES) + "/" + std::string(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The body's lines as a reader hands them over: without the line feed and a carriage return before it.
inline std::vector<std::string> lines_of(std::string_view body) {
    std::vector<std::string> lines;
    while (!body.empty()) {
        const std::size_t end = body.find('\n');
        std::string_view line = body.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        body.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace tavlen::providers::testing
