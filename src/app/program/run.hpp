#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace tavlen::app {

class App;
class GtkShell;
struct RemoteOptions;

// What a GUI test may watch of one run of the program; the program itself passes nothing.
struct RunObservers {
    // Sees each command call of the page, its name and its arguments' JSON, before the router gets it.
    // Main thread.
    std::function<void(std::string_view name, std::string_view args)> on_call;
    // Runs once on the main thread after the set-up step, inside the event loop.
    std::function<void(GtkShell& shell, App& app)> after_setup;
    // Replaces remote access's defaults (the tailnet ranges, where Tailscale is looked for).
    std::shared_ptr<const RemoteOptions> remote_options;
};

// The program's entry: builds the window shell, the runtime and the command router, runs the set-up
// step before the event loop and gives the main thread to the loop until the program ends. Returns the
// process's exit code. Main thread, once.
int run(RunObservers observers = {});

// The second-launch callback: another launch handed over to this process. Brings the window "main"
// forward (unminimize, show, focus), but only once AppState is registered: before that the set-up step
// has not finished, or it failed and its dialog is showing. Main thread.
void focus_main_window(App& app, GtkShell& shell);

}  // namespace tavlen::app
