#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/base/shell.hpp"
#include "core/http_client.hpp"
#include "github/config.hpp"

namespace tavlen::app {

struct RemoteOptions;

class App;
class WatchdogHost;
struct Heartbeat;

// Why the set-up step gives up, with what its dialog shows.
struct StartupError {
    enum class Kind {
        AlreadyRunning,  // path: the data folder
        DataFolder,      // path: the data folder or "(not found)"; error: the system's text
        DatabaseOpen,    // path: the database file; error: the storage error's text
    };

    Kind kind = Kind::DataFolder;
    std::string path;
    std::string error;

    std::string text() const;
    std::string title() const;
    Shell::DialogKind dialog_kind() const;
    // The process's exit code once the dialog is closed.
    int exit_code() const;
};

// The program's data folder: the user's data directory (XDG) joined with "com.tavlen.desktop", or the
// reason the user's data directory is not known.
std::expected<std::filesystem::path, std::string> app_data_dir();

// Starts the watchdog thread; false when it could not be started.
using WatchdogStarter = std::function<bool(std::shared_ptr<WatchdogHost>, std::shared_ptr<Heartbeat>)>;

// The set-up step: claims the data folder and its lock, opens and settles the database, builds and
// registers AppState and Remote, and starts remote access, the queue worker and the watchdog. On a
// start-up failure it hides the window, points it at "about:blank" and shows the failure's dialog, whose
// closing quits the shell with the failure's exit code; nothing else is started then. Always returns
// normally (the shell's event loop must run for the dialog). Main thread, once per process, before the
// event loop runs.
void app_setup(App& app);

// The same on a data folder the caller already determined (the headless driver's own folder, tests).
// An empty `start_watchdog` starts the real "tavlen-watchdog" thread; tests pass their own to keep the
// thread's life inside the test. `destination_guard`, when set, limits every network client of the
// state to the destinations it allows (the test tools pass the loopback-only guard; the program none).
// `github` says where GitHub is (the test tools point it at stand-ins); the guard applies to it too.
// `remote_options`, when set, replaces remote access's defaults (test tools only).
void app_setup(App& app, std::expected<std::filesystem::path, std::string> data_dir,
               const WatchdogStarter& start_watchdog = {}, core::DestinationGuard destination_guard = {},
               github::GitHubConfig github = {}, std::shared_ptr<const RemoteOptions> remote_options = {});

}  // namespace tavlen::app
