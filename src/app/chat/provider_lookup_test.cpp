/*
 * Runs the provider lookup against a real database in a temporary folder, with a map standing in
 * for the credential store. The fixture's helpers insert rows with plain SQL, past the checks that
 * saving a provider would make, and then call the lookup as a caller would. Whether a key arrived
 * is judged by the header that a local scripted server receives. The last test needs no fixture:
 * it only checks how provider errors are turned into command errors.
 */
#include "app/chat/provider_lookup.hpp"

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "providers/provider_error.hpp"
#include "providers/provider_http.hpp"
#include "storage/chats.hpp"
#include "storage/database.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

// The credential store as a map; an account that is not in it has no entry.
class MemoryBackend final : public storage::CredentialBackend {
public:
    explicit MemoryBackend(std::map<std::string, std::string> secrets) : secrets_(std::move(secrets)) {}
    // An absent account gives a successful result without a value, whereas an account stored with
    // an empty secret gives an empty string. The lookup must treat both as no key, so the two have
    // to stay distinct here.
    storage::CredentialResult<std::optional<std::string>> read(std::string_view account) override {
        const auto it = secrets_.find(std::string(account));
        if (it == secrets_.end()) return std::optional<std::string>{};
        return it->second;
    }
    // Writes and removals report success but leave the map alone; the secrets stay as the fixture
    // set them.
    storage::CredentialResult<void> write(std::string_view, std::string_view) override { return {}; }
    storage::CredentialResult<void> remove(std::string_view) override { return {}; }

private:
    std::map<std::string, std::string> secrets_;
};

class ProviderLookup : public ::testing::Test {
protected:
    ProviderLookup() {
        // EXPECT, not ASSERT: the fatal assertions return from the function, which a constructor
        // does not allow.
        auto db = storage::open_database(dir.path() / "tavlen.sqlite");
        EXPECT_TRUE(db) << db.error().text();
        state = std::make_unique<AppState>(core::UniqueFd{}, std::move(*db), dir.path(),
                                           providers::ProviderContext({}, core::loopback_only_guard()));
    }

    void sql(const std::string& statements) {
        // The lock lives in a temporary that ends with this statement, so the database is free
        // again when the code under test locks it.
        auto r = state->db.lock()->connection.execute_batch(statements);
        ASSERT_TRUE(r) << r.error().text();
    }

    // A null credential_ref is stored as NULL: such a provider names no account, and
    // resolve_provider then skips the credential store.
    void add_provider(const std::string& id, const std::string& base, const char* credential_ref) {
        sql("INSERT INTO providers (id, name, kind, base_url, scope, credential_ref, created_at, updated_at) VALUES ('" +
            id + "', 'p', 'ollama', '" + base + "', 'loopback', " + (credential_ref ? "'" + std::string(credential_ref) + "'" : "NULL") +
            ", 't', 't')");
    }

    // Blocks the test until the coroutine is done, which also keeps id alive for it. Passing the
    // fixture's store keeps the test away from the process-wide one.
    std::expected<providers::Endpoint, CommandError> resolve(const std::string& id) {
        return core::block_on<std::expected<providers::Endpoint, CommandError>>(
            [&] { return resolve_provider(*state, id, credentials); });
    }

    // Members are destroyed in reverse order, so the state with its open database goes before the
    // folder that holds the file.
    testing::TempDir dir;
    std::unique_ptr<AppState> state;
    storage::CredentialStore credentials{std::make_unique<MemoryBackend>(
        std::map<std::string, std::string>{{"provider:keyed", "sk-1"}, {"provider:blank", ""}})};
};

TEST_F(ProviderLookup, AnUnknownProviderIsNotFound) {
    const auto r = resolve("nope");
    ASSERT_FALSE(r);
    EXPECT_EQ(serialize_command_error(r.error()), R"({"code":"not_found","message":"provider not found"})");
}

TEST_F(ProviderLookup, TheKeyComesFromTheCredentialStoreAndAMissingOrEmptySecretMeansNone) {
    testing::ScriptedServer server;
    server.set_default({"GET", "/api/tags"}, testing::ScriptedAnswer::json(200, {{"models", nlohmann::json::array()}}));
    // Four ways to a key or to none: a stored secret, a reference without an entry, an entry with
    // an empty secret, and no reference. Only the first may send an Authorization header.
    const struct {
        const char* id;
        const char* ref;
        std::optional<std::string> authorization;
    } cases[] = {
        {"keyed", "provider:keyed", "Bearer sk-1"},
        {"missing", "provider:missing", std::nullopt},
        {"blank", "provider:blank", std::nullopt},
        {"none", nullptr, std::nullopt},
    };
    for (const auto& c : cases) add_provider(c.id, server.base_url(), c.ref);
    for (const auto& c : cases) {
        const auto endpoint = resolve(c.id);
        ASSERT_TRUE(endpoint) << c.id << ": " << endpoint.error().message;
        EXPECT_EQ(endpoint->kind, providers::ProviderKind::Ollama);
        auto request = providers::join_base_url(state->provider_context.client, *endpoint, "GET", "api/tags");
        const auto sent = core::block_on<std::expected<providers::ProviderResponse, providers::ProviderError>>(
            [&] { return providers::send_request(std::move(request), std::chrono::seconds(30), core::CancelToken()); });
        ASSERT_TRUE(sent) << c.id;
        // The request was awaited above, so the newest one the server recorded belongs to this
        // case.
        EXPECT_EQ(server.requests().back().header("Authorization"), c.authorization) << c.id;
    }
}

// The row goes in by SQL with a scheme the check refuses, so the error can only come up when the
// endpoint is built.
TEST_F(ProviderLookup, AStoredBaseUrlThatNoLongerPassesIsInvalidInput) {
    add_provider("bad", "ftp://127.0.0.1/", nullptr);
    const auto r = resolve("bad");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::InvalidInput);
    EXPECT_TRUE(r.error().message.starts_with("invalid endpoint URL: ")) << r.error().message;
}

TEST_F(ProviderLookup, ATokenRateIsReadFromTheDatabaseOncePerChatEvenWhenNull) {
    add_provider("p", "http://127.0.0.1:1", nullptr);
    sql("INSERT INTO chat_sessions (id, provider_id, model_id, title, created_at, updated_at) VALUES "
        "('empty', 'p', 'm', 't', 't', 't'), ('rated', 'p', 'm', 't', 't', 't');"
        "UPDATE chat_sessions SET token_rate = 2.5 WHERE id = 'rated'");
    EXPECT_EQ(load_token_rate(*state, "empty"), std::nullopt);
    EXPECT_EQ(load_token_rate(*state, "rated"), 2.5f);
    EXPECT_EQ(load_token_rate(*state, "gone"), std::nullopt);
    // Changes both rows behind the cache. "empty" must still answer none although its row now
    // holds 1.5, which shows that a missing rate is remembered like a real one.
    sql("UPDATE chat_sessions SET token_rate = 1.5");
    EXPECT_EQ(load_token_rate(*state, "empty"), std::nullopt);
    EXPECT_EQ(load_token_rate(*state, "rated"), 2.5f);
}

TEST(ProviderCommandErrors, CodesFollowTheKindAndTheMessageIsTheErrorText) {
    using providers::ProviderError;
    const struct {
        ProviderError error;
        const char* json;
    } cases[] = {
        {ProviderError::invalid_url("empty host"), R"({"code":"invalid_input","message":"invalid endpoint URL: empty host"})"},
        {ProviderError::cancelled(), R"({"code":"cancelled","message":"cancelled"})"},
        {ProviderError::timeout(), R"({"code":"provider","message":"the server did not respond in time"})"},
        {ProviderError::status_error(500, "boom", false, false), R"({"code":"provider","message":"the server answered 500: boom"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(serialize_command_error(command_error_from_provider(c.error)), c.json);
}

}  // namespace
}  // namespace tavlen::app
