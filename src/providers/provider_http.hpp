#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel_token.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "providers/endpoint.hpp"
#include "providers/provider_context.hpp"
#include "providers/provider_error.hpp"

namespace tavlen::providers {

// A request to a model server, with the client that sends it. A request that could not be built carries
// the fault in `http.fault`; sending it fails as unreachable without opening a connection.
struct ProviderRequest {
    ProviderClient client;
    core::HttpRequest http;
};

// A successful answer: status 200-299, headers read, body unread. It owns its transfer until dropped.
using ProviderResponse = core::HttpExchange;

// The API key a request carries in its Authorization header, or none.
std::optional<std::string> sent_api_key(const core::HttpRequest& request);

// The base URL's text with every trailing "/" removed and one "/" appended.
std::string server_key(const core::Url& base_url);

// A request for `path` (no leading slash) under the endpoint's base URL, with the API key applied.
ProviderRequest join_base_url(const ProviderClient& client, const Endpoint& endpoint, std::string method,
                              std::string_view path);
// The same at the server's root: a base path ending in "/v1" loses it, once.
ProviderRequest request_at_root(const ProviderClient& client, const Endpoint& endpoint, std::string method,
                                std::string_view path);
// Adds "Authorization: Bearer {key}" (sensitive) when the endpoint has a key. A key holding a byte
// below 32 other than tab, or 127, cannot form a header value: the request then carries that fault
// (its text holds no part of the key). A request that already carries a fault is left as it is.
ProviderRequest apply_api_key(ProviderRequest request, const Endpoint& endpoint);

// Sends the request and waits for the answer's head, at most `limit` from this call; the token is
// checked first on every wake. 2xx: the response with its body unread. 3xx: a status error (redirects
// are never followed). Other statuses: a status error made from at most the client's error-body limit
// of the body. Transport failures: timeout, unexpected_response or unreachable.
core::Task<std::expected<ProviderResponse, ProviderError>> send_request(ProviderRequest request,
                                                                        std::chrono::milliseconds limit,
                                                                        core::CancelToken cancel);

// The message of an error body in either server family's form, or none.
std::optional<std::string> error_message_from_body(std::string_view text);
// Whether the text is an error object of the OpenAI-compatible form.
bool is_openai_error_object(std::string_view text);

}  // namespace tavlen::providers
