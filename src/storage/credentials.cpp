/*
 * Keeps secrets by account name in the desktop's Secret Service through libsecret, with an
 * in-memory cache in front. The free functions forward to one process-wide store, which locks the
 * account's slot, answers from it when it can and otherwise calls the backend with that lock still
 * held. Each backend operation connects, searches for the single matching item and then acts on
 * it. Failures from libsecret are reduced to two kinds, denied and unavailable, before they leave
 * the backend.
 */
#include "storage/credentials.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "core/utf8.hpp"

namespace tavlen::storage {

// The return after the switch gives the bare detail for a kind value that has no case.
std::string format_credential_error(const CredentialError& e) {
    switch (e.kind) {
        case CredentialError::Kind::Denied:
            return fmt::format("the OS credential store refused access: {}", e.detail);
        case CredentialError::Kind::Unavailable:
            return fmt::format("the OS credential store is unavailable: {}", e.detail);
    }
    return e.detail;
}

// An id "abc" gives "provider:abc". The result is the lookup key of stored entries, so with
// another format the existing ones would no longer be found.
std::string provider_credential_account(std::string_view provider_id) {
    return fmt::format("provider:{}", provider_id);
}

namespace {

// ---- Secret Service ------------------------------------------------------------------------------

// Items are matched by their two attributes alone (no schema-name attribute), so an entry made by
// another client with the same service and username is the same entry.
const SecretSchema kSchema = {
    "com.tavlen.desktop.Credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// unique_ptr skips its deleter for null, so an ErrorPtr may be built from an error that was never
// set.
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Drops one reference, so the pointer wrapped with it must own one.
struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct HashUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
// Owns the list nodes and one reference to each item. Item pointers taken from the list are
// borrowed and valid only while this object lives.
struct ItemList {
    GList* list = nullptr;
    ~ItemList() { g_list_free_full(list, g_object_unref); }
};

// For cases where the store answered but the secret stayed out of reach, such as a locked item or
// a dismissed prompt.
CredentialError denied(std::string_view cause) {
    return CredentialError::denied(fmt::format("Couldn't access platform secure storage: {}", cause));
}
CredentialError failure(std::string_view cause) {
    return CredentialError::unavailable(fmt::format("Platform secure storage failure: {}", cause));
}

// The argument must not be null. Domain and code are compared together because a code number has
// meaning only within its domain. The message is copied into new text, so the caller may free the
// error right after the call.
CredentialError from_gerror(const GError* e) {
    if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) return denied("Secret Service: object locked");
    if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED)
        return denied("Secret Service: unlock prompt was dismissed");
    // These two codes mean that nobody owns the requested bus name, which gets a fixed text. Other
    // bus errors keep their own message.
    if (e->domain == G_DBUS_ERROR) {
        if (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER)
            return failure("No DBus session or Secret Service provider found");
        return failure(fmt::format("DBus error: {}", e->message));
    }
    return failure(e->message ? e->message : "unknown error");
}

class SecretServiceBackend final : public CredentialBackend {
public:
    explicit SecretServiceBackend(std::string service) : service_(std::move(service)) {}

    // An empty optional means that no item exists, while an item holding an empty secret gives an
    // empty string.
    CredentialResult<std::optional<std::string>> read(std::string_view account) override {
        auto service = connect();
        if (!service) return std::unexpected(service.error());
        ItemList items;
        // SEARCH_ALL makes duplicates visible instead of returning just the first match, UNLOCK
        // may prompt the user, and without LOAD_SECRETS the items would arrive without their
        // secret.
        auto found = search(service->get(), account,
                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                           SECRET_SEARCH_LOAD_SECRETS),
                            items);
        if (!found) return std::unexpected(found.error());
        if (*found == nullptr) return std::optional<std::string>();
        SecretItem* item = *found;
        // The search can return an item that is still locked despite the unlock flag, so the state
        // is checked before the secret is used.
        if (secret_item_get_locked(item)) return std::unexpected(denied("Secret Service: object locked"));
        std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
        if (!value) return std::unexpected(denied("Secret Service: no result found"));
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        // The length is passed explicitly so that a zero byte inside the secret does not cut it
        // short.
        std::string secret(bytes ? bytes : "", bytes ? length : 0);
        // Another client can write the same entry, so the bytes are checked before they are handed
        // out as text.
        if (!core::is_valid_utf8(secret)) return std::unexpected(CredentialError::unavailable("Data is not UTF-8 encoded"));
        return std::optional<std::string>(std::move(secret));
    }

    // Updates the matching item in place, or creates one when there is none, so repeated writes do
    // not pile up duplicates that search would reject.
    CredentialResult<void> write(std::string_view account, std::string_view secret) override {
        auto service = connect();
        if (!service) return std::unexpected(service.error());
        ItemList items;
        auto found = search(service->get(), account, SECRET_SEARCH_ALL, items);
        if (!found) return std::unexpected(found.error());
        std::unique_ptr<SecretValue, ValueUnref> value(
            secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
        GError* raw = nullptr;
        if (*found != nullptr) {
            // Replace the existing item's secret, unlocking it first when needed.
            if (secret_item_get_locked(*found)) {
                // A one-node list on the stack, enough for the call to unlock just this item. It
                // must not be freed as a GList.
                GList one = {*found, nullptr, nullptr};
                secret_service_unlock_sync(service->get(), &one, nullptr, nullptr, &raw);
                if (raw) return std::unexpected(from_gerror(ErrorPtr(raw).get()));
                // A call without an error does not prove that the item opened, so its state is
                // read again.
                if (secret_item_get_locked(*found)) return std::unexpected(denied("Secret Service: object locked"));
            }
            // Changes the secret alone; the item's label and attributes stay as they are.
            if (!secret_item_set_secret_sync(*found, value.get(), nullptr, &raw))
                return std::unexpected(from_gerror(ErrorPtr(raw).get()));
            return {};
        }
        std::unique_ptr<GHashTable, HashUnref> attributes(attributes_for(account));
        const std::string label = fmt::format("Tavlen credential {}", account);
        // The call can return false without setting an error, hence the fallback text when raw is
        // null.
        if (!secret_service_store_sync(service->get(), &kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                       label.c_str(), value.get(), nullptr, &raw))
            return std::unexpected(raw ? from_gerror(ErrorPtr(raw).get()) : denied("Secret Service: no result found"));
        return {};
    }

    // Removing an entry that does not exist succeeds, so a caller may repeat the call.
    CredentialResult<void> remove(std::string_view account) override {
        auto service = connect();
        if (!service) return std::unexpected(service.error());
        ItemList items;
        auto found = search(service->get(), account, SECRET_SEARCH_ALL, items);
        if (!found) return std::unexpected(found.error());
        if (*found == nullptr) return {};
        GError* raw = nullptr;
        if (!secret_item_delete_sync(*found, nullptr, &raw)) {
            ErrorPtr e(raw);
            // The item can vanish between the search and the deletion. The wanted state is then
            // already reached, so this counts as success.
            if (e && e->domain == SECRET_ERROR && e->code == SECRET_ERROR_NO_SUCH_OBJECT) return {};
            return std::unexpected(e ? from_gerror(e.get()) : failure("the item was not deleted"));
        }
        return {};
    }

private:
    // Returns an owned reference to the service with a session open for transferring secrets.
    // Every backend operation starts here, so the thread check covers them all.
    CredentialResult<ObjectPtr<SecretService>> connect() {
        // The window's thread owns the default main context while the window runs; a blocking call
        // there would freeze the window, so it is refused outright.
        if (g_main_context_is_owner(g_main_context_default()))
            return std::unexpected(failure("the credential store must not be used from the window's thread"));
        GError* raw = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
        if (service == nullptr) {
            ErrorPtr e(raw);
            // A locked error keeps its denied kind; other connection failures share one
            // unavailable text.
            if (e && e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) return std::unexpected(from_gerror(e.get()));
            return std::unexpected(failure("No DBus session or Secret Service provider found"));
        }
        return ObjectPtr<SecretService>(service);
    }

    // The caller owns the returned table. The view is copied first because libsecret needs a
    // zero-terminated string, and the final nullptr ends the argument list.
    GHashTable* attributes_for(std::string_view account) const {
        const std::string name(account);
        return secret_attributes_build(&kSchema, "service", service_.c_str(), "username", name.c_str(), nullptr);
    }

    // The one item of the entry, or null when there is none; several items are an error.
    CredentialResult<SecretItem*> search(SecretService* service, std::string_view account, SecretSearchFlags flags,
                                         ItemList& items) {
        std::unique_ptr<GHashTable, HashUnref> attributes(attributes_for(account));
        GError* raw = nullptr;
        // The list goes straight into the caller's ItemList, so it is freed on the error returns
        // too.
        items.list = secret_service_search_sync(service, &kSchema, attributes.get(), flags, nullptr, &raw);
        if (raw) return std::unexpected(from_gerror(ErrorPtr(raw).get()));
        const guint count = g_list_length(items.list);
        if (count == 0) return nullptr;
        // Picking one of several matches could read or overwrite the wrong secret, so the error
        // lists their object paths instead. Two matches give "Entry is matched by 2 credentials: "
        // and both paths separated by a comma.
        if (count > 1) {
            std::string paths;
            for (GList* l = items.list; l; l = l->next) {
                if (!paths.empty()) paths += ", ";
                paths += g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data));
            }
            return std::unexpected(
                CredentialError::unavailable(fmt::format("Entry is matched by {} credentials: {}", count, paths)));
        }
        // Borrowed from items, which the caller must keep alive while it uses the pointer.
        return static_cast<SecretItem*>(items.list->data);
    }

    std::string service_;
};

}  // namespace

// Does not touch the bus: the connection is made by the first operation.
std::unique_ptr<CredentialBackend> make_secret_service_backend(std::string service) {
    return std::make_unique<SecretServiceBackend>(std::move(service));
}

// ---- The cache ---------------------------------------------------------------------------------------

CredentialStore::CredentialStore(std::unique_ptr<CredentialBackend> backend) : backend_(std::move(backend)) {}

// The map lock covers just the lookup, so a slow backend call for one account does not hold up
// others. The shared pointer keeps the slot usable after that lock is released.
std::shared_ptr<CredentialSlot> CredentialStore::credential_slot(std::string_view account) {
    std::lock_guard lock(map_mutex_);
    auto [it, added] = slots_.try_emplace(std::string(account));
    if (added) it->second = std::make_shared<CredentialSlot>();
    return it->second;
}

// The slot lock stays held during the backend read, so when two threads ask first for the same
// account, one reads and the other then finds the cached answer. Once cached, changes made by
// other programs are not noticed.
CredentialResult<std::optional<std::string>> CredentialStore::get_credential(std::string_view account) {
    auto slot = credential_slot(account);
    std::lock_guard lock(slot->mutex);
    switch (slot->value.state) {
        case CachedCredential::State::Absent:
            return std::optional<std::string>();
        case CachedCredential::State::Present:
            return std::optional<std::string>(slot->value.secret);
        case CachedCredential::State::NotLoaded:
            break;
    }
    auto read = backend_->read(account);
    if (!read) return std::unexpected(std::move(read.error()));  // never cached: the next call asks again
    if (*read) {
        slot->value = {CachedCredential::State::Present, **read};
    } else {
        // Absence is cached as well, which spares a bus round trip for accounts without a secret.
        slot->value = {CachedCredential::State::Absent, {}};
    }
    return read;
}

CredentialResult<void> CredentialStore::set_credential(std::string_view account, std::string_view secret) {
    auto slot = credential_slot(account);
    std::lock_guard lock(slot->mutex);
    // The store is written before the cache, so a failed write leaves the slot as it was.
    if (auto w = backend_->write(account, secret); !w) return w;
    slot->value = {CachedCredential::State::Present, std::string(secret)};
    return {};
}

CredentialResult<void> CredentialStore::delete_credential(std::string_view account) {
    auto slot = credential_slot(account);
    std::lock_guard lock(slot->mutex);
    // Clearing comes before the removal, so the cached secret is dropped even if the backend then
    // fails.
    slot->value = {};
    return backend_->remove(account);
}

// The store is built on first use, and C++ makes that initialization happen once even when several
// threads arrive together.
CredentialStore& credential_cache() {
    static CredentialStore store(make_secret_service_backend());
    return store;
}

CredentialResult<std::optional<std::string>> get_credential(std::string_view account) {
    return credential_cache().get_credential(account);
}
CredentialResult<void> set_credential(std::string_view account, std::string_view secret) {
    return credential_cache().set_credential(account, secret);
}
CredentialResult<void> delete_credential(std::string_view account) {
    return credential_cache().delete_credential(account);
}

}  // namespace tavlen::storage
