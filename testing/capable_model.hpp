#pragma once

// A scripted model server that plays a model able to work as an agent, on either protocol: it lists
// the model, calls the weather tool when offered it, reads tool results back, answers in JSON when
// asked, thinks aloud, reports usage and (as llama.cpp) its speed, and paces each kind of reply. Each
// field below turns one of these abilities off or bends it, so a test can show how a check judges the
// fault. Requests are told apart by the texts the compatibility check sends.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/scripted_server.hpp"

namespace tavlen::testing {

enum class CapableFlavour { LlamaCpp, Vllm, Ollama, OpenAi };

// The requests of a compatibility check.
enum class CheckRequest {
    ToolTest,      // the unstreamed tool question
    ToolResults,   // the tool question that asks for the reference code back
    StreamedTool,  // the streamed tool question
    TokenCounts,
    JsonReply,
    Reasoning,
    LongPrompt,
    LongPromptRepeat,  // the same long prompt sent again
    LongRun,
    Essay,
    Other,
};

// How a reply of one kind streams: the wait before its first output, the characters of each piece,
// the wait between pieces, and (for the essay) how many pieces it writes.
struct Pace {
    std::chrono::milliseconds first_output{0};
    std::size_t piece_chars = 40;
    std::chrono::milliseconds between{0};
    std::size_t pieces = 0;
};

struct CapableModel {
    CapableFlavour flavour = CapableFlavour::LlamaCpp;
    std::string model = "m";
    // The context window the server reports (max_model_len, n_ctx, the model's context length).
    std::uint32_t window = 10000;
    // The city every get_weather call names.
    std::string city = "Oslo";
    bool calls_tool = true;
    // Streamed calls carry the arguments text cut short: {"city":"Os
    bool cut_arguments = false;
    // The answer to the request for JSON.
    std::string json_text = R"({"city": "Oslo", "temperature": 7})";
    // The long run: all ten cities in one reply, and the step whose reply ends "length".
    bool all_cities_at_once = false;
    std::optional<int> length_at_step;
    // Streamed replies start with reasoning; on Ollama the model is also described as thinking.
    bool reasoning = true;
    // On Ollama, the model is described as thinking even when its replies carry none.
    bool lists_thinking = false;
    // The prompt tokens reported; by default the request's message characters divided by three.
    std::optional<std::uint32_t> prompt_tokens;
    bool reports_usage = true;
    // Speeds reported as llama.cpp's timings (llama.cpp flavour only).
    std::optional<float> prompt_rate;
    std::optional<float> output_rate;
    std::map<CheckRequest, Pace> pace;
};

// Which request of a check the body is.
CheckRequest check_request_of(const nlohmann::json& body, bool seen_long_prompt);

// Serves the listing and the chat routes of the model on the server.
void serve_capable_model(ScriptedServer& server, const CapableModel& model);

// The options as JSON (for the program): {"flavour": "llama-cpp"|"vllm"|"ollama"|"openai", "model", "window",
// "city", "calls_tool", ..., "pace": {"long_prompt": {"first_output_ms", "piece_chars", "between_ms",
// "pieces"}, ...}}; every key optional. Throws std::runtime_error on a bad value.
CapableModel capable_model_from_json(const nlohmann::json& options);

}  // namespace tavlen::testing
