// libFuzzer target for the line parsers of chat streams: the event-stream parser, or the Ollama parser
// when built with TAVLEN_FUZZ_OLLAMA. Built with clang's -fsanitize=fuzzer it fuzzes; built with the
// standalone driver (testing/fuzz_main.cpp) it replays the files named on its command line.
//
// The input is a reply body: its first byte picks the think start the splitter knows, the rest is cut
// into lines and fed as a reader would, until a line ends the stream or fails.

#include "core/utf8.hpp"
#include "providers/ollama_stream.hpp"
#include "providers/sse_stream.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tavlen::providers;

namespace {

void check(bool invariant) {
    if (!invariant) std::abort();
}

void check_event(const StreamEvent& event) {
    // Invariant: text events are never empty.
    if (event.kind == StreamEvent::Kind::Content || event.kind == StreamEvent::Kind::Reasoning)
        check(!event.text.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Lines reach the parsers as valid UTF-8.
    if (!tavlen::core::is_valid_utf8(body)) return 0;
    const auto known = static_cast<ThinkStart>(data[0] % 3);
    StreamState state(ThinkSplitter(known, (data[0] & 4) != 0, [] { return std::chrono::steady_clock::time_point{}; }),
                      check_event);
    while (!body.empty()) {
        const std::size_t end = body.find('\n');
        std::string_view line = body.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
#ifdef TAVLEN_FUZZ_OLLAMA
        const auto outcome = parse_ollama_line(line, state);
#else
        const auto outcome = parse_sse_line(line, state);
        // Invariant: a reply holds at most 64 calls, with names of at most 256 bytes.
        check(state.tool_calls.size() <= 64);
        for (const ToolCall& call : state.tool_calls) check(call.name.size() <= 256);
#endif
        if (!outcome || *outcome == LineOutcome::Done) break;
    }
    for (const StreamEvent& event : state.splitter.finish_think_split(true)) check_event(event);
    return 0;
}
