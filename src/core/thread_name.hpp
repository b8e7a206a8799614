#pragma once

#include <string>
#include <string_view>

namespace tavlen::core {

// Names the calling thread for crash reports (and for the OS, cut to its 15-byte limit).
void set_thread_name(std::string_view name);

// The name given by set_thread_name; otherwise "main" on the process's main thread and "unnamed" elsewhere.
std::string current_thread_name();

// The same for a signal handler: no allocation, no lock. The text stays valid on the calling thread
// until its next set_thread_name. Names longer than 63 bytes are cut.
const char* current_thread_name_signal_safe();

}  // namespace tavlen::core
