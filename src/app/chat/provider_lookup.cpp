/*
 * Turns a stored provider into an endpoint ready for requests, and looks up or stores what was
 * learned about a chat or model. resolve_provider goes from the database to the credential store
 * to the endpoint check, and ends at the first failure with that stage's error. load_token_rate
 * answers from state.context_use when it can and fills it from the database otherwise.
 */
#include "app/chat/provider_lookup.hpp"

#include <exception>

#include "providers/think_start_map.hpp"
#include "storage/chats.hpp"
#include "storage/providers.hpp"

namespace tavlen::app {

namespace {

// What the database knows of the provider, read under one hold of the lock.
struct StoredProvider {
    storage::Provider provider;
    std::optional<std::string> credential_ref;
};

// The outer check is a failed query, the inner one a query that found no such row. The lock guard
// ends with this function, so the caller can suspend without holding the database.
std::expected<StoredProvider, CommandError> read_provider(AppState& state, const std::string& provider_id) {
    auto db = state.db.lock();
    auto provider = storage::get_provider(db->connection, provider_id);
    if (!provider) return std::unexpected(command_error_from(provider.error()));
    if (!*provider) return std::unexpected(command_error(ErrorCode::NotFound, "provider not found"));
    auto account = storage::get_credential_ref(db->connection, provider_id);
    if (!account) return std::unexpected(command_error_from(account.error()));
    return StoredProvider{std::move(**provider), std::move(*account)};
}

using SecretRead = std::expected<storage::CredentialResult<std::optional<std::string>>, std::string>;

}  // namespace

// provider_id is a reference, which a coroutine does not copy: the caller keeps the string alive
// until the database read has run.
core::Task<std::expected<providers::Endpoint, CommandError>> resolve_provider(AppState& state,
                                                                            const std::string& provider_id,
                                                                            storage::CredentialStore& credentials) {
    auto stored = read_provider(state, provider_id);
    if (!stored) co_return std::unexpected(std::move(stored.error()));

    std::optional<std::string> api_key;
    if (stored->credential_ref) {
        // Runs on another thread, so it owns its copy of the account name; credentials is only
        // referenced and must outlive the await. An exception becomes the outer error, reported as
        // Internal, while the store's own error stays in the inner result and is reported as
        // Credentials.
        auto read_secret = [&credentials, account = *stored->credential_ref]() -> SecretRead {
            try {
                return credentials.get_credential(account);
            } catch (const std::exception& e) {
                return std::unexpected(std::string(e.what()));
            }
        };
        SecretRead secret = co_await core::run_blocking_left("reading a provider's API key", std::move(read_secret));
        if (!secret) co_return std::unexpected(command_error(ErrorCode::Internal, std::move(secret.error())));
        if (!*secret)
            co_return std::unexpected(command_error(ErrorCode::Credentials, storage::format_credential_error(secret->error())));
        api_key = std::move(**secret);
    }

    // make_endpoint checks the URL and holds an empty key as none.
    auto endpoint = providers::make_endpoint(providers::provider_kind_from_stored(stored->provider.kind),
                                             stored->provider.base_url, std::move(api_key));
    if (!endpoint) co_return std::unexpected(command_error_from_provider(endpoint.error()));
    co_return std::move(*endpoint);
}

std::optional<float> load_token_rate(AppState& state, const std::string& session_id) {
    {
        auto cache = state.context_use.lock();
        if (const auto it = cache->find(session_id); it != cache->end() && it->second.token_rate.loaded)
            return it->second.token_rate.rate;
    }
    std::optional<float> rate;
    {
        auto db = state.db.lock();
        // A failed read, an absent chat and a null rate all leave the rate empty, and that answer
        // is cached too.
        if (auto read = storage::read_token_rate(db->connection, session_id); read && *read)
            rate = static_cast<float>(**read);
    }
    auto cache = state.context_use.lock();
    // Creates the chat's cache entry if there is none yet. The loaded flag is what tells a cached
    // "no rate" from a chat not looked up so far.
    TokenRateSlot& slot = (*cache)[session_id].token_rate;
    // Another caller may have loaded it meanwhile; its answer stands.
    if (!slot.loaded) slot = {true, rate};
    return slot.rate;
}

void learn_think_start(AppState& state, std::string_view provider_id, const providers::Endpoint& endpoint,
                       std::string_view model) {
    providers::learn_think_start(*state.think_starts, state.db, provider_id, endpoint, model);
}

}  // namespace tavlen::app
