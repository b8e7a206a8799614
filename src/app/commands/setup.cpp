#include "app/commands/setup.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/crash_reports.hpp"
#include "app/base/fatal_signals.hpp"
#include "app/base/panic.hpp"
#include "app/queue/queue.hpp"
#include "app/remote/remote.hpp"
#include "app/team/team_room.hpp"
#include "app/base/watchdog.hpp"
#include "agent/command_sandbox.hpp"
#include "app/commands/router.hpp"
#include "app/window/web_assets.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"
#include "git/attributes.hpp"
#include "providers/think_start_map.hpp"
#include "storage/database.hpp"
#include "storage/providers.hpp"
#include "storage/settings.hpp"
#include "core/process.hpp"
#include "storage/settlement.hpp"
#include "storage/tool_actions.hpp"
#include "storage/workspaces.hpp"

namespace tavlen::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIdentifier = "com.tavlen.desktop";

std::string system_text(int err) {
    return std::system_category().message(err);
}

StartupError data_folder_error(const fs::path& dir, std::string error) {
    return {StartupError::Kind::DataFolder, dir.string(), std::move(error)};
}

// Steps 8 and 9: the lock file, open for writing, never truncated or written, close-on-exec so that a
// child that outlives this process cannot keep the lock; then the exclusive lock without waiting.
std::expected<core::UniqueFd, StartupError> claim_data_folder(const fs::path& dir) {
    core::UniqueFd lock(::open((dir / "tavlen.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!lock) return std::unexpected(data_folder_error(dir, system_text(errno)));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK)
            return std::unexpected(StartupError{StartupError::Kind::AlreadyRunning, dir.string(), {}});
        return std::unexpected(data_folder_error(dir, system_text(err)));
    }
    return lock;
}

// Step 10: the database, with what the previous run left unfinished settled before anyone reads it. On
// failure the connection is closed here, before the caller releases the lock.
std::expected<storage::Database, StartupError> open_and_settle(const fs::path& file) {
    auto failed = [&](const storage::StoreError& e) {
        return std::unexpected(StartupError{StartupError::Kind::DatabaseOpen, file.string(), e.text()});
    };
    auto db = storage::open_database(file);
    if (!db) return failed(db.error());
    // A command still running when the previous run ended died with it, but what it started in its
    // process group may live on: it ends with the action settled as interrupted, and the command's
    // temporary folder goes.
    auto groups = storage::running_action_process_groups(db->connection);
    if (!groups) return failed(groups.error());
    for (const auto& mark : *groups) agent::settle_started_command(mark);
    if (auto settled = storage::settle_unfinished_rows(db->connection); !settled)
        return failed(settled.error());
    return std::move(*db);
}

// Steps 11 to 13: the provider context with the shared HTTP client, and the think starts learned in
// earlier runs. A provider whose endpoint cannot be made is skipped; a failed read loses only what it
// would have loaded (replies learn it again).
ProviderContext load_provider_context(storage::Database& db, core::DestinationGuard destination_guard) {
    ProviderContext context = providers::new_provider_context({}, std::move(destination_guard));
    auto stored = storage::load_providers(db.connection);
    if (!stored) {
        std::fprintf(stderr, "Could not load the model servers' think starts: %s\n",
                     stored.error().text().c_str());
        return context;
    }
    for (const storage::Provider& p : *stored) {
        const auto endpoint =
            providers::make_endpoint(providers::provider_kind_from_stored(p.kind), p.base_url, std::nullopt);
        if (!endpoint) continue;
        auto rows = storage::load_think_starts(db.connection, p.id);
        if (!rows) {
            std::fprintf(stderr, "Could not load the think starts of model server %s: %s\n", p.id.c_str(),
                         rows.error().text().c_str());
            continue;
        }
        for (const auto& [model, text] : *rows)
            if (const auto start = providers::think_start_from_text(text))
                providers::remember_think_start(*context.think_starts, endpoint->base_url, model, *start);
    }
    return context;
}

// The watchdog's view of the program: the main thread through the shell, and the two locks it only tries.
// The watchdog thread outlives the handle, so the handle lets go of the host as it ends; from then on the
// host refuses to post, which ends the watchdog.
class AppWatchdogHost final : public WatchdogHost {
  public:
    explicit AppWatchdogHost(App& app) : app_(&app) {}

    void release() {
        std::lock_guard g(mutex_);
        app_ = nullptr;
    }

    bool post_to_main(std::function<void()> fn) override {
        std::lock_guard g(mutex_);
        return app_ && app_->shell().post_to_main(std::move(fn));
    }

    bool database_lock_free() override {
        std::lock_guard g(mutex_);
        AppState* state = app_ ? app_->state() : nullptr;
        return state && state->db.try_lock().has_value();
    }

    std::optional<std::vector<RunningRun>> try_running_runs() override {
        std::lock_guard g(mutex_);
        AppState* state = app_ ? app_->state() : nullptr;
        if (!state) return std::vector<RunningRun>{};
        return try_running_runs_snapshot(*state);
    }

  private:
    std::mutex mutex_;
    App* app_;  // guarded by mutex_; null once the handle has ended
};

// The start-up failure: the window put aside, the dialog shown once the event loop runs, and the exit
// when the user closes it.
void fail_startup(App& app, const StartupError& error) {
    Shell& shell = app.shell();
    shell.hide_main_window();
    shell.load_blank_page();
    const int code = error.exit_code();
    shell.show_message_dialog(error.title(), error.text(), error.dialog_kind(),
                              [&shell, code] { shell.quit(code); });
}

// Steps 1 to 10: everything that can end the start.
struct Claimed {
    fs::path data_dir;
    core::UniqueFd lock;
    storage::Database db;
};

std::expected<Claimed, StartupError> claim(std::expected<fs::path, std::string> found) {
    if (!found)
        return std::unexpected(StartupError{StartupError::Kind::DataFolder, "(not found)", found.error()});
    const fs::path dir = std::move(*found);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(data_folder_error(dir, ec.message()));

    const fs::path crash_folder = dir / "crash-logs";
    fs::create_directories(crash_folder, ec);  // without it, reports are simply not written
    prune_crash_reports(crash_folder);
    set_crash_dir(crash_folder);
    install_panic_hook();
    install_fatal_signal_reports();
    git::set_git_scratch_dir(dir);

    auto lock = claim_data_folder(dir);
    if (!lock) return std::unexpected(lock.error());
    auto db = open_and_settle(dir / "tavlen.sqlite");
    if (!db) return std::unexpected(db.error());  // the lock is released as `lock` goes
    return Claimed{dir, std::move(*lock), std::move(*db)};
}

}  // namespace

std::string StartupError::text() const {
    switch (kind) {
        case Kind::AlreadyRunning:
            return fmt::format("Tavlen is already running. Another copy is using its data folder, {}.", path);
        case Kind::DataFolder:
            return fmt::format("Could not use the data folder {}: {}", path, error);
        case Kind::DatabaseOpen:
            return fmt::format("Could not open the database {}: {}", path, error);
    }
    return {};
}

std::string StartupError::title() const {
    return kind == Kind::AlreadyRunning ? "Tavlen" : "Tavlen could not start";
}

Shell::DialogKind StartupError::dialog_kind() const {
    return kind == Kind::AlreadyRunning ? Shell::DialogKind::Info : Shell::DialogKind::Error;
}

int StartupError::exit_code() const {
    return kind == Kind::AlreadyRunning ? 0 : 1;
}

std::expected<fs::path, std::string> app_data_dir() {
    // The XDG rules: an absolute $XDG_DATA_HOME, else ~/.local/share.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        return fs::path(xdg) / kIdentifier;
    std::string home;
    if (const char* env = std::getenv("HOME"); env && *env) {
        home = env;
    } else {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
            found->pw_dir && *found->pw_dir)
            home = found->pw_dir;
    }
    if (home.empty() || !fs::path(home).is_absolute())
        return std::unexpected(std::string("the home folder is not known"));
    return fs::path(home) / ".local" / "share" / kIdentifier;
}

void app_setup(App& app) {
    app_setup(app, app_data_dir());
}

void app_setup(App& app, std::expected<fs::path, std::string> data_dir, const WatchdogStarter& start_watchdog,
               core::DestinationGuard destination_guard, github::GitHubConfig github,
               std::shared_ptr<const RemoteOptions> remote_options) {
    auto claimed = claim(std::move(data_dir));
    if (!claimed) {
        fail_startup(app, claimed.error());
        return;
    }

    if (!github.destination_guard) github.destination_guard = destination_guard;
    ProviderContext providers = load_provider_context(claimed->db, std::move(destination_guard));
    auto state = std::make_unique<AppState>(std::move(claimed->lock), std::move(claimed->db),
                                            claimed->data_dir, std::move(providers));
    state->github = std::move(github);
    state->shutdown = app.runtime().shutdown_token();

    // Unreadable settings mean the defaults for this start: remote access off, the open workspaces kept.
    storage::AppSettings settings = storage::default_settings();
    storage::StoreResult<void> cleared;
    {
        auto db = state->db.lock();
        if (auto loaded = storage::load_settings(db->connection)) settings = std::move(*loaded);
        if (!settings.restore_last_workspace) cleared = storage::save_open_workspaces(db->connection, {});
    }
    if (!cleared)
        std::fprintf(stderr, "Could not clear the open workspaces: %s\n", cleared.error().text().c_str());

    // The team registers with the chat road before the queue or any command can start a reply.
    register_team_room();
    app.register_state(std::move(state));
    auto remote = std::make_unique<Remote>();
    remote->options = std::move(remote_options);
    remote->commands = command_entry();
    remote->interface_files = find_interface_file;
    app.register_remote(std::move(remote));
    restart_remote_server(app, settings.remote_port, settings.remote_access);
    app.runtime().spawn_background(queue_worker(app));

    auto heartbeat = std::make_shared<Heartbeat>(std::chrono::steady_clock::now());
    auto host = std::make_shared<AppWatchdogHost>(app);
    app.at_end([host] { host->release(); });
    // A watchdog that cannot start leaves the program running without one, silently.
    if (start_watchdog)
        (void)start_watchdog(std::move(host), std::move(heartbeat));
    else
        (void)app::start_watchdog(std::move(host), std::move(heartbeat));
}

}  // namespace tavlen::app
