/*
 * Runs app_setup on temporary data folders with a fake shell and checks what it leaves behind: a
 * dialog and an exit code after a failure, or the registered states, the held lock and the settled
 * database after a success. A test usually fills the folder or the database first, starts, and
 * then reads the app's state or the requests the shell recorded. The watchdog starter is replaced
 * by a callback, so no watchdog thread runs and tests can call its host themselves. A runtime is
 * stopped before the app that uses it is destroyed.
 */
#include "app/commands/setup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/crash_reports.hpp"
#include "app/base/watchdog.hpp"
#include "core/runtime.hpp"
#include "providers/provider_http.hpp"
#include "providers/think_start_map.hpp"
#include "storage/chats.hpp"
#include "storage/database.hpp"
#include "storage/settings.hpp"
#include "storage/workspaces.hpp"
#include "testing/fake_shell.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;
using DialogKind = Shell::DialogKind;

// Whether another open file could take the lock now, as a second copy would.
bool lock_is_free(const fs::path& lock_file) {
    // Opens without O_CREAT, so the probe never makes the lock file itself. A flock lock belongs
    // to the open file, not to the process, so this second open conflicts even with a lock this
    // same process holds.
    const int fd = ::open(lock_file.c_str(), O_WRONLY | O_CLOEXEC);
    // A file that is missing or is a folder cannot be opened for writing and counts as free, since
    // nobody can be holding a lock through it.
    if (fd < 0) return true;
    // LOCK_NB makes a held lock fail at once instead of blocking the test. If the probe does get
    // the lock, closing the descriptor gives it back.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// Another process holding the lock on the data folder until it is destroyed.
class LockHolder {
public:
    // Forks a child that takes the lock and reports over the ready pipe, then sleeps on the
    // release pipe until the destructor closes it. The constructor returns only after the child
    // has reported or ended, so held() is final from then on.
    explicit LockHolder(const fs::path& lock_file) {
        int ready[2];
        int release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls in the child of a threaded test.
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(lock_file.c_str(), O_WRONLY | O_CREAT, 0666);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            // No byte is ever sent: the read returns at end of file, once the parent closes its
            // write end. That works only because the child closed its own copy of that end first;
            // otherwise it would keep itself waiting.
            char byte;
            (void)!::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char ok = '0';
        // The parent has closed its copy of the write end, so a child that dies before reporting
        // gives a read of 0 and held_ stays false instead of the test hanging. The same happens
        // when fork fails.
        held_ = ::read(ready[0], &ok, 1) == 1 && ok == '1';
        ::close(ready[0]);
    }
    // The pipe must close before the wait, because the child exits only at end of file; waiting
    // first would never return. If the pipes could not be made, both members are still -1 and
    // nothing is done.
    ~LockHolder() {
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

// Holds one shell, one runtime and one app, enough for a single start; tests that start several
// times build their own set for each round.
class Setup : public ::testing::Test {
protected:
    void TearDown() override {
        // Stops the runtime while app is still alive. A successful start puts the queue worker,
        // which refers to app, on this runtime, and app is declared after runtime and so destroyed
        // before it.
        runtime.stop();
        shell.end_loop();
    }

    // A subfolder that does not exist until a test, prepare or the start creates it, so a plain
    // start also covers making the data folder.
    fs::path data() const { return dir.path() / "data"; }

    // Runs the set-up step on the data folder; the watchdog thread is not started, only recorded.
    void start(std::expected<fs::path, std::string> folder,
               core::DestinationGuard guard = core::loopback_only_guard()) {
        app_setup(
            app, std::move(folder),
            [this](std::shared_ptr<WatchdogHost> h, std::shared_ptr<Heartbeat>) {
                // Starting the watchdog is the last step of app_setup, so a non-null host shows
                // that the start ran to its end, and a null one that it gave up earlier.
                watchdog_host = std::move(h);
                return true;
            },
            std::move(guard));
    }
    void start() { start(data()); }

    // Writes a database in the data folder before the start.
    void prepare(const std::function<void(storage::Connection&)>& fill) {
        fs::create_directories(data());
        // The database is local to this function and gone when it returns, so start() opens the
        // file afresh, as after an earlier run. A failed ASSERT here or in fill leaves only that
        // function; the test itself goes on.
        auto db = storage::open_database(data() / "tavlen.sqlite");
        ASSERT_TRUE(db) << db.error().text();
        fill(db->connection);
    }

    std::vector<std::string> open_workspaces() {
        auto db = app.state()->db.lock();
        auto ids = storage::load_open_workspaces(db->connection);
        EXPECT_TRUE(ids) << ids.error().text();
        // A failed read is recorded as a test failure above and then yields an empty list, so the
        // caller can go on without reading a missing value.
        return ids.value_or(std::vector<std::string>{});
    }

    // The order matters: app refers to shell and runtime, so it is declared after them and
    // destroyed before them.
    testing::TempDir dir;
    testing::FakeShell shell;
    core::Runtime runtime{1, 1};
    App app{shell, runtime};
    std::shared_ptr<WatchdogHost> watchdog_host;
};

TEST_F(Setup, AnotherCopyHoldingTheLockEndsWithItsDialogAndLeavesTheDatabaseAlone) {
    // The child's open creates the lock file but not its folder, so the folder has to be there
    // first.
    fs::create_directories(data());
    LockHolder other(data() / "tavlen.lock");
    ASSERT_TRUE(other.held());

    start();

    ASSERT_EQ(shell.dialogs().size(), 1u);
    const auto dialog = shell.dialogs()[0];
    EXPECT_EQ(dialog.title, "Tavlen");
    EXPECT_EQ(dialog.text, "Tavlen is already running. Another copy is using its data folder, " + data().string() + ".");
    EXPECT_EQ(dialog.kind, DialogKind::Info);
    EXPECT_FALSE(shell.exit_code().has_value()) << "the process ends only when the dialog is closed";
    dialog.on_closed();
    EXPECT_EQ(shell.requests(), (std::vector<std::string>{"hide", "blank", "quit 0"}));
    // The lock is claimed before the database is opened, so a second copy must not even create the
    // file.
    EXPECT_FALSE(fs::exists(data() / "tavlen.sqlite"));
    EXPECT_EQ(app.state(), nullptr);
    EXPECT_EQ(app.remote(), nullptr);
    EXPECT_EQ(watchdog_host, nullptr);
}

TEST_F(Setup, FailuresToStartShowTheirReasonAndExitWithOne) {
    struct Case {
        const char* name;
        std::function<std::expected<fs::path, std::string>(const fs::path& data)> prepare;
        std::function<std::string(const fs::path& data)> text;
    };
    // Each case's prepare breaks the folder in its own way and returns what app_setup is given;
    // text builds the expected message from the same path, which differs with every temporary
    // folder.
    const std::vector<Case> cases = {
        {"data directory unknown",
         [](const fs::path&) -> std::expected<fs::path, std::string> {
             return std::unexpected(std::string("the home folder is not known"));
         },
         [](const fs::path&) { return std::string("Could not use the data folder (not found): the home folder is not known"); }},
        {"data folder under a file",
         [](const fs::path& data) -> std::expected<fs::path, std::string> {
             fs::create_directories(data);
             std::ofstream(data / "file") << "x";
             // A path below a regular file makes create_directories fail, so this case ends before
             // the crash folder or the lock is touched.
             return data / "file" / "inner";
         },
         [](const fs::path& data) {
             return "Could not use the data folder " + (data / "file" / "inner").string() + ": Not a directory";
         }},
        {"lock file is a folder",
         [](const fs::path& data) -> std::expected<fs::path, std::string> {
             // Here the data folder itself is fine and the failure comes later, when a folder
             // standing at the lock file's path is opened for writing.
             fs::create_directories(data / "tavlen.lock");
             return data;
         },
         [](const fs::path& data) { return "Could not use the data folder " + data.string() + ": Is a directory"; }},
        {"database newer than this build",
         [](const fs::path& data) -> std::expected<fs::path, std::string> {
             fs::create_directories(data);
             sqlite3* raw = nullptr;
             sqlite3_open((data / "tavlen.sqlite").c_str(), &raw);
             storage::Connection c(raw);
             // Version 32 is one above the supported 31, the smallest that must be refused. This
             // is the only case that gets as far as taking the lock, so only here does the
             // free-lock check below show that a failed database open releases it; in the others
             // the lock file cannot be opened.
             EXPECT_TRUE(c.execute_batch("PRAGMA user_version = 32"));
             return data;
         },
         [](const fs::path& data) {
             return "Could not open the database " + (data / "tavlen.sqlite").string() +
                    ": database schema version 32 is newer than this build supports (31)";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir folder;
        const fs::path data = folder.path() / "data";
        testing::FakeShell own_shell;
        core::Runtime own_runtime(1, 1);
        App own_app(own_shell, own_runtime);

        app_setup(own_app, c.prepare(data), [](auto, auto) { return true; });

        ASSERT_EQ(own_shell.dialogs().size(), 1u);
        const auto dialog = own_shell.dialogs()[0];
        EXPECT_EQ(dialog.title, "Tavlen could not start");
        EXPECT_EQ(dialog.text, c.text(data));
        EXPECT_EQ(dialog.kind, DialogKind::Error);
        // A newer build can start while this dialog is still open.
        EXPECT_TRUE(lock_is_free(data / "tavlen.lock"));
        dialog.on_closed();
        EXPECT_EQ(own_shell.requests(), (std::vector<std::string>{"hide", "blank", "quit 1"}));
        EXPECT_EQ(own_app.state(), nullptr);
        EXPECT_EQ(own_app.remote(), nullptr);
        own_runtime.stop();
    }
}

TEST_F(Setup, AStartHoldsTheLockOnACloseOnExecFileAndRegistersBothStates) {
    start();

    EXPECT_TRUE(shell.dialogs().empty());
    EXPECT_TRUE(shell.requests().empty());
    AppState* state = app.state();
    ASSERT_NE(state, nullptr);
    ASSERT_NE(app.remote(), nullptr);
    EXPECT_EQ(state->data_dir, data());
    EXPECT_FALSE(lock_is_free(data() / "tavlen.lock"));
    EXPECT_TRUE(::fcntl(state->lock_file.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(state->db.lock()->schema_version, 31u);
    EXPECT_TRUE(fs::is_directory(data() / "crash-logs"));
    // Nothing was stored, so the default settings apply with remote access off, and the status
    // keeps its initial value.
    EXPECT_EQ(*app.remote()->current_status.lock(), RemoteStatus{});
    EXPECT_NE(watchdog_host, nullptr);
}

// The state's model-server road: the program's stream limits, one think-start map behind both handles,
// and a client that keeps to the destination guard the start was given.
TEST_F(Setup, TheProviderContextIsRealAndKeepsToTheGuard) {
    start(data(), [](const core::IpAddress& a) { return core::address_text(a) == "127.0.0.1"; });
    AppState* state = app.state();
    ASSERT_NE(state, nullptr);
    const auto& providers = state->provider_context;
    EXPECT_EQ(providers.first_data_timeout, std::chrono::seconds(1800));
    EXPECT_EQ(providers.line_timeout, std::chrono::seconds(300));
    EXPECT_EQ(state->think_starts, providers.think_starts);

    testing::ScriptedServer allowed;
    testing::ScriptedServer refused("127.0.0.2");
    for (auto* server : {&allowed, &refused})
        server->set_default({"GET", "/api/tags"}, testing::ScriptedAnswer::json(200, {{"models", Json::array()}}));
    auto get = [&](const testing::ScriptedServer& server) {
        const providers::Endpoint endpoint{core::Url{.href = server.base_url()}, std::nullopt, providers::ProviderKind::Ollama};
        auto request = providers::join_base_url(providers.client, endpoint, "GET", "api/tags");
        return core::block_on<std::expected<providers::ProviderResponse, providers::ProviderError>>(
            [&] { return providers::send_request(std::move(request), std::chrono::seconds(30), core::CancelToken()); });
    };
    EXPECT_TRUE(get(allowed));
    const auto r = get(refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, providers::ProviderError::Kind::Unreachable);
    // Both servers would give the same answer, so zero connections shows the request was stopped
    // before connecting and did not fail at the server.
    EXPECT_EQ(refused.connections(), 0u);
}

TEST_F(Setup, StoredThinkStartsAreFiledUnderTheirServersEndpoint) {
    prepare([](storage::Connection& c) {
        ASSERT_TRUE(c.execute_batch(
            "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) VALUES "
            "('a', 'a', 'open_ai_compatible', ' http://127.0.0.1:8080/v1/ ', 'loopback', 't', 't'), "
            "('bad', 'b', 'ollama', 'ftp://127.0.0.1/', 'loopback', 't', 't');"
            "INSERT INTO model_think_start (provider_id, model_id, start, learned_at) VALUES "
            "('a', 'm1', 'open', 't'), ('a', 'm2', 'plain', 't'), ('bad', 'm3', 'open', 't')"));
    });
    start();
    ASSERT_NE(app.state(), nullptr);
    using providers::ThinkStart;
    // The key is the endpoint's address, a space and the model, and the blanks around the stored
    // address are gone from it. No endpoint can be made from the ftp address, so its provider is
    // skipped and m3 is absent although its row is valid.
    EXPECT_EQ(*app.state()->think_starts->lock(),
              (providers::ThinkStartMap{{"http://127.0.0.1:8080/v1/ m1", {false, ThinkStart::Open}},
                                        {"http://127.0.0.1:8080/v1/ m2", {false, ThinkStart::Plain}}}));
}

TEST_F(Setup, TheOpenWorkspacesAreKeptOnlyWhenTheSettingSaysSo) {
    for (const bool restore : {false, true}) {
        SCOPED_TRACE(restore);
        testing::TempDir folder;
        const fs::path data = folder.path() / "data";
        fs::create_directories(data);
        {
            // The inner scope ends this connection before app_setup opens the same file.
            auto db = storage::open_database(data / "tavlen.sqlite");
            ASSERT_TRUE(db);
            auto settings = storage::default_settings();
            settings.restore_last_workspace = restore;
            ASSERT_TRUE(storage::save_settings(db->connection, settings));
            const std::vector<std::string> open = {"a"};
            ASSERT_TRUE(storage::save_open_workspaces(db->connection, open));
        }
        testing::FakeShell own_shell;
        core::Runtime own_runtime(1, 1);
        App own_app(own_shell, own_runtime);
        app_setup(own_app, data, [](auto, auto) { return true; });
        ASSERT_NE(own_app.state(), nullptr);
        {
            auto db = own_app.state()->db.lock();
            // Reads the raw setting so that a cleared list, stored as [], can be told from a
            // setting that is missing.
            auto stored = storage::get_setting(db->connection, "app.open_workspace_ids");
            ASSERT_TRUE(stored && *stored);
            EXPECT_EQ(**stored, restore ? R"(["a"])" : "[]");
        }
        own_runtime.stop();
    }
}

TEST_F(Setup, RepliesLeftStreamingAreInterruptedBeforeTheStateExists) {
    std::string streaming;
    prepare([&](storage::Connection& c) {
        ASSERT_TRUE(c.execute_batch(
            "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) "
            "VALUES ('p1', 'p', 'ollama', 'http://127.0.0.1:11434', 'loopback', 't', 't')"));
        auto session = storage::insert_session(c, std::nullopt, "p1", "m", "t", storage::ChatMode::Chat,
                                               storage::AccessMode::Agent, {});
        ASSERT_TRUE(session) << session.error().text();
        // The last argument leaves the message streaming, as a run that ended in the middle of a
        // reply would.
        auto message = storage::insert_message(c, session->id, storage::MessageRole::Assistant, "", true);
        ASSERT_TRUE(message) << message.error().text();
        streaming = message->id;
    });
    start();
    ASSERT_NE(app.state(), nullptr);
    auto db = app.state()->db.lock();
    auto message = storage::get_message(db->connection, streaming);
    ASSERT_TRUE(message && *message);
    EXPECT_EQ((*message)->status, storage::MessageStatus::Interrupted);
}

TEST_F(Setup, UnreadableSettingsStartWithTheDefaults) {
    prepare([](storage::Connection& c) {
        // This text cannot be read as a record, so the start falls back to the defaults without a
        // dialog. The defaults keep the open workspaces, which is why "a" must still be there.
        ASSERT_TRUE(storage::put_setting(c, storage::kSettingsKey, "not a settings record"));
        const std::vector<std::string> open = {"a"};
        ASSERT_TRUE(storage::save_open_workspaces(c, open));
    });
    start();
    ASSERT_NE(app.state(), nullptr);
    EXPECT_EQ(open_workspaces(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(*app.remote()->current_status.lock(), RemoteStatus{});
}

TEST_F(Setup, RemoteAccessOnIsStartingRightAfterStart) {
    prepare([](storage::Connection& c) {
        auto settings = storage::default_settings();
        settings.remote_access = true;
        settings.remote_port = 7247;
        ASSERT_TRUE(storage::save_settings(c, settings));
    });
    start();
    ASSERT_NE(app.remote(), nullptr);
    // Read without any wait: restart_remote_server must have set both the status and the server
    // control by the time app_setup returns.
    EXPECT_EQ(*app.remote()->current_status.lock(), (RemoteStatus{true, true, std::nullopt, std::nullopt}));
    const auto control = app.remote()->server_control.lock();
    ASSERT_TRUE(control->has_value());
    EXPECT_EQ((*control)->port, 7247);
}

TEST_F(Setup, TheCrashFolderKeepsTheHundredNewestReports) {
    const fs::path crash = data() / "crash-logs";
    fs::create_directories(crash);
    const auto first = std::chrono::sys_days{std::chrono::December / 1 / 2026};
    // The reports lie one minute apart, so i = 129 is the newest.
    for (int i = 0; i < 130; ++i)
        ASSERT_TRUE(write_report_at(crash, first + std::chrono::minutes(i), "panic", "Tavlen panicked", "body"));
    std::ofstream(crash / "notes.txt") << "mine";
    const auto names = sorted_report_names(crash);

    start();

    const auto kept = sorted_report_names(crash);
    // The names are sorted newest first, so the first 100 are the reports i = 129 down to 30, and
    // the 30 oldest are gone. The note is not a report and must survive the pruning.
    EXPECT_EQ(kept, std::vector<std::string>(names.begin(), names.begin() + 100));
    EXPECT_TRUE(fs::exists(crash / "notes.txt"));
}

TEST_F(Setup, TheWatchdogOnlyTriesTheProgramsLocks) {
    start();
    ASSERT_NE(watchdog_host, nullptr);
    AppState& state = *app.state();
    ASSERT_TRUE(register_run(state, "chat-1", {std::string("w1"), "p1", std::nullopt, false, false}));
    with_run(state, "chat-1", [](ActiveRun* run) { run->direct_edit_run = job_run_key("j"); });

    // Called from another thread, as the watchdog does, while this thread holds the locks.
    auto ask = [&] {
        bool db_free = true;
        std::optional<std::vector<RunningRun>> runs;
        std::thread([&] {
            db_free = watchdog_host->database_lock_free();
            runs = watchdog_host->try_running_runs();
        }).join();
        return std::make_pair(db_free, runs);
    };
    {
        // With both locks held here, a host that waited for either would block its thread, and the
        // join in ask would never return.
        auto db = state.db.lock();
        auto runs = state.running_runs.lock();
        const auto [db_free, seen] = ask();
        EXPECT_FALSE(db_free);
        EXPECT_FALSE(seen.has_value());
    }
    // The program's own start-up work may hold the database for a moment: the lock is free soon after.
    auto [db_free, seen] = ask();
    // At most 500 rounds of 10 ms, about 5 seconds, and it stops at the first round in which both
    // locks could be taken.
    for (int i = 0; i < 500 && !(db_free && seen); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::tie(db_free, seen) = ask();
    }
    EXPECT_TRUE(db_free);
    ASSERT_TRUE(seen.has_value());
    // A worker's direct edits on a read-only run's behalf count as changing files.
    EXPECT_EQ(*seen, (std::vector<RunningRun>{{std::string("w1"), "p1", true, false}}));

    bool probed = false;
    // True means only that the shell accepted the function; it runs when run_posted is called.
    EXPECT_TRUE(watchdog_host->post_to_main([&] { probed = true; }));
    shell.run_posted();
    EXPECT_TRUE(probed);
}

TEST_F(Setup, TheWatchdogLetsGoOfTheProgramWhenTheHandleEnds) {
    // The watchdog thread outlives the handle; afterwards its host must not reach the freed program.
    std::shared_ptr<WatchdogHost> host;
    {
        // The fixture's own app is never started in this test, so the data folder's lock is free
        // for this one. The host declared outside the block outlives both locals.
        core::Runtime local_runtime{1, 1};
        App local{shell, local_runtime};
        app_setup(local, data(), [&](std::shared_ptr<WatchdogHost> h, std::shared_ptr<Heartbeat>) {
            host = std::move(h);
            return true;
        });
        ASSERT_NE(host, nullptr);
        EXPECT_TRUE(host->post_to_main([] {}));
        local_runtime.stop();
    }
    // Ending the app ran the at_end callback, which cleared the host's pointer, so it refuses to
    // post though the shell itself is still alive.
    EXPECT_FALSE(host->post_to_main([] {}));
    EXPECT_FALSE(host->database_lock_free());
    // Without a program the answer is an empty list, not nullopt, which is what a busy lock gives.
    const auto runs = host->try_running_runs();
    ASSERT_TRUE(runs.has_value());
    EXPECT_TRUE(runs->empty());
}

}  // namespace
}  // namespace tavlen::app
