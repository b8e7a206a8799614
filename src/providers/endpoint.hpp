#pragma once

#include "core/url.hpp"
#include "providers/provider_error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavlen::providers {

enum class ProviderKind { OpenAiCompatible, Ollama };
enum class ProviderScope { Loopback, Private, Tailscale, Public };

// A model server's normalised base URL, its optional API key (never empty, never trimmed) and protocol.
struct Endpoint {
    core::Url base_url;
    std::optional<std::string> api_key;
    ProviderKind kind = ProviderKind::OpenAiCompatible;
};

}  // namespace tavlen::providers
