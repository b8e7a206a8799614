// Throughput of the chat-stream road from received bytes to events: a 10 MB OpenAI-compatible event
// stream (reasoning deltas, content deltas, tool-call fragments) and a 10 MB Ollama stream, each cut into
// lines by StreamLines and parsed with a no-op callback, in pieces of 1 byte, 1.4 KB and 64 KB. jq over
// the same JSON lines is the reference. Aim: 100 MB/s or more in 64 KB pieces, 1-byte pieces within 10x.
//
//   cmake --preset bench && cmake --build --preset bench --target stream_parse_bench
//   build/bench/bench/stream_parse_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_timing.hpp"
#include "core/process.hpp"
#include "providers/ollama_stream.hpp"
#include "providers/sse_stream.hpp"
#include "providers/stream_lines.hpp"

namespace fs = std::filesystem;
using namespace tavlen;
using namespace tavlen::providers;

namespace {

constexpr std::size_t kStreamBytes = 10 * 1000 * 1000;

using tavlen::bench::median_ms;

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
    std::string sse_json;     // the JSON payloads, one per line, for jq
    std::string ollama_json;
};

Streams make_streams() {
    Streams s;
    const std::string head = R"({"id":"chatcmpl-qC6laQHbZ2CmxNvJ4NoB1L93LcVF7nfe","object":"chat.completion.chunk","created":1781492230,"model":"gemma-4-31B-it-UD-Q6_K_XL.gguf","system_fingerprint":"b9554-d403f00ec","choices":[{"index":0,"finish_reason":null,"delta":)";
    auto sse_chunk = [&](const std::string& delta) {
        const std::string json = head + delta + "}]}";
        s.sse += "data: " + json + "\n\n";
        s.sse_json += json + "\n";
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
        s.ollama_json += json + "\n";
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
    auto take = [&](const std::string& line) {
        auto outcome = parse(line, state);
        if (!outcome) {
            std::fprintf(stderr, "parse failed: %s\n", describe_provider_error(outcome.error()).c_str());
            std::exit(1);
        }
        ++count;
        done = *outcome == LineOutcome::Done;
    };
    for (std::size_t at = 0; at < body.size() && !done; at += piece) {
        auto got = push_stream_bytes(lines, std::string_view(body).substr(at, piece));
        if (!got) {
            std::fprintf(stderr, "lines failed: %s\n", describe_provider_error(got.error()).c_str());
            std::exit(1);
        }
        for (const std::string& line : *got) {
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

double jq_ms(const fs::path& file) {
    core::ProcessRequest request;
    request.program = "jq";
    const char* path = std::getenv("PATH");
    request.search_path = path ? path : "/usr/bin:/bin";
    request.args = {"-c", ".", file.native()};
    request.environment = core::copy_environment({"PATH", "HOME", "LC_ALL", "LANG"});
    request.output_cap = 64 * 1024 * 1024;
    return median_ms(3, [&] {
        auto r = core::run_process(request);
        if (!r) {
            std::fprintf(stderr, "jq could not start\n");
            std::exit(2);
        }
    });
}

void run_case(const char* name, const std::string& body, const std::string& json_lines, LineParser parse) {
    const fs::path file = fs::temp_directory_path() / fmt::format("tavlen-stream-bench-{}.jsonl", name);
    std::ofstream(file, std::ios::binary) << json_lines;
    const double mb = static_cast<double>(body.size()) / 1e6;
    std::printf("%s: %.1f MB\n", name, mb);
    double fastest = 0;
    for (std::size_t piece : {std::size_t{65536}, std::size_t{1400}, std::size_t{1}}) {
        std::size_t lines = 0;
        const double ms = median_ms(3, [&] { lines = parse_body(body, piece, parse); });
        const double rate = mb / (ms / 1000);
        if (piece == 65536) fastest = rate;
        std::printf("  pieces of %6zu B: %8.1f MB/s  %10.0f lines/s  (%.2fx slower than 64 KB)\n", piece, rate,
                    static_cast<double>(lines) / (ms / 1000), fastest / rate);
    }
    const double jq = jq_ms(file);
    std::printf("  jq -c . (%.1f MB of JSON lines): %8.1f MB/s\n", static_cast<double>(json_lines.size()) / 1e6,
                static_cast<double>(json_lines.size()) / 1e6 / (jq / 1000));
    fs::remove(file);
}

}  // namespace

int main() {
    const Streams streams = make_streams();
    run_case("openai-compatible", streams.sse, streams.sse_json, parse_sse_line);
    run_case("ollama", streams.ollama, streams.ollama_json, parse_ollama_line);
    return 0;
}
