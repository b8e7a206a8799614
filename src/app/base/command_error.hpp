#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavlen::storage {
struct StoreError;
}
namespace tavlen::providers {
struct ProviderError;
}

namespace tavlen::app {

// What kind of failure a command reports; the interface acts on it. The number is the stored byte.
enum class ErrorCode : std::uint8_t {
    NotFound,
    InvalidPath,
    InvalidInput,
    NeedsConfirmation,
    Cancelled,
    Provider,
    Credentials,
    Conflict,
    Protected,
    Git,
    GitHub,
    Busy,
    Storage,
    Internal,
};

// The JSON texts of the codes, in the order of ErrorCode.
inline constexpr std::array<std::string_view, 14> kErrorCodeTexts = {
    "not_found", "invalid_path", "invalid_input", "needs_confirmation", "cancelled", "provider", "credentials",
    "conflict",  "protected",    "git",           "git_hub",            "busy",      "storage",  "internal",
};

constexpr std::string_view error_code_text(ErrorCode code) { return kErrorCodeTexts[static_cast<std::size_t>(code)]; }

// The error every command returns: a short lower-case sentence for the user and its code.
struct CommandError {
    std::string message;
    ErrorCode code = ErrorCode::Internal;

    bool operator==(const CommandError&) const = default;
};

inline CommandError command_error(ErrorCode code, std::string message) { return {std::move(message), code}; }

// Writes {"code":<code text>,"message":<message>}, the two keys in this order, as compact JSON text.
std::string serialize_command_error(const CommandError& error);

// A storage failure in a command: code storage with the error's display text.
CommandError command_error_from(const storage::StoreError& error);

// A model-server failure in a command: its text, with the code invalid_input for a bad base URL,
// cancelled for a cancelled request and provider for the rest.
CommandError command_error_from_provider(const providers::ProviderError& error);

}  // namespace tavlen::app
