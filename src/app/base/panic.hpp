#pragma once

#include <source_location>
#include <string_view>

namespace tavlen::app {

// Installs the panic hook: std::terminate then writes a "panic" report (message, location, thread,
// backtrace) and calls the terminate handler that was installed before. Call once, after set_crash_dir.
void install_panic_hook();

// Ends the process for a broken invariant, through the panic hook. Safe from any thread.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

// The body of a panic report; exposed for tests.
std::string panic_body(std::string_view message, std::string_view location, std::string_view thread,
                       std::string_view backtrace);

}  // namespace tavlen::app
