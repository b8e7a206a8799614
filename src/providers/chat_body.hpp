#pragma once

#include <string_view>

#include "core/json.hpp"
#include "providers/chat_request.hpp"
#include "providers/endpoint.hpp"
#include "providers/provider_context.hpp"

// The JSON body of one streamed chat request in either protocol, and the tests that tell which optional
// parameter a server's refusal names. Pure apart from reading the context's two server sets (each
// locked for one lookup); safe on any thread.
namespace tavlen::providers {

// The wire list of the messages, in order. An assistant call whose arguments text is not JSON goes out
// with empty arguments; Ollama tool results name their tool when an earlier call in the list has their
// id.
Json messages_to_json(ProviderKind kind, const std::vector<RequestMessage>& messages);

struct ChatBody {
    Json body;
    bool stream_options_sent = false;
};

// The body for the endpoint's protocol. On OpenAI-compatible servers "stream_options" is left out for a
// server that refused it before, and "return_progress" is asked of a server known to run llama.cpp.
ChatBody build_chat_body(const ProviderContext& context, const Endpoint& endpoint, const ChatRequest& request);

// Whether a refusal's body names "stream_options" (or its one member), in any case.
bool rejects_stream_options(std::string_view error_body);
// Whether a refusal's body names one of the thinking parameters, underscores read as spaces.
bool rejects_thinking_setting(std::string_view error_body);
// Whether an Ollama refusal's body speaks of thinking.
bool rejects_ollama_think(std::string_view error_body);

}  // namespace tavlen::providers
