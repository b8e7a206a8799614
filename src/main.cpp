#include <csignal>

#include "app/app.hpp"
#include "app/console_shell.hpp"
#include "app/setup.hpp"
#include "core/runtime.hpp"

// Until the window shell is part of the program, the program runs on a console shell: a start-up
// failure's dialog is a line on standard error followed by its exit code, and otherwise the program
// keeps running (its background work included) until it is interrupted.
int main() {
    // A write to a closed pipe must return EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    tavlen::app::ConsoleShell shell;
    tavlen::core::Runtime runtime(4, 8);
    tavlen::app::App app(shell, runtime);
    tavlen::app::app_setup(app);
    const int code = shell.run();
    runtime.stop();
    shell.drain_and_close();
    return code;
}
