// Throughput of the chat-stream road from received bytes to events: a 10 MB OpenAI-compatible event
// stream (reasoning deltas, content deltas, tool-call fragments) and a 10 MB Ollama stream, each cut into
// lines by StreamLines and parsed with a no-op callback, in pieces of 1 byte, 1.4 KB and 64 KB. The
// reference reader (the same lines read by nlohmann::json) runs in the same pairs, turn about, so the
// time ratio holds while the machine's load moves. The ratio is the figure to compare between runs and
// machines and comes first; the absolute MB/s follow it, medians of the runs, and move with the
// machine and its load (70% between two back-to-back runs of a busy machine). Aim: 1-byte pieces
// within 10x of 64 KB pieces; 100 MB/s or more in 64 KB pieces on a developer's machine. `--profile`
// runs only the 64 KB road, for a profiler.
//
//   cmake --preset bench && cmake --build --preset bench --target stream_parse_bench
//   build/bench/bench/stream_parse_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_timing.hpp"
#include "providers/ollama_stream.hpp"
#include "providers/sse_stream.hpp"
#include "providers/stream_lines.hpp"

using namespace tavlen;
using namespace tavlen::providers;

namespace {

constexpr std::size_t kStreamBytes = 10 * 1000 * 1000;

using tavlen::bench::median_ms;
using tavlen::bench::paired_ratio;
using tavlen::bench::PairedRatio;

// A word of the reply, with a JSON escape now and then, as real text has.
std::string word(std::size_t i) {
    static const char* const words[] = {" the", " file", " reads", " \\\"config\\\"", " and", " then", "\\n", " é", " 42"};
    return words[i % std::size(words)];
}

// The shape of a recorded llama.cpp / OpenAI stream: reasoning, then content, with tool calls whose
// arguments come in many fragments (at most 64 calls in one reply).
struct Streams {
    std::string sse;
    std::string ollama;
};

Streams make_streams() {
    Streams s;
    const std::string head = R"({"id":"chatcmpl-qC6laQHbZ2CmxNvJ4NoB1L93LcVF7nfe","object":"chat.completion.chunk","created":1781492230,"model":"gemma-4-31B-it-UD-Q6_K_XL.gguf","system_fingerprint":"b9554-d403f00ec","choices":[{"index":0,"finish_reason":null,"delta":)";
    auto sse_chunk = [&](const std::string& delta) {
        const std::string json = head + delta + "}]}";
        s.sse += "data: " + json + "\n\n";
    };
    std::size_t i = 0, calls = 0;
    while (s.sse.size() < kStreamBytes) {
        const std::size_t phase = i % 1000;
        if (phase < 300)
            sse_chunk(R"({"reasoning_content":")" + word(i) + "\"}");
        else if (phase < 900 || calls >= 60)
            sse_chunk(R"({"content":")" + word(i) + "\"}");
        else if (phase == 900)
            sse_chunk(fmt::format(R"({{"tool_calls":[{{"index":{},"id":"call_{}","type":"function","function":{{"name":"read_file","arguments":""}}}}]}})",
                                  calls, calls));
        else
            sse_chunk(fmt::format(R"({{"tool_calls":[{{"index":{},"function":{{"arguments":"{}"}}}}]}})", calls,
                                  i % 2 ? "{\\\"path\\\": \\\"src/" : "main.cpp\\\"}"));
        if (phase == 999 && calls < 60) ++calls;
        ++i;
    }
    sse_chunk(R"({},"usage":{"prompt_tokens":100,"completion_tokens":2000})");
    s.sse += "data: [DONE]\n\n";

    i = 0;
    auto ollama_line = [&](const std::string& json) {
        s.ollama += json + "\n";
    };
    const std::string ollama_head = R"({"model":"qwen3:32b","created_at":"2026-01-10T16:33:10.345334612Z","message":{"role":"assistant",)";
    while (s.ollama.size() < kStreamBytes) {
        const std::size_t phase = i % 1000;
        if (phase < 300)
            ollama_line(ollama_head + R"("content":"","thinking":")" + word(i) + "\"},\"done\":false}");
        else if (phase == 999)
            ollama_line(ollama_head + R"("content":"","tool_calls":[{"function":{"name":"read_file","arguments":{"path":"src/main.cpp"}}}]},"done":false})");
        else
            ollama_line(ollama_head + R"("content":")" + word(i) + "\"},\"done\":false}");
        ++i;
    }
    ollama_line(ollama_head + R"("content":""},"done":true,"done_reason":"stop","prompt_eval_count":15,"prompt_eval_duration":33848612,"eval_count":20,"eval_duration":279354534})");
    return s;
}

using LineParser = std::expected<LineOutcome, ProviderError> (*)(std::string_view, StreamState&);

// Feeds the body in pieces of `piece` bytes through StreamLines and the parser; returns the lines read.
std::size_t parse_body(const std::string& body, std::size_t piece, LineParser parse) {
    StreamState state(ThinkSplitter(ThinkStart::Plain, false), [](const StreamEvent&) {});
    StreamLines lines;
    std::size_t count = 0;
    bool done = false;
    auto take = [&](std::string_view line) {
        auto outcome = parse(line, state);
        if (!outcome) {
            std::fprintf(stderr, "parse failed: %s\n", describe_provider_error(outcome.error()).c_str());
            std::exit(1);
        }
        ++count;
        done = *outcome == LineOutcome::Done;
    };
    for (std::size_t at = 0; at < body.size() && !done; at += piece) {
        auto got = take_stream_lines(lines, std::string_view(body).substr(at, piece));
        if (!got) {
            std::fprintf(stderr, "lines failed: %s\n", describe_provider_error(got.error()).c_str());
            std::exit(1);
        }
        for (const std::string_view line : *got) {
            if (done) break;
            take(line);
        }
    }
    if (!done) {
        std::fprintf(stderr, "the stream did not end\n");
        std::exit(1);
    }
    (void)state.splitter.finish_think_split(true);
    return count;
}

// The reference reader: the same pieces cut into lines by StreamLines, and each line's JSON read by
// nlohmann::json into its generic value (no records, no events). Returns the lines read.
std::size_t reference_body(const std::string& body, std::size_t piece, bool event_stream) {
    StreamLines lines;
    std::size_t count = 0;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        auto got = take_stream_lines(lines, std::string_view(body).substr(at, piece));
        if (!got) std::exit(1);
        for (const std::string_view line : *got) {
            std::string_view json = line;
            if (event_stream) {
                if (!json.starts_with("data: ") || json == "data: [DONE]") continue;
                json.remove_prefix(6);
            }
            if (nlohmann::json::parse(json, nullptr, false).is_discarded()) std::exit(1);
            ++count;
        }
    }
    return count;
}

double timed_ms(const std::function<void()>& fn) { return median_ms(1, fn); }

void run_case(const char* name, const std::string& body, LineParser parse, bool event_stream) {
    const double mb = static_cast<double>(body.size()) / 1e6;
    std::printf("%s: %.1f MB\n", name, mb);
    (void)parse_body(body, 65536, parse);  // a first run warms the allocator and the caches up
    for (std::size_t piece : {std::size_t{65536}, std::size_t{1400}, std::size_t{1}}) {
        const int runs = piece == 1 ? 5 : 9;
        const PairedRatio r = paired_ratio(
            runs, [&] { return timed_ms([&] { (void)parse_body(body, piece, parse); }); },
            [&] { return timed_ms([&] { (void)reference_body(body, piece, event_stream); }); });
        std::printf("  pieces of %6zu B: time ratio to the reference %.2f (%.2f-%.2f)   [this machine, median of %d: "
                    "%.1f MB/s, reference %.1f MB/s]\n",
                    piece, r.ratio, r.low, r.high, runs, mb / (r.a_ms / 1000), mb / (r.b_ms / 1000));
    }
    const PairedRatio bytes = paired_ratio(
        5, [&] { return timed_ms([&] { (void)parse_body(body, 1, parse); }); },
        [&] { return timed_ms([&] { (void)parse_body(body, 65536, parse); }); });
    std::printf("  1-byte pieces against 64 KB pieces: time ratio %.2f (%.2f-%.2f)   (aim: at most 10)\n", bytes.ratio,
                bytes.low, bytes.high);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const Streams streams = make_streams();
    if (argc >= 2 && std::string_view(argv[1]) == "--profile") {
        // Only the 64 KB road, RUNS times (20 unless given), for a profiler; the median run is printed.
        const int runs = argc == 3 ? std::max(1, std::atoi(argv[2])) : 20;
        const double sse_ms = median_ms(runs, [&] { (void)parse_body(streams.sse, 65536, parse_sse_line); });
        const double ollama_ms = median_ms(runs, [&] { (void)parse_body(streams.ollama, 65536, parse_ollama_line); });
        std::printf("median of %d in 64 KB pieces [this machine]: openai-compatible %.1f MB/s, ollama %.1f MB/s\n",
                    runs, static_cast<double>(streams.sse.size()) / 1e3 / sse_ms,
                    static_cast<double>(streams.ollama.size()) / 1e3 / ollama_ms);
        return 0;
    }
    std::printf("time ratio to the reference reader (nlohmann::json on the same lines): median of per-pair ratios "
                "(spread); below 1 is faster. MB/s in brackets depend on this machine and its load.\n");
    run_case("openai-compatible", streams.sse, parse_sse_line, true);
    run_case("ollama", streams.ollama, parse_ollama_line, false);
    return 0;
}
