/*
 * Starts the desktop program and stays in the window shell's loop until that loop yields an exit
 * code. The shell is built before the App, which takes it by reference, so the shell's callbacks
 * reach both through pointers filled in afterwards. Set-up claims the data folder with a file
 * lock, opens the database and moves both into the AppState. Calls from the page are parsed as
 * JSON and passed to the router together with a slot that carries the reply back.
 */
#include "app/run.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <glib.h>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/crash_reports.hpp"
#include "app/gtk_shell.hpp"
#include "app/panic.hpp"
#include "app/router.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"
#include "storage/database.hpp"

namespace tavlen::app {

namespace {

constexpr const char* kStartFailed = "Tavlen could not start";

// Until the full set-up step lands: claim the data folder, open the database and register the state,
// with the start-up dialogs and exit codes the program will keep.
void minimal_setup(App& app) {
    auto& shell = app.shell();
    // Swaps the window and page for a dialog and quits from the dialog's callback, so the caller
    // must return right after it. The code is captured by value because the callback may run once
    // this frame is gone.
    auto fail = [&](std::string title, std::string text, Shell::DialogKind kind, int code) {
        shell.hide_main_window();
        shell.load_blank_page();
        shell.show_message_dialog(std::move(title), std::move(text), kind, [&shell, code] { shell.quit(code); });
    };
    const std::filesystem::path data_dir = std::filesystem::path(g_get_user_data_dir()) / "com.tavlen.desktop";
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) {
        fail(kStartFailed, fmt::format("Could not use the data folder {}: {}", data_dir.string(), ec.message()),
             Shell::DialogKind::Error, 1);
        return;
    }
    std::filesystem::create_directories(data_dir / "crash-logs", ec);
    set_crash_dir(data_dir / "crash-logs");
    install_panic_hook();

    // The lock, not the file's existence, marks the folder as taken: the kernel drops it when its
    // holder ends, so a leftover file blocks nobody. O_CLOEXEC keeps programs started by exec from
    // inheriting the descriptor and holding the lock on.
    core::UniqueFd lock(::open((data_dir / "tavlen.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        // Copied at once, since the formatting and shell calls below may overwrite errno.
        const int err = errno;
        if (lock && err == EWOULDBLOCK) {
            fail("Tavlen",
                 fmt::format("Tavlen is already running. Another copy is using its data folder, {}.", data_dir.string()),
                 Shell::DialogKind::Info, 0);
        } else {
            fail(kStartFailed, fmt::format("Could not use the data folder {}: {}", data_dir.string(), std::strerror(err)),
                 Shell::DialogKind::Error, 1);
        }
        return;
    }
    const auto db_path = data_dir / "tavlen.sqlite";
    auto db = storage::open_database(db_path);
    if (!db) {
        // Frees the folder before the dialog opens, so another copy can start while this one still
        // shows its message.
        lock.reset();
        fail(kStartFailed, fmt::format("Could not open the database {}: {}", db_path.string(), db.error().text()),
             Shell::DialogKind::Error, 1);
        return;
    }
    // Moving the descriptor into the state keeps the lock beyond this function.
    app.register_state(std::make_unique<AppState>(std::move(lock), std::move(*db), data_dir, ProviderContext{}));
    app.register_remote(std::make_unique<Remote>());
}

// Hands one call of the page to the router; the reply goes back as {"ok": …} or {"error": …}.
void dispatch(App& app, std::string name, const std::string& args_json, PageReply reply) {
    ReplySlot slot([reply = std::move(reply)](Reply r) {
        // The reply's text goes in unescaped, so it must already be JSON: an ok reply of [1,2]
        // becomes {"ok":[1,2]}. Doubled braces are fmt's escape for one.
        reply(fmt::format("{{\"{}\":{}}}", r.ok ? "ok" : "error", r.json));
    });
    // With exceptions off, malformed text gives a discarded value, which is answered as an error.
    auto args = Json::parse(args_json, nullptr, false);
    if (args.is_discarded()) {
        slot.error_text(fmt::format("the arguments of {} are not JSON", name));
        return;
    }
    dispatch_call(app, {std::move(name), std::move(args), std::move(slot)});
}

}  // namespace

void focus_main_window(App& app, GtkShell& shell) {
    // No state is registered before set-up succeeds, so a second launch cannot bring up the window
    // behind a failure dialog.
    if (!app.state()) return;
    shell.present_main_window();
}

int run(RunObservers observers) {
    if (!GtkShell::display_available()) {
        std::fprintf(stderr,
                     "Tavlen needs a graphical display and could not open one (is DISPLAY set?); "
                     "on a machine without one, run it as: xvfb-run -a make run\n");
        return 1;
    }
    core::Runtime runtime(4, 8);
    // Both stay null until the objects exist; the callbacks dereference them, so none may run
    // before the assignments below.
    App* app_ptr = nullptr;
    GtkShell* shell_ptr = nullptr;
    GtkShell shell({
        .on_call =
            [&](std::string name, std::string args, PageReply reply) {
                if (observers.on_call) observers.on_call(name);
                dispatch(*app_ptr, std::move(name), args, std::move(reply));
            },
        .on_setup =
            [&] {
                minimal_setup(*app_ptr);
                // Queued even when set-up ended in a failure dialog, so the observer may find no
                // state.
                if (observers.after_setup) run_when_idle([&] { observers.after_setup(*shell_ptr, *app_ptr); });
            },
        .on_second_launch = [&] { focus_main_window(*app_ptr, *shell_ptr); },
    });
    shell_ptr = &shell;
    App app(shell, runtime);
    app_ptr = &app;
    const auto code = shell.run();
    // A shell that cannot run is a broken invariant: the panic hook leaves a report.
    if (!code) fatal("error while running Tavlen: " + code.error());
    // The App and the shell still exist here; they are destroyed on return, before the runtime,
    // which was declared first.
    runtime.stop();
    return *code;
}

}  // namespace tavlen::app
