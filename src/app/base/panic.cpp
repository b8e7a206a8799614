/*
 * Turns std::terminate into a "panic" report on disk and a message on stderr before the process
 * ends. fatal() stores its message and location in a thread-local and terminates; the handler,
 * running on that same thread, reads them, or else takes the message from the current exception.
 * The hook must be installed first, or fatal() ends the process without a report.
 */
#include "app/base/panic.hpp"

#include <cstdio>
#include <exception>
#include <string>

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include "app/base/crash_reports.hpp"
#include "app/base/fatal_signals.hpp"
#include "core/thread_name.hpp"

namespace tavlen::app {

namespace {

std::terminate_handler g_previous = nullptr;

// What fatal() hands to the terminate handler on the same thread.
struct PendingPanic {
    bool set = false;
    std::string message;
    std::string location;
};
thread_local PendingPanic t_pending;

void on_terminate() {
    std::string message = "(no message)";
    std::string location = "unknown";
    if (t_pending.set) {
        message = t_pending.message;
        location = t_pending.location;
    } else if (auto ex = std::current_exception()) {
        // Rethrowing gives access to the exception's text. One not derived from std::exception
        // keeps "(no message)", and the location stays "unknown" in both cases.
        try {
            std::rethrow_exception(ex);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
    }
    const auto thread = core::current_thread_name();
    std::string backtrace;
    // If the trace cannot be built, the report is still written, with an empty backtrace.
    try {
        backtrace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
    } catch (...) {
    }
    // One report per crash: the abort that ends this one must not write a second.
    if (claim_crash_report())
        (void)write_report("panic", "Tavlen panicked", panic_body(message, location, thread, backtrace));
    std::fprintf(stderr, "thread '%s' panicked at %s:\n%s\n", thread.c_str(), location.c_str(), message.c_str());
    if (g_previous) g_previous();
    // Reached without a previous handler or when it returns, since a terminate handler must not
    // return.
    std::abort();
}

}  // namespace

std::string panic_body(std::string_view message, std::string_view location, std::string_view thread,
                       std::string_view backtrace) {
    return fmt::format("Message: {}\nLocation: {}\nThread: {}\n\nBacktrace:\n{}", message, location, thread,
                       backtrace);
}

void install_panic_hook() {
    auto previous = std::set_terminate(on_terminate);
    // A repeated call gets on_terminate itself back; storing that would make the handler call
    // itself endlessly.
    if (previous != on_terminate) g_previous = previous;
}

void fatal(std::string_view message, std::source_location where) {
    t_pending.set = true;
    t_pending.message = std::string(message);
    t_pending.location = fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
    std::terminate();
}

}  // namespace tavlen::app
