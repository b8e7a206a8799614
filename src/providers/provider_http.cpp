/*
 * Builds the HTTP requests that go to a model server, sends them, and turns each failure into a
 * ProviderError. Both URL builders end in make_request, which parses the URL and puts the API key
 * on. send_request then waits for the head, hands a 2xx response back unread, and reads a bounded
 * part of the body when the status lies outside 200-399. A problem found while building travels
 * inside the request as its fault, so a caller handles failures in one place, after sending.
 */
#include "providers/provider_http.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/http_reason.hpp"
#include "core/json_reader.hpp"
#include "core/unicode_text.hpp"
#include "core/utf8.hpp"

namespace tavlen::providers {

namespace {

constexpr std::string_view kRedirected = "the server redirected; Tavlen does not follow redirects, so use the final URL";

// The result is a view into the caller's text and lives no longer than that text; a string of
// slashes alone comes out empty.
std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

ProviderRequest make_request(const ProviderClient& client, const Endpoint& endpoint, std::string method,
                             std::string url) {
    ProviderRequest r{client, {}};
    r.http.method = std::move(method);
    // A path that breaks the URL fails the send as unreachable with the parser's text.
    if (auto parsed = core::parse_url(url)) {
        r.http.url = parsed->text();
    } else {
        r.http.fault = "the request URL is not valid: " + parsed.error();
        // Kept as given so the request still shows what was asked for; the fault set above makes
        // apply_api_key leave the request alone.
        r.http.url = std::move(url);
    }
    return apply_api_key(std::move(r), endpoint);
}

// The body as a JSON object, or none.
std::optional<nlohmann::json> json_object(std::string_view text) {
    auto parsed = core::json::parse_json(text);
    // Arrays, numbers and bare strings are valid JSON too, but the callers look up members by key,
    // so only an object passes.
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

// A member that is null or of another type counts as missing, so a caller may call
// get<std::string>() after a true answer without a type error.
bool has_string(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string();
}

// The unreachable text: the client's description without " (URL)", then each cause, outermost first.
std::string unreachable_text(const core::HttpFailure& f, const std::string& url) {
    std::string text = f.description;
    if (!url.empty()) {
        const std::string written = " (" + url + ")";
        // The search resumes where the erased text began, so a second copy that closes up against
        // the gap is found as well.
        for (auto at = text.find(written); at != std::string::npos; at = text.find(written, at)) text.erase(at, written.size());
    }
    // A description "send failed" with the causes "connect" and "refused" grows to "send failed:
    // connect: refused".
    for (const auto& cause : f.causes) text = fmt::format("{}: {}", text, cause);
    return text;
}

ProviderError transport_error(const core::HttpFailure& f, const std::string& url) {
    switch (f.kind) {
        case core::HttpFailure::Kind::TimedOut: return ProviderError::timeout();
        case core::HttpFailure::Kind::BadContent: return ProviderError::unexpected_response(f.description);
        case core::HttpFailure::Kind::Other: break;
    }
    return ProviderError::unreachable(unreachable_text(f, url));
}

bool holds_header_breaking_byte(std::string_view key) {
    // The byte must be unsigned: as a signed char, a UTF-8 byte from 128 up would be negative,
    // count as below 32 and refuse the key.
    for (const unsigned char c : key)
        if ((c < 32 && c != '\t') || c == 127) return true;
    return false;
}

// Reads what an error answer's body brings within its limits; nothing when the token fires.
core::Task<std::optional<std::string>> read_error_body(ProviderResponse& response, const ProviderClient& client,
                                                       const core::CancelToken& cancel) {
    std::string buffer;
    for (;;) {
        // The timeout covers one piece, not the whole body. A timeout, a failure or the end leaves
        // the loop with what has arrived so far; only cancelling throws it away.
        auto event = co_await response.next_piece(cancel, client.error_body_piece_timeout);
        if (event.kind == core::HttpEvent::Kind::Cancelled) co_return std::nullopt;
        if (event.kind != core::HttpEvent::Kind::Piece) break;
        buffer += event.bytes;
        if (buffer.size() >= client.error_body_limit) {
            // The last piece can overshoot: with a limit of 2048, a buffer that has grown to 5000
            // bytes is cut back to 2048.
            buffer.resize(client.error_body_limit);
            break;
        }
    }
    co_return buffer;
}

ProviderError error_from_answer(std::uint16_t status, const std::string& body) {
    // The cut at the limit can split a character, and the server may not send UTF-8 at all, so the
    // bytes are made valid text before anything parses them.
    const std::string text = core::utf8_lossy(body);
    std::string message;
    if (auto m = error_message_from_body(text)) {
        message = std::move(*m);
    } else if (const auto trimmed = core::trim_white_space(text); !trimmed.empty()) {
        message = std::string(trimmed);
    } else {
        // Reached only when the body holds nothing but white space; a status without a known
        // phrase becomes "error".
        message = std::string(core::http_reason_phrase(status).value_or("error"));
    }
    const auto object = json_object(text);
    const bool ollama = object && has_string(*object, "error");
    return ProviderError::status_error(status, std::move(message), is_openai_error_object(text), ollama);
}

}  // namespace

// The API key a request carries in its Authorization header, or none.
std::optional<std::string> sent_api_key(const core::HttpRequest& request) {
    constexpr std::string_view kBearer = "Bearer ";
    // The header is known by its sensitive mark and its prefix, the form apply_api_key writes, and
    // the first match wins.
    for (const auto& header : request.headers)
        if (header.sensitive && header.value.starts_with(kBearer)) return header.value.substr(kBearer.size());
    return std::nullopt;
}

std::string server_key(const core::Url& base_url) { return std::string(without_trailing_slashes(base_url.text())) + "/"; }

ProviderRequest join_base_url(const ProviderClient& client, const Endpoint& endpoint, std::string method,
                              std::string_view path) {
    const auto base = without_trailing_slashes(endpoint.base_url.text());
    return make_request(client, endpoint, std::move(method), fmt::format("{}/{}", base, path));
}

ProviderRequest request_at_root(const ProviderClient& client, const Endpoint& endpoint, std::string method,
                                std::string_view path) {
    auto base = without_trailing_slashes(endpoint.base_url.text());
    // The slash belongs to the match: "/api/v1" becomes "/api", while "/xv1" stays whole.
    if (base.size() >= 3 && base.ends_with("/v1")) base.remove_suffix(3);
    return make_request(client, endpoint, std::move(method), fmt::format("{}/{}", base, path));
}

ProviderRequest apply_api_key(ProviderRequest request, const Endpoint& endpoint) {
    if (!endpoint.api_key || request.http.fault) return request;
    if (holds_header_breaking_byte(*endpoint.api_key)) {
        request.http.fault = "the API key holds a control character (such as a line break), which cannot be sent in a header";
        return request;
    }
    request.http.headers.push_back({"Authorization", "Bearer " + *endpoint.api_key, true});
    return request;
}

core::Task<std::expected<ProviderResponse, ProviderError>> send_request(ProviderRequest request,
                                                                        std::chrono::milliseconds limit,
                                                                        core::CancelToken cancel) {
    if (cancel.is_cancelled()) co_return std::unexpected(ProviderError::cancelled());
    // These three are copied before request.http is moved away: the URL is later cut out of
    // failure texts and the key masked in error texts.
    const ProviderClient client = request.client;
    const std::string url = request.http.url;
    const std::optional<std::string> api_key = sent_api_key(request.http);
    auto response = client.http.send(std::move(request.http));
    const auto head = co_await response.head(cancel, limit);
    switch (head.kind) {
        case core::HttpEvent::Kind::Head: break;
        case core::HttpEvent::Kind::Cancelled: co_return std::unexpected(ProviderError::cancelled());
        case core::HttpEvent::Kind::TimedOut: co_return std::unexpected(ProviderError::timeout());
        case core::HttpEvent::Kind::Failed: co_return std::unexpected(transport_error(head.failure, url));
        case core::HttpEvent::Kind::Piece:
        // A piece or the end in place of a head means that no status was ever read.
        case core::HttpEvent::Kind::End: co_return std::unexpected(ProviderError::connection_lost());
    }
    const int status = response.status();
    if (status >= 200 && status <= 299) co_return std::move(response);
    if (status >= 300 && status <= 399)
        co_return std::unexpected(ProviderError::status_error(std::uint16_t(status), std::string(kRedirected), false, false));
    // The caller's limit covered the wait for the head; from here on the client's own timeout
    // applies to each piece.
    auto body = co_await read_error_body(response, client, cancel);
    // No value means cancelled; an empty body is an empty string and still becomes a status error.
    if (!body) co_return std::unexpected(ProviderError::cancelled());
    co_return std::unexpected(hide_api_key(error_from_answer(std::uint16_t(status), *body), api_key));
}

std::optional<std::string> error_message_from_body(std::string_view text) {
    const auto object = json_object(text);
    if (!object) return std::nullopt;
    const auto kind = object->find("object");
    // The top-level form is tried first: {"object":"error","message":"m"} gives "m" whatever its
    // "error" member holds.
    if (kind != object->end() && *kind == "error" && has_string(*object, "message"))
        return object->at("message").get<std::string>();
    const auto error = object->find("error");
    if (error == object->end()) return std::nullopt;
    if (error->is_string()) return error->get<std::string>();
    if (error->is_object() && has_string(*error, "message")) return error->at("message").get<std::string>();
    return std::nullopt;
}

bool is_openai_error_object(std::string_view text) {
    const auto object = json_object(text);
    if (!object) return false;
    const auto kind = object->find("object");
    if (kind != object->end() && *kind == "error") return has_string(*object, "message");
    const auto error = object->find("error");
    if (error == object->end() || !error->is_object() || !has_string(*error, "message")) return false;
    // contains is true for a null member too, so {"error":{"message":"no key","code":null}}
    // counts, while a message alone does not.
    return error->contains("type") || error->contains("code");
}

}  // namespace tavlen::providers
