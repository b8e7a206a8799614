#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace tavlen::providers {

// The error of every provider operation.
struct ProviderError {
    enum class Kind { InvalidUrl, Unreachable, Timeout, ConnectionLost, Status, UnexpectedResponse, ServerError, Cancelled };
    Kind kind;
    // The payload text of InvalidUrl, Unreachable, UnexpectedResponse and ServerError; the body of Status.
    std::string text;
    std::uint16_t status = 0;
    bool openai_error = false;
    bool ollama_error = false;

    static ProviderError invalid_url(std::string t) { return {Kind::InvalidUrl, std::move(t)}; }
    static ProviderError unreachable(std::string t) { return {Kind::Unreachable, std::move(t)}; }
    static ProviderError timeout() { return {Kind::Timeout, {}}; }
    static ProviderError connection_lost() { return {Kind::ConnectionLost, {}}; }
    static ProviderError status_error(std::uint16_t code, std::string body, bool openai, bool ollama) {
        return {Kind::Status, std::move(body), code, openai, ollama};
    }
    static ProviderError unexpected_response(std::string t) { return {Kind::UnexpectedResponse, std::move(t)}; }
    static ProviderError server_error(std::string t) { return {Kind::ServerError, std::move(t)}; }
    static ProviderError cancelled() { return {Kind::Cancelled, {}}; }

    bool operator==(const ProviderError&) const = default;
};

std::string describe_provider_error(const ProviderError& error);

// The error with every echo of the API key in its server-given text replaced by "[key]"; no key leaves
// it as it is.
ProviderError hide_api_key(ProviderError error, const std::optional<std::string>& api_key);

// For test failure messages.
void PrintTo(const ProviderError& error, std::ostream* os);

}  // namespace tavlen::providers
