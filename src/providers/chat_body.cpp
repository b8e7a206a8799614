/*
 * Builds the JSON body of a chat request for either protocol and recognises refused parameters by
 * searching the refusal's text. build_chat_body picks the protocol; both branches convert the
 * conversation through messages_to_json, which learns tool names as it walks the list. The
 * OpenAI-compatible branch also looks up the server in the context's two sets, so earlier answers
 * shape later bodies. Its flag tells the sender whether stream_options went in and can thus be
 * taken out again.
 */
#include "providers/chat_body.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"
#include "core/text_case.hpp"
#include "providers/provider_http.hpp"

namespace tavlen::providers {

namespace {

// The wire uses storage's spelling of the roles, so a change of that spelling would also change
// the requests.
std::string_view role_text(MessageRole role) { return storage::to_text(role); }

// The arguments as Ollama takes them: a JSON value, or {} when the text is not JSON.
Json ollama_arguments(const std::string& text) {
    auto parsed = core::json::parse(text);
    if (!parsed) return Json::object();
    // Members keep the order of the text: {"b":1,"a":[2]} goes out with b before a.
    return core::json::to_ordered_json(*parsed);
}

// The arguments as OpenAI-compatible servers take them: JSON text, "{}" when the text is not JSON.
std::string openai_arguments(const std::string& text) { return core::json::parse(text) ? text : "{}"; }

// The protocols differ in two places: only OpenAI-compatible servers get "type", and they get the
// arguments as a string holding JSON, where Ollama gets the JSON value itself.
Json tool_call_json(ProviderKind kind, const ToolCall& call) {
    Json out = Json::object();
    out["id"] = call.id;
    if (kind == ProviderKind::OpenAiCompatible) {
        out["type"] = "function";
        out["function"] = {{"name", call.name}, {"arguments", openai_arguments(call.arguments)}};
    } else {
        out["function"] = {{"name", call.name}, {"arguments", ollama_arguments(call.arguments)}};
    }
    return out;
}

// The key must have the form server_key gives, or the lookup misses. The lock is released on
// return, so another request may add the key right after a false answer.
bool holds(ServerSet& set, const std::string& key) {
    return set.with([&](const std::set<std::string>& s) { return s.contains(key); });
}

// Default and Off have no word here; both body builders deal with them before they call this.
std::string_view thinking_text(ThinkingLevel level) {
    switch (level) {
        case ThinkingLevel::Low: return "low";
        case ThinkingLevel::Medium: return "medium";
        case ThinkingLevel::High: return "high";
        case ThinkingLevel::Default:
        case ThinkingLevel::Off: break;
    }
    return "";
}

Json ollama_body(const ChatRequest& request) {
    Json body = Json::object();
    body["model"] = request.model;
    body["messages"] = messages_to_json(ProviderKind::Ollama, request.messages);
    body["stream"] = true;
    // Tools win over the JSON format: a request that asks for both sends only the tools.
    if (!request.tools.empty()) {
        body["tools"] = request.tools;
    } else if (request.json) {
        body["format"] = "json";
    }
    // The "options" object appears only when it has a member. With num_ctx 8192 and max_tokens 100
    // it is {"num_ctx":8192,"num_predict":100}.
    if (request.num_ctx || request.max_tokens) {
        Json options = Json::object();
        if (request.num_ctx) options["num_ctx"] = *request.num_ctx;
        if (request.max_tokens) options["num_predict"] = *request.max_tokens;
        body["options"] = std::move(options);
    }
    // Off is the boolean false, a level is a string, and Default writes no key, which leaves the
    // choice to the server.
    if (request.thinking == ThinkingLevel::Off) {
        body["think"] = false;
    } else if (request.thinking != ThinkingLevel::Default) {
        body["think"] = thinking_text(request.thinking);
    }
    return body;
}

// num_ctx has no counterpart in this body and is left out; only max_tokens is carried over.
ChatBody openai_body(const ProviderContext& context, const Endpoint& endpoint, const ChatRequest& request) {
    Json body = Json::object();
    body["model"] = request.model;
    body["messages"] = messages_to_json(ProviderKind::OpenAiCompatible, request.messages);
    body["stream"] = true;
    if (!request.tools.empty()) {
        body["tools"] = request.tools;
        body["tool_choice"] = "auto";
    } else if (request.json) {
        body["response_format"] = {{"type", "json_object"}};
    }
    if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
    // Off is spread over two parameters, so whoever drops the thinking setting from the body has
    // to remove both.
    if (request.thinking == ThinkingLevel::Off) {
        body["chat_template_kwargs"] = {{"enable_thinking", false}};
        body["reasoning_effort"] = "low";
    } else if (request.thinking != ThinkingLevel::Default) {
        body["reasoning_effort"] = thinking_text(request.thinking);
    }
    const std::string key = server_key(endpoint.base_url);
    bool stream_options_sent = false;
    // Two requests running at once may both find the server absent from the set and both send the
    // option; each then handles its own refusal.
    if (!holds(*context.stream_options_refused, key)) {
        body["stream_options"] = {{"include_usage", true}};
        stream_options_sent = true;
    }
    if (holds(*context.llama_cpp_servers, key)) body["return_progress"] = true;
    return {std::move(body), stream_options_sent};
}

}  // namespace

Json messages_to_json(ProviderKind kind, const std::vector<RequestMessage>& messages) {
    Json out = Json::array();
    // Ollama: the tool name of every call id met so far, a later call overwriting an earlier one.
    std::map<std::string, std::string> tool_names;
    for (const RequestMessage& m : messages) {
        Json item = Json::object();
        item["role"] = role_text(m.role);
        if (m.role == MessageRole::Tool) {
            if (kind == ProviderKind::OpenAiCompatible) {
                // The id key is written even when the message has none, as an empty string; the
                // Ollama branch leaves it out instead.
                item["tool_call_id"] = m.tool_call_id.value_or("");
                item["content"] = m.content;
            } else {
                item["content"] = m.content;
                if (m.tool_call_id) {
                    item["tool_call_id"] = *m.tool_call_id;
                    // Names are known only from assistant messages already passed, so the list
                    // must be oldest first. After a call c2 to "list", a result for c2 gets
                    // "list", while a result for an id not met goes out without a name.
                    if (auto it = tool_names.find(*m.tool_call_id); it != tool_names.end()) item["tool_name"] = it->second;
                }
            }
        } else {
            item["content"] = m.content;
            // Tool calls on a message of another role are not sent, and an assistant message
            // without calls gets no empty array.
            if (m.role == MessageRole::Assistant && !m.tool_calls.empty()) {
                Json calls = Json::array();
                for (const ToolCall& call : m.tool_calls) {
                    calls.push_back(tool_call_json(kind, call));
                    tool_names[call.id] = call.name;
                }
                item["tool_calls"] = std::move(calls);
            }
        }
        out.push_back(std::move(item));
    }
    return out;
}

ChatBody build_chat_body(const ProviderContext& context, const Endpoint& endpoint, const ChatRequest& request) {
    if (endpoint.kind == ProviderKind::Ollama) return {ollama_body(request), false};
    return openai_body(context, endpoint, request);
}

// The body is searched as plain text, so it need not be JSON. The underscore counts: "stream
// options are not supported" does not match.
bool rejects_stream_options(std::string_view error_body) {
    const std::string text = core::ascii_lowercase(error_body);
    return text.find("stream_options") != std::string::npos || text.find("include_usage") != std::string::npos;
}

// One spelling in the list covers both "reasoning_effort" and "Reasoning Effort". The bare word
// "thinking" is not enough.
bool rejects_thinking_setting(std::string_view error_body) {
    std::string text = core::ascii_lowercase(error_body);
    std::replace(text.begin(), text.end(), '_', ' ');
    for (std::string_view name : {"reasoning effort", "chat template kwargs", "enable thinking"})
        if (text.find(name) != std::string::npos) return true;
    return false;
}

// A broad test that also matches "thinking" or any longer word containing "think"; the sender
// applies it only after a 400 or 422 to a body that held "think".
bool rejects_ollama_think(std::string_view error_body) {
    return core::ascii_lowercase(error_body).find("think") != std::string::npos;
}

}  // namespace tavlen::providers
