#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancel_token.hpp"
#include "core/runtime.hpp"
#include "providers/endpoint.hpp"
#include "providers/model_info.hpp"
#include "providers/provider_context.hpp"
#include "providers/provider_error.hpp"
#include "providers/provider_http.hpp"

// Asking a model server which models it offers and what can be known of each without running it. The
// listing request itself can fail; every later request of a listing (model details, the LM Studio
// question, llama.cpp props) only adds knowledge and never fails it. Every function is a coroutine of
// the runtime; the context and endpoint must outlive the call. All limits come from the context's
// ProviderLimits.
namespace tavlen::providers {

// The exact names of the server software a listing reports.
inline constexpr std::string_view kServerOllama = "Ollama";
inline constexpr std::string_view kServerVllm = "vLLM";
inline constexpr std::string_view kServerLlamaCpp = "llama.cpp";
inline constexpr std::string_view kServerLmStudio = "LM Studio";
inline constexpr std::string_view kServerGeneric = "OpenAI-compatible";

struct ModelListing {
    // In the server's order; nothing sorted, nothing removed (repeated ids stay).
    std::vector<ModelInfo> models;
    std::string server;
};

// The listing, then the details of its models. Fails only when the listing request fails.
core::Task<std::expected<ModelListing, ProviderError>> list_provider_models(const ProviderContext& ctx,
                                                                             const Endpoint& endpoint,
                                                                             core::CancelToken cancel = {});

// The models as the server lists them: api/tags for Ollama, fetch_openai_models otherwise.
core::Task<std::expected<ModelListing, ProviderError>> fetch_model_list(const ProviderContext& ctx,
                                                                         const Endpoint& endpoint,
                                                                         core::CancelToken cancel = {});

// Fills in, in place, what Ollama's api/show tells of the first models of the list, a bounded number
// at a time and within an overall deadline; requests still running at the deadline are cancelled and
// what was applied stays. Does nothing for other servers. Never fails.
core::Task<void> fetch_model_details(const ProviderContext& ctx, const Endpoint& endpoint,
                                     std::vector<ModelInfo>& models, core::CancelToken cancel = {});

// The listing of an OpenAI-compatible server with what its side requests add. A llama.cpp server's
// key goes into the context's llama_cpp_servers.
core::Task<std::expected<ModelListing, ProviderError>> fetch_openai_models(const ProviderContext& ctx,
                                                                            const Endpoint& endpoint,
                                                                            core::CancelToken cancel = {});

// Ollama's description of one model (POST api/show), as an untyped value.
core::Task<std::expected<nlohmann::json, ProviderError>> fetch_ollama_show(const ProviderContext& ctx,
                                                                            const Endpoint& endpoint,
                                                                            std::string model_id,
                                                                            core::CancelToken cancel = {});

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// A GET of `path` at the server's root with the pairs appended in form encoding; every failure
// (refused connection, time-out, error status, unreadable or oversized body) is none.
core::Task<std::optional<nlohmann::json>> fetch_root_json(const ProviderContext& ctx, const Endpoint& endpoint,
                                                          std::string_view path, const QueryPairs& query,
                                                          core::CancelToken cancel = {});

// The body of a successful response as one JSON document, read until `deadline`, at most the context's
// reply cap in bytes. Oversized or unparsable: unexpected_response (an unparsable body's error quotes its
// start, with `api_key` hidden); a read that times out: timeout; any other read failure: connection_lost.
core::Task<std::expected<nlohmann::json, ProviderError>> read_json_reply(
    const ProviderContext& ctx, ProviderResponse& response, std::chrono::steady_clock::time_point deadline,
    core::CancelToken cancel = {}, std::optional<std::string> api_key = std::nullopt);

// The context window of one model: api/show for Ollama, the whole OpenAI-compatible listing otherwise
// (the first model whose id is byte-for-byte equal). None when the model is not listed or has none.
core::Task<std::expected<std::optional<std::uint32_t>, ProviderError>> fetch_context_window(
    const ProviderContext& ctx, const Endpoint& endpoint, std::string model_id, core::CancelToken cancel = {});

// The pairs in application/x-www-form-urlencoded form: "a=1&b=x+y%2Fz".
std::string form_encode(const QueryPairs& pairs);

}  // namespace tavlen::providers
