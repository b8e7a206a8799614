/*
 * Turns a ProviderError into a readable sentence and can first replace the API key in its text.
 * hide_api_key has to run before describe_provider_error, since the description copies the text as
 * it is.
 */
#include "providers/provider_error.hpp"

#include <fmt/format.h>

#include <ostream>

#include "core/secret_text.hpp"

namespace tavlen::providers {

ProviderError hide_api_key(ProviderError error, const std::optional<std::string>& api_key) {
    if (api_key) error.text = core::hide_secret(error.text, *api_key, "[key]");
    return error;
}

std::string describe_provider_error(const ProviderError& error) {
    using K = ProviderError::Kind;
    // Timeout, ConnectionLost and Cancelled have fixed sentences and leave error.text out.
    switch (error.kind) {
        case K::InvalidUrl: return fmt::format("invalid endpoint URL: {}", error.text);
        case K::Unreachable: return fmt::format("could not reach the server: {}", error.text);
        case K::Timeout: return "the server did not respond in time";
        case K::ConnectionLost: return "the connection to the server was lost";
        case K::Status: return fmt::format("the server answered {}: {}", error.status, error.text);
        case K::UnexpectedResponse: return fmt::format("unexpected response from the server: {}", error.text);
        case K::ServerError: return fmt::format("the server reported an error: {}", error.text);
        case K::Cancelled: return "cancelled";
    }
    // Reached only when the kind matches no case above.
    return error.text;
}

// GoogleTest finds this function by its name and argument type and uses it in failure messages.
void PrintTo(const ProviderError& error, std::ostream* os) { *os << "ProviderError(" << describe_provider_error(error) << ")"; }

}  // namespace tavlen::providers
