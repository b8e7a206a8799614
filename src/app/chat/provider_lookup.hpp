#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/app_state.hpp"
#include "app/base/command_error.hpp"
#include "core/runtime.hpp"
#include "providers/endpoint.hpp"
#include "storage/credentials.hpp"

// What a caller needs around a chat request besides the request: the endpoint of a stored provider with
// its API key, the chat's learned token rate, and storing what replies taught about how a model starts.
namespace tavlen::app {

// The endpoint of the stored provider with its API key (none when the credential store holds no secret
// or an empty one). The database lock is let go before the credential store, which is read on the
// blocking pool, is asked. Errors: not_found "provider not found", storage, credentials, internal (the
// blocking task failed) and invalid_input for a stored base URL that no longer passes the check.
// `credentials` is the process-wide store but for tests.
core::Task<std::expected<providers::Endpoint, CommandError>> resolve_provider(
    AppState& state, const std::string& provider_id, storage::CredentialStore& credentials = storage::credential_cache());

// The chat's characters-per-token rate, read from the database once per chat and then from the chat's
// context cache. Database trouble reads as none. Never holds the cache lock and the database lock
// together.
std::optional<float> load_token_rate(AppState& state, const std::string& session_id);

// Stores the start the model's replies were last seen to take, when it is new and the provider still
// points at the endpoint's server. Never fails; storage trouble is one line on standard error.
void learn_think_start(AppState& state, std::string_view provider_id, const providers::Endpoint& endpoint,
                       std::string_view model);

}  // namespace tavlen::app
