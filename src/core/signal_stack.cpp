#include "core/signal_stack.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace tavlen::core {

namespace {

// Room for the crash handler's own frames, the unwinder and, in sanitized builds, their checks.
constexpr std::size_t kMinimumSize = 64 * 1024;

struct SignalStack {
    void* base = nullptr;
    std::size_t size = 0;

    ~SignalStack() {
        if (base == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        // Never unmap a stack the kernel could still deliver onto.
        if (::sigaltstack(&off, nullptr) == 0) ::munmap(base, size);
    }
};

thread_local SignalStack t_stack;
thread_local bool t_checked = false;

}  // namespace

void ensure_signal_stack() {
    if (t_checked) return;
    t_checked = true;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
    const long page = ::sysconf(_SC_PAGESIZE);
    const long wanted = ::sysconf(_SC_SIGSTKSZ);
    std::size_t size = std::max<std::size_t>(kMinimumSize, wanted > 0 ? static_cast<std::size_t>(wanted) * 4 : 0);
    if (page > 0) size = (size + page - 1) / page * page;
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return;  // the handler then runs on the thread's own stack
    stack_t fresh{};
    fresh.ss_sp = base;
    fresh.ss_size = size;
    if (::sigaltstack(&fresh, nullptr) != 0) {
        ::munmap(base, size);
        return;
    }
    t_stack.base = base;
    t_stack.size = size;
}

}  // namespace tavlen::core
