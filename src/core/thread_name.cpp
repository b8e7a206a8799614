/*
 * Keeps the calling thread's name in two thread-local copies, a string for ordinary callers and a
 * fixed byte array for signal handlers. With no name set, both readers compare the thread id with
 * the process id.
 */
#include "core/thread_name.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tavlen::core {

namespace {
thread_local std::string g_name;
// A copy a signal handler can read: plain bytes in the thread's static storage.
thread_local char g_name_bytes[64] = {};

bool is_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }
}  // namespace

void set_thread_name(std::string_view name) {
    g_name = std::string(name);
    const auto kept = std::min(name.size(), sizeof g_name_bytes - 1);
    std::memcpy(g_name_bytes, name.data(), kept);
    g_name_bytes[kept] = '\0';
    // pthread_setname_np refuses a longer name outright, so it is shortened first.
    const std::string os_name(name.substr(0, 15));
    pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string current_thread_name() {
    if (!g_name.empty()) return g_name;
    return is_main_thread() ? "main" : "unnamed";
}

const char* current_thread_name_signal_safe() {
    if (g_name_bytes[0] != '\0') return g_name_bytes;
    return is_main_thread() ? "main" : "unnamed";
}

}  // namespace tavlen::core
