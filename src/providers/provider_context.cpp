/*
 * Builds the context that model requests share: limits become HTTP client settings, the settings
 * become a client, and new empty collections are set beside it. Both free functions end in the
 * constructor that takes finished settings. The pinned variant starts from an existing client's
 * settings instead of deriving them from the limits.
 */
#include "providers/provider_context.hpp"

#include <stdexcept>
#include <string>

namespace tavlen::providers {

namespace {

// The exception cannot leave the noexcept broken_invariant that calls this, so std::terminate runs
// and no caller can catch it.
[[noreturn]] void raise_logic_error(const std::string& message) { throw std::logic_error(message); }

// Ends the process through the terminate handler, which writes the crash report with this message.
[[noreturn]] void broken_invariant(const std::string& message) noexcept { raise_logic_error(message); }

core::HttpClientSettings client_settings(const ProviderLimits& limits, core::DestinationGuard guard) {
    core::HttpClientSettings settings;
    settings.user_agent = "Tavlen/" TAVLEN_VERSION;
    settings.connect_timeout = limits.connect_timeout;
    settings.keepalive_idle = limits.keepalive_idle;
    settings.destination_guard = std::move(guard);
    return settings;
}

core::HttpClient build_client(core::HttpClientSettings settings) {
    auto client = core::HttpClient::create(std::move(settings));
    // Invariant: the client's settings are fixed and valid; only a broken library fails here.
    if (!client) broken_invariant("HTTP client configuration is valid: " + client.error());
    // The explicit move is needed because *client is part of a local object, which a plain return
    // would copy.
    return std::move(*client);
}

}  // namespace

ProviderContext::ProviderContext(ProviderLimits limits_in, core::DestinationGuard destination_guard)
    : ProviderContext(limits_in, client_settings(limits_in, std::move(destination_guard))) {}

// Every context built here gets collections of its own, while a copy of a context shares them
// through the pointers.
ProviderContext::ProviderContext(ProviderLimits limits_in, core::HttpClientSettings settings)
    : client{build_client(std::move(settings)), limits_in.error_body_limit,
             limits_in.error_body_piece_timeout},
      stream_options_refused(std::make_shared<ServerSet>()),
      llama_cpp_servers(std::make_shared<ServerSet>()),
      think_starts(std::make_shared<core::Guarded<ThinkStartMap>>()),
      first_data_timeout(limits_in.first_data_timeout),
      line_timeout(limits_in.line_timeout),
      limits(limits_in) {}

ProviderContext new_provider_context(ProviderLimits limits, core::DestinationGuard destination_guard) {
    return ProviderContext(limits, std::move(destination_guard));
}

ProviderContext pinned_provider_context(const ProviderContext& shared, const std::string& host, std::uint16_t port,
                                        const std::string& address) {
    core::HttpClientSettings settings = shared.client.http.settings();
    // Replaces any earlier pins. Colons separate the three parts, which is why an IPv6 address
    // needs its brackets.
    settings.pinned_names = {host + ":" + std::to_string(port) + ":" + address};
    return ProviderContext(shared.limits, std::move(settings));
}

}  // namespace tavlen::providers
