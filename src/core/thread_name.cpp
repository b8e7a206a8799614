#include "core/thread_name.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tavlen::core {

namespace {
thread_local std::string g_name;
}

void set_thread_name(std::string_view name) {
    g_name = std::string(name);
    const std::string os_name(name.substr(0, 15));
    pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string current_thread_name() {
    if (!g_name.empty()) return g_name;
    return ::syscall(SYS_gettid) == ::getpid() ? "main" : "unnamed";
}

}  // namespace tavlen::core
