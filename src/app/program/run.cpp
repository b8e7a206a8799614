#include "app/program/run.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <glib.h>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/crash_reports.hpp"
#include "app/window/gtk_shell.hpp"
#include "app/base/panic.hpp"
#include "app/commands/router.hpp"
#include "app/commands/setup.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"
#include "storage/database.hpp"

namespace tavlen::app {

namespace {

// Hands one call of the page to the router, its arguments as the page wrote them; the reply goes back
// as {"ok": …} or {"error": …}.
void dispatch(App& app, std::string name, std::string args_json, PageReply reply) {
    ReplySlot slot([reply = std::move(reply)](Reply r) {
        reply(fmt::format("{{\"{}\":{}}}", r.ok ? "ok" : "error", r.json));
    });
    dispatch_call(app, {std::move(name), ArgsText{std::move(args_json)}, std::move(slot)});
}

}  // namespace

void focus_main_window(App& app, GtkShell& shell) {
    if (!app.state()) return;
    shell.present_main_window();
}

int run(RunObservers observers) {
    if (!GtkShell::display_available()) {
        std::fprintf(stderr,
                     "Tavlen needs a graphical display and could not open one (is DISPLAY set?); on a machine without one, run it as: xvfb-run -a make run\n");
        return 1;
    }
    core::Runtime runtime(4, 8);
    App* app_ptr = nullptr;
    GtkShell* shell_ptr = nullptr;
    GtkShell shell({
        .on_call =
            [&](std::string name, std::string args, PageReply reply) {
                if (observers.on_call) observers.on_call(name, args);
                dispatch(*app_ptr, std::move(name), std::move(args), std::move(reply));
            },
        .on_setup =
            [&] {
                if (observers.remote_options)
                    app_setup(*app_ptr, app_data_dir(), {}, {}, {}, observers.remote_options);
                else
                    app_setup(*app_ptr);
                // The window follows its open workspaces on disk; a failed start-up has no state.
                if (AppState* state = app_ptr->state()) state->workspace_watches.enable(*app_ptr);
                if (observers.after_setup)
                    run_when_idle([&] { observers.after_setup(*shell_ptr, *app_ptr); });
            },
        .on_second_launch = [&] { focus_main_window(*app_ptr, *shell_ptr); },
    });
    shell_ptr = &shell;
    App app(shell, runtime);
    app_ptr = &app;
    const auto code = shell.run();
    // A shell that cannot run is a broken invariant: the panic hook leaves a report.
    if (!code) fatal("error while running Tavlen: " + code.error());
    if (!runtime.stop()) {
        // Blocking work the quit left running (named on standard error) may still reach the state: the
        // process ends here, without freeing it.
        std::fflush(nullptr);
        std::_Exit(*code);
    }
    return *code;
}

}  // namespace tavlen::app
