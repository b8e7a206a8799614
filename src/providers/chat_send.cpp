/*
 * Sends a chat request and, when the server refuses it with a text naming an optional parameter,
 * removes that parameter from the same body and sends again. An Ollama request is sent at most
 * twice, an OpenAI-compatible one at most three times. What an answer reveals about a server is
 * stored in the context under server_key, the key build_chat_body looks up, so it takes effect
 * from the next body built for that server.
 */
#include "providers/chat_send.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "providers/chat_body.hpp"

namespace tavlen::providers {

namespace {

ChatPost post_json(const ProviderContext& context, const Endpoint& endpoint, const core::CancelToken& cancel,
                   const Json& body, std::string_view path) {
    ProviderRequest request = join_base_url(context.client, endpoint, "POST", path);
    request.http.headers.push_back({"Content-Type", "application/json", false});
    // Stored texts may hold bytes that are not UTF-8; they go out as U+FFFD rather than failing the send.
    request.http.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    // Every post carries the full first_data_timeout, so a re-send starts with a new limit. The
    // cancel token is copied, which leaves the caller's own for the next post.
    return {std::move(request), context.first_data_timeout, cancel};
}

// The request and the token are moved out, so a ChatPost serves one send and a re-send needs a new
// one.
core::Task<std::expected<ProviderResponse, ProviderError>> send_post(ChatPost post) {
    return send_request(std::move(post.request), post.limit, std::move(post.cancel));
}

// A refusal that a re-send without some parameter may cure: status 400 or 422.
bool refused(const std::expected<ProviderResponse, ProviderError>& sent) {
    // Errors of another kind, and statuses such as 401 or 500, are not refusals in this sense and
    // go straight back to the caller.
    if (sent) return false;
    const ProviderError& e = sent.error();
    return e.kind == ProviderError::Kind::Status && (e.status == 400 || e.status == 422);
}

core::Task<std::expected<SentChat, ProviderError>> send_ollama(const ProviderContext& context, const Endpoint& endpoint,
                                                               const ChatRequest& request, core::CancelToken cancel) {
    Json body = build_chat_body(context, endpoint, request).body;
    auto sent = co_await send_post(post_ollama_chat(context, endpoint, cancel, body));
    bool thinking_dropped = false;
    // The order of the tests matters: the error may be read only once refused() has shown that
    // there is one. With the Default level the body has no "think", so nothing is sent again.
    if (body.contains("think") && refused(sent) && rejects_ollama_think(sent.error().text)) {
        body.erase("think");
        thinking_dropped = true;
        sent = co_await send_post(post_ollama_chat(context, endpoint, cancel, body));
    }
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return SentChat{std::move(*sent), thinking_dropped};
}

core::Task<std::expected<SentChat, ProviderError>> send_openai(const ProviderContext& context, const Endpoint& endpoint,
                                                               const ChatRequest& request, core::CancelToken cancel) {
    auto [body, stream_options_sent] = build_chat_body(context, endpoint, request);
    const std::string key = server_key(endpoint.base_url);
    auto sent = co_await send_post(post_chat_completions(context, endpoint, cancel, body));
    // Each of the two repairs runs at most once, in this order, and the second looks at the latest
    // answer. A 400 naming stream_options followed by a 400 naming reasoning_effort makes three
    // sends, the last with neither.
    if (stream_options_sent && refused(sent) && rejects_stream_options(sent.error().text)) {
        body.erase("stream_options");
        sent = co_await send_post(post_chat_completions(context, endpoint, cancel, body));
        // Stored only after the re-send succeeds, since only then is it clear that the server
        // works without the option.
        if (sent) context.stream_options_refused->with([&](std::set<std::string>& s) { s.insert(key); });
    }
    bool thinking_dropped = false;
    // Any level but Default put at least one of the two keys into the body. Erasing a key that is
    // absent, such as chat_template_kwargs at High, does nothing.
    if (request.thinking != ThinkingLevel::Default && refused(sent) && rejects_thinking_setting(sent.error().text)) {
        body.erase("reasoning_effort");
        body.erase("chat_template_kwargs");
        thinking_dropped = true;
        sent = co_await send_post(post_chat_completions(context, endpoint, cancel, body));
    }
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // Reached only with a successful answer. This request's body has already gone out, so
    // return_progress is first asked for in the next one.
    if (const auto server = sent->header("server"); server && server->starts_with("llama.cpp"))
        context.llama_cpp_servers->with([&](std::set<std::string>& s) { s.insert(key); });
    co_return SentChat{std::move(*sent), thinking_dropped};
}

}  // namespace

ChatPost post_ollama_chat(const ProviderContext& context, const Endpoint& endpoint, const core::CancelToken& cancel,
                          const Json& body) {
    return post_json(context, endpoint, cancel, body, "api/chat");
}

ChatPost post_chat_completions(const ProviderContext& context, const Endpoint& endpoint,
                               const core::CancelToken& cancel, const Json& body) {
    return post_json(context, endpoint, cancel, body, "chat/completions");
}

core::Task<std::expected<SentChat, ProviderError>> send_chat_request(const ProviderContext& context,
                                                                     const Endpoint& endpoint,
                                                                     const ChatRequest& request,
                                                                     core::CancelToken cancel) {
    // Not a coroutine itself: it returns the chosen sender's task, which goes on using the three
    // references after this function has returned.
    if (endpoint.kind == ProviderKind::Ollama) return send_ollama(context, endpoint, request, std::move(cancel));
    return send_openai(context, endpoint, request, std::move(cancel));
}

}  // namespace tavlen::providers
