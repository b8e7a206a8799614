#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "providers/endpoint.hpp"
#include "providers/provider_context.hpp"
#include "providers/provider_error.hpp"

// Two short experiments on a model: whether it calls a tool correctly when a question can only be
// answered that way, and whether its replies begin with reasoning. Both are single requests with fixed
// texts and hold nothing between calls.
namespace tavlen::providers {

// The verdict of one tool-call test.
struct ToolTestOutcome {
    bool passed = false;
    std::string detail;
    bool operator==(const ToolTestOutcome&) const = default;
};

// The question only the weather tool can answer.
inline constexpr std::string_view kToolTestQuestion =
    "What is the weather in Oslo right now? Use the get_weather tool to find out.";
// A one-line question whose reply shows whether the model thinks first.
inline constexpr std::string_view kThinkProbeQuestion = "What is 17 * 23?";

// The one tool the tests offer: get_weather with a required string "city".
Json get_weather_tool();

// Judges the first tool call of a reply: its name (none when it had no string name) and its arguments
// (null when they were missing or unreadable).
ToolTestOutcome check_tool_call(const std::optional<std::string>& name, const nlohmann::json& arguments);

// Six decimal digits, drawn afresh on every call.
std::string random_reference_code();

// Asks the model the weather question with the weather tool, in one request that is not streamed and
// that the context's tool-test limit bounds from connecting to the last byte of the answer, and judges
// the answer's first tool call. Errors: those of the request, and unexpected_response for an answer that
// is too large or not JSON. The context and endpoint must outlive the call.
core::Task<std::expected<ToolTestOutcome, ProviderError>> run_tool_test(const ProviderContext& ctx, const Endpoint& endpoint,
                                                                         std::string model,
                                                                         core::CancelToken cancel = {});

// Streams the probe question and stops the reply at the first piece that shows how it starts: true when
// that is reasoning, false for answer text that is not blank (or a reply that ends without either).
// A fired token ends either call with the error cancelled. The context and endpoint must outlive the call.
core::Task<std::expected<bool, ProviderError>> probe_think_start(const ProviderContext& ctx, const Endpoint& endpoint,
                                                                 std::string model, core::CancelToken cancel = {});

}  // namespace tavlen::providers
