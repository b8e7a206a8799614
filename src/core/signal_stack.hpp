#pragma once

namespace tavlen::core {

// Gives the calling thread an alternate signal stack, once, so that a fatal-signal handler still runs
// when the thread's own stack has overflowed. The stack is freed when the thread ends. A thread that
// already has one (set up by a sanitizer, say) keeps it. Every thread the program starts calls this
// first; threads started by libraries (the toolkit's, WebKit's) have none, so a stack overflow there
// ends the process without a report.
void ensure_signal_stack();

}  // namespace tavlen::core
