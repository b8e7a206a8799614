#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

// API keys and the GitHub token live in the operating system's credential store (the freedesktop
// Secret Service), never in the database. Each secret is one item with the attributes service
// ("com.tavlen.desktop") and username (the account: "provider:{id}" or "github:token"). A process-wide
// cache remembers per account what the store said, so a secret is fetched at most once per run unless
// it is deleted through here.
//
// Every operation blocks while it talks to the store: call them only from the blocking pool, never from
// the window's main thread (the Secret Service backend refuses that thread) or an async worker.
// Secrets never appear in an error text, a log line or an item label.

namespace tavlen::storage {

inline constexpr std::string_view kCredentialService = "com.tavlen.desktop";

struct CredentialError {
    enum class Kind {
        Denied,       // the store refused access: locked, unlock prompt dismissed, no result
        Unavailable,  // anything else: no session bus or provider, D-Bus or crypto errors, not text
    };
    Kind kind = Kind::Unavailable;
    std::string detail;  // the store client's own description of the failure

    static CredentialError denied(std::string d) { return {Kind::Denied, std::move(d)}; }
    static CredentialError unavailable(std::string d) { return {Kind::Unavailable, std::move(d)}; }
    bool operator==(const CredentialError&) const = default;
};

// "the OS credential store refused access: {}" or "the OS credential store is unavailable: {}".
std::string format_credential_error(const CredentialError& e);

template <typename T>
using CredentialResult = std::expected<T, CredentialError>;

// The store itself, without a cache. Telling "no such entry" apart from a failure is the backend's job.
class CredentialBackend {
public:
    virtual ~CredentialBackend() = default;
    // The secret, or none when there is no entry.
    virtual CredentialResult<std::optional<std::string>> read(std::string_view account) = 0;
    // Creates the entry or replaces its secret.
    virtual CredentialResult<void> write(std::string_view account, std::string_view secret) = 0;
    // Removes the entry; no entry is success.
    virtual CredentialResult<void> remove(std::string_view account) = 0;
};

// The freedesktop Secret Service over libsecret on the session bus, items under `service`.
std::unique_ptr<CredentialBackend> make_secret_service_backend(std::string service = std::string(kCredentialService));

// What the cache knows of one account.
struct CachedCredential {
    enum class State { NotLoaded, Absent, Present };
    State state = State::NotLoaded;
    std::string secret;  // Present only
};

// One account's cache entry. Its mutex is held for a whole operation, store talk included, so the
// operations on one account run one at a time while other accounts proceed.
struct CredentialSlot {
    std::mutex mutex;
    CachedCredential value;
};

// The cache in front of a backend. Thread-safe; the map's own mutex is held only to find or add a slot,
// and a slot lives as long as the store.
class CredentialStore {
public:
    explicit CredentialStore(std::unique_ptr<CredentialBackend> backend);

    // The cached answer, else the store's: a found secret is remembered, and so is "no entry"; a failure
    // is not, so the next call asks again.
    CredentialResult<std::optional<std::string>> get_credential(std::string_view account);
    // On success the new secret is remembered; on failure the slot keeps what it held.
    CredentialResult<void> set_credential(std::string_view account, std::string_view secret);
    // Forgets the account first, whatever follows; deleting a missing entry succeeds.
    CredentialResult<void> delete_credential(std::string_view account);

    std::shared_ptr<CredentialSlot> credential_slot(std::string_view account);

private:
    std::unique_ptr<CredentialBackend> backend_;
    std::mutex map_mutex_;
    std::unordered_map<std::string, std::shared_ptr<CredentialSlot>> slots_;
};

// The process-wide store over the Secret Service, made on first use and never torn down.
CredentialStore& credential_cache();

// The three operations on the process-wide store.
CredentialResult<std::optional<std::string>> get_credential(std::string_view account);
CredentialResult<void> set_credential(std::string_view account, std::string_view secret);
CredentialResult<void> delete_credential(std::string_view account);

// The account name under which a model server's API key is kept.
std::string provider_credential_account(std::string_view provider_id);
inline constexpr std::string_view kGitHubTokenAccount = "github:token";

}  // namespace tavlen::storage
