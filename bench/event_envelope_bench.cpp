// The envelope of chat_delta is written once per streamed piece of a reply. It is written straight into
// one text buffer; this compares that with building a JSON tree and dumping it.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/base/events.hpp"

namespace {

using tavlen::app::event::ChatDelta;

ChatDelta sample() {
    return ChatDelta{"6f1c2a7e-3b1d-4c55-9b0a-1e2f3a4b5c6d", "a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d",
                     " the function returns \"early\" when", "", 1843, 12};
}

void EnvelopeDirect(benchmark::State& state) {
    const ChatDelta d = sample();
    for (auto _ : state) {
        auto text = tavlen::app::serialize_app_event({1, d});
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(EnvelopeDirect);

void EnvelopeNlohmannTree(benchmark::State& state) {
    const ChatDelta d = sample();
    for (auto _ : state) {
        nlohmann::ordered_json event{{"type", "chat_delta"},     {"session_id", d.session_id},
                                     {"message_id", d.message_id}, {"content", d.content},
                                     {"reasoning", d.reasoning},   {"content_at", d.content_at},
                                     {"reasoning_at", d.reasoning_at}};
        nlohmann::ordered_json envelope{{"version", 1}, {"event", std::move(event)}};
        auto text = envelope.dump();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(EnvelopeNlohmannTree);

}  // namespace
