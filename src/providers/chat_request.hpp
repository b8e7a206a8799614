#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "providers/chat_stream.hpp"
#include "storage/chats.hpp"

// What a caller asks of a model server in one streamed chat request. How it is written on the wire
// depends on the server's protocol.
namespace tavlen::providers {

using storage::MessageRole;
using storage::ThinkingLevel;

// One message of the conversation. Reasoning of earlier replies is never sent back.
struct RequestMessage {
    std::string content;
    std::vector<ToolCall> tool_calls;
    std::optional<std::string> tool_call_id;
    MessageRole role = MessageRole::User;
};

struct ChatRequest {
    std::string model;
    std::vector<RequestMessage> messages;  // oldest first
    std::vector<Json> tools;               // tool definitions, sent unchanged
    std::optional<std::uint32_t> num_ctx;  // Ollama's context window for this request
    std::optional<std::uint32_t> max_tokens;
    bool json = false;  // ask for a JSON object reply
    ThinkingLevel thinking = ThinkingLevel::Default;
};

}  // namespace tavlen::providers
