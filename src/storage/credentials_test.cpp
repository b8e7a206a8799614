/*
 * Checks the credential cache against an in-memory backend, and then the real Secret Service
 * through a separate probe program. The cache tests plant entries or a failure in the backend and
 * judge what was remembered by how far its read counter has moved. The service tests build a
 * private home and runtime folder, run the probe there, two of them inside a fresh D-Bus session,
 * and compare what it prints. They are skipped when a needed tool is not installed.
 */
#include "storage/credentials.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::storage {
namespace {

// The store in memory, counting what it is asked and failing every call while `fail` is set.
class MemoryBackend final : public CredentialBackend {
public:
    CredentialResult<std::optional<std::string>> read(std::string_view account) override {
        // Counted before the failure check, so a refused read counts too; the failed-read test
        // needs this to arrive at 2.
        ++reads;
        if (fail) return std::unexpected(*fail);
        auto it = entries.find(std::string(account));
        // An empty optional is a successful answer meaning "no entry". It must stay distinct from
        // an error, because the cache remembers the first and not the second.
        if (it == entries.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    CredentialResult<void> write(std::string_view account, std::string_view secret) override {
        if (fail) return std::unexpected(*fail);
        entries[std::string(account)] = secret;
        return {};
    }
    CredentialResult<void> remove(std::string_view account) override {
        if (fail) return std::unexpected(*fail);
        // Erasing a missing key does nothing, which gives the success that the interface asks for
        // when there is no entry.
        entries.erase(std::string(account));
        return {};
    }

    std::map<std::string, std::string> entries;
    int reads = 0;
    std::optional<CredentialError> fail;
};

// GoogleTest builds a new fixture for each test, so the read counter starts at 0 and no slot is
// filled.
class CredentialCache : public ::testing::Test {
protected:
    CredentialCache() {
        auto b = std::make_unique<MemoryBackend>();
        // Taken before the move, after which the store owns the backend. The pointer is valid only
        // as long as the store lives.
        backend = b.get();
        store = std::make_unique<CredentialStore>(std::move(b));
    }
    std::optional<std::string> get(std::string_view account) {
        auto r = store->get_credential(account);
        // The message is evaluated only when the check fails, so error() is not called on a result
        // that holds a value. A test that expects an error calls the store directly instead of
        // this helper.
        EXPECT_TRUE(r) << format_credential_error(r.error());
        return r ? *r : std::nullopt;
    }

    MemoryBackend* backend;
    std::unique_ptr<CredentialStore> store;
};

// One error of each kind, so both prefixes of the formatted text are covered. The detail given
// here has to come out unchanged after the prefix.
const CredentialError kLocked = CredentialError::denied("Couldn't access platform secure storage: Secret Service: object locked");
const CredentialError kNoBus =
    CredentialError::unavailable("Platform secure storage failure: No DBus session or Secret Service provider found");

TEST_F(CredentialCache, AnAccountIsFetchedOnceWhetherItHasAnEntryOrNot) {
    backend->entries["provider:a"] = "sk-1";
    EXPECT_EQ(get("provider:a"), "sk-1");
    EXPECT_EQ(get("provider:a"), "sk-1");
    EXPECT_EQ(backend->reads, 1);

    // Absence is remembered as well: the first lookup moves the counter from 1 to 2 and the second
    // leaves it there.
    EXPECT_EQ(get("github:token"), std::nullopt);
    EXPECT_EQ(get("github:token"), std::nullopt);
    EXPECT_EQ(backend->reads, 2);
    // The successful write replaces the remembered absence, so the next lookup returns the token
    // without a third read.
    ASSERT_TRUE(store->set_credential("github:token", "ghp"));
    EXPECT_EQ(get("github:token"), "ghp");
    EXPECT_EQ(backend->reads, 2);
}

TEST_F(CredentialCache, AFailedReadIsNotRememberedSoTheNextReadAsksAgain) {
    backend->entries["provider:a"] = "sk-1";
    backend->fail = kLocked;
    auto refused = store->get_credential("provider:a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(format_credential_error(refused.error()),
              "the OS credential store refused access: Couldn't access platform secure storage: Secret Service: "
              "object locked");
    // The refused call was read 1. With the failure lifted, the same account goes to the backend
    // again as read 2.
    backend->fail.reset();
    EXPECT_EQ(get("provider:a"), "sk-1");
    EXPECT_EQ(backend->reads, 2);
}

TEST_F(CredentialCache, ADeleteForgetsTheAccountWhateverItsOutcome) {
    backend->entries["provider:a"] = "sk-1";
    EXPECT_EQ(get("provider:a"), "sk-1");
    ASSERT_TRUE(store->delete_credential("provider:a"));
    // The delete emptied the slot, so this lookup is read 2 and finds nothing.
    EXPECT_EQ(get("provider:a"), std::nullopt);
    EXPECT_EQ(backend->reads, 2);
    ASSERT_TRUE(store->delete_credential("provider:a")) << "deleting a missing entry succeeds";

    // Planted directly in the backend, which the cache does not notice. The failing delete leaves
    // the entry in place and the slot empty, so the last lookup is read 3 and finds sk-2.
    backend->entries["provider:a"] = "sk-2";
    backend->fail = kNoBus;
    auto failed = store->delete_credential("provider:a");
    ASSERT_FALSE(failed);
    EXPECT_EQ(format_credential_error(failed.error()),
              "the OS credential store is unavailable: Platform secure storage failure: No DBus session or Secret "
              "Service provider found");
    backend->fail.reset();
    EXPECT_EQ(get("provider:a"), "sk-2");
    EXPECT_EQ(backend->reads, 3);
}

TEST_F(CredentialCache, AFailedStoreKeepsWhatTheSlotHeld) {
    // A write fills the slot without reading, which is why the counter is still 0 once "old" has
    // come back.
    ASSERT_TRUE(store->set_credential("provider:a", "old"));
    backend->fail = kLocked;
    EXPECT_FALSE(store->set_credential("provider:a", "new"));
    EXPECT_FALSE(store->set_credential("provider:b", "new"));
    backend->fail.reset();
    EXPECT_EQ(get("provider:a"), "old");
    EXPECT_EQ(backend->reads, 0);
    EXPECT_EQ(get("provider:b"), std::nullopt) << "nothing was held, so the store is asked";
    EXPECT_EQ(backend->reads, 1);
}

// ---- The real Secret Service, inside a private D-Bus session with its own keyring daemon -----------

std::string find_program(std::string_view name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        const auto p = std::filesystem::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    // An empty string tells the caller that none of the folders holds a file this process may
    // execute.
    return {};
}

class SecretService : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp, so the test body does not run and the folders below are not
        // made.
        for (const char* p : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool", "gdbus"})
            if (find_program(p).empty()) GTEST_SKIP() << p << " is not installed";
        std::filesystem::create_directories(home_.path() / "data");
        // The XDG base directory specification wants the runtime folder accessible to its owner
        // alone, hence mode 0700.
        std::filesystem::create_directories(home_.path() / "run");
        ::chmod((home_.path() / "run").c_str(), 0700);
    }

    // Nothing of the user's own session: a home, data and runtime folder of the test's own.
    std::vector<std::string> environment() const {
        // PROBE carries the path of the probe program into the shell scripts, which start it as
        // "$PROBE".
        return {"PATH=/usr/bin:/bin", "HOME=" + home_.path().string(),
                "XDG_DATA_HOME=" + (home_.path() / "data").string(),
                "XDG_RUNTIME_DIR=" + (home_.path() / "run").string(), std::string("PROBE=") + TAVLEN_CREDENTIAL_PROBE};
    }

    core::ProcessResult run(std::string program, std::vector<std::string> args, std::vector<std::string> env) {
        core::ProcessRequest request;
        request.program = std::move(program);
        request.search_path = "/usr/bin:/bin";
        request.args = std::move(args);
        request.environment = std::move(env);
        request.time_limit = std::chrono::seconds(120);
        auto r = core::run_process(request);
        EXPECT_TRUE(r) << r.error().message;
        // A process that could not be run has already failed the test; the default result lets the
        // caller's comparisons go on.
        return r ? *r : core::ProcessResult{};
    }

    testing::TempDir home_;
};

TEST_F(SecretService, StoresReadsReplacesAndDeletesAnEntryOtherClientsSee) {
    const std::string script = R"sh(set -e
echo -n test | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1
"$PROBE" set provider:abc sk-1
echo "lookup:$(secret-tool lookup service com.tavlen.desktop username provider:abc)"
"$PROBE" get provider:abc
"$PROBE" set provider:abc sk-2
"$PROBE" get provider:abc
"$PROBE" delete provider:abc
"$PROBE" get provider:abc
"$PROBE" delete provider:abc
)sh";
    // The keyring password arrives on standard input, and echo -n keeps a newline out of it. Under
    // set -e a failing probe call ends the script, so exit code 0 also covers the final delete of
    // an entry that is already gone.
    auto r = run("dbus-run-session", {"--", "sh", "-c", script}, environment());
    EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
    // The lookup line comes from secret-tool, which finds the item by its service and username
    // attributes, so it proves that other clients can see what the probe wrote.
    EXPECT_EQ(r.stdout_data, "ok\nlookup:sk-1\nvalue:sk-1\nok\nvalue:sk-2\nok\nnone\nok\n") << r.stderr_data;
}

TEST_F(SecretService, ALockedStoreRefusesAccess) {
    // With no display the unlock prompt cannot open, so the collection stays locked.
    const std::string script = R"sh(set -e
echo -n test | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1
"$PROBE" set provider:abc sk-1
gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
  --method org.freedesktop.Secret.Service.Lock "['/org/freedesktop/secrets/collection/login']" >/dev/null
"$PROBE" get provider:abc || true
)sh";
    // The refused get would end the script under set -e; "|| true" lets it finish with 0, and the
    // refusal is judged by the printed line.
    auto r = run("dbus-run-session", {"--", "sh", "-c", script}, environment());
    EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
    EXPECT_EQ(r.stdout_data,
              "ok\nerror:the OS credential store refused access: Couldn't access platform secure storage: Secret "
              "Service: object locked\n")
        << r.stderr_data;
}

TEST_F(SecretService, WithoutASessionBusAReadIsUnavailable) {
    auto env = environment();
    // Nothing listens at this path, so connecting to the session bus fails.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home_.path() / "run" / "no-bus").string());
    auto r = run(TAVLEN_CREDENTIAL_PROBE, {"get", "provider:abc"}, env);
    EXPECT_EQ(r.exit_code, 1);
    // Only the prefix is compared, because the rest is the store client's own wording.
    EXPECT_TRUE(r.stdout_data.starts_with("error:the OS credential store is unavailable: ")) << r.stdout_data;
}

}  // namespace
}  // namespace tavlen::storage
