#pragma once

namespace tavlen::app {

// Makes SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT leave a "panic" report in the crash folder, with
// the panic report's title, header and body (the signal as the message, its backtrace), then end the
// process by the same signal with its default action. Everything the handler needs is prepared here
// (the crash folder opened, the unwinder loaded, the calling thread's alternate stack), because the
// handler itself only makes async-signal-safe calls. Call once, after set_crash_dir; main thread.
void install_fatal_signal_reports();

// Claims the one crash report of this process for the calling thread; false when another thread has
// claimed it. The panic hook claims before it writes, so the SIGABRT that then ends the process
// writes no second report. Async-signal-safe.
bool claim_crash_report();

}  // namespace tavlen::app
