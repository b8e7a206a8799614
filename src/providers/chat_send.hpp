#pragma once

#include <chrono>
#include <expected>

#include "core/cancel_token.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "providers/chat_request.hpp"
#include "providers/endpoint.hpp"
#include "providers/provider_context.hpp"
#include "providers/provider_error.hpp"
#include "providers/provider_http.hpp"

// Sending one streamed chat request, with one re-send for each optional parameter a server refuses.
namespace tavlen::providers {

// A chat POST ready to send: the request, the time limit for the answer's head and the caller's token.
struct ChatPost {
    ProviderRequest request;
    std::chrono::milliseconds limit;
    core::CancelToken cancel;
};

// POST of the JSON body to "api/chat" (Ollama) or "chat/completions" (OpenAI-compatible) under the
// endpoint's base URL, with the endpoint's key and the context's first-data limit.
ChatPost post_ollama_chat(const ProviderContext& context, const Endpoint& endpoint, const core::CancelToken& cancel,
                          const Json& body);
ChatPost post_chat_completions(const ProviderContext& context, const Endpoint& endpoint,
                               const core::CancelToken& cancel, const Json& body);

struct SentChat {
    ProviderResponse response;
    // The request finally went out without the thinking parameters.
    bool thinking_dropped = false;
};

// Builds the body, sends it and, when the server refuses with 400 or 422 a parameter it can do without,
// sends it once more without that parameter: Ollama's "think"; on OpenAI-compatible servers first
// "stream_options" (the server is then remembered as refusing it) and then the thinking parameters. A
// successful answer whose "Server" header starts with "llama.cpp" marks the server for "return_progress".
// The error of the last send is the result. The three references must outlive the call.
core::Task<std::expected<SentChat, ProviderError>> send_chat_request(const ProviderContext& context,
                                                                     const Endpoint& endpoint,
                                                                     const ChatRequest& request,
                                                                     core::CancelToken cancel);

}  // namespace tavlen::providers
