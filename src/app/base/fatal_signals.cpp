#include "app/base/fatal_signals.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/base/crash_reports.hpp"
#include "core/signal_stack.hpp"
#include "core/thread_name.hpp"

namespace tavlen::app {

namespace {

// Everything below runs inside a signal handler: no allocation, no locks, no stdio, only calls from
// the async-signal-safe list (plus backtrace, whose unwinder is loaded before any signal comes).

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The crash folder, opened once at start-up; -1 when there is none.
std::atomic<int> g_dir_fd{-1};
// The thread that writes this process's crash report; 0 while none does.
std::atomic<long> g_reporter{0};
static_assert(std::atomic<long>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

long current_tid() { return ::syscall(SYS_gettid); }

// A fixed buffer that text is appended to; what does not fit is dropped.
struct Text {
    char bytes[1024];
    std::size_t size = 0;

    void add(const char* s) {
        while (*s != '\0' && size < sizeof bytes) bytes[size++] = *s++;
    }
    void add_char(char c) {
        if (size < sizeof bytes) bytes[size++] = c;
    }
    void add_number(std::uint64_t n, int min_digits = 1) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n != 0);
        while (count < min_digits) digits[count++] = '0';
        while (count > 0) add_char(digits[--count]);
    }
    void add_hex(std::uintptr_t n) {
        add("0x");
        char digits[2 * sizeof n];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[n & 0xf];
            n >>= 4;
        } while (n != 0);
        while (count > 0) add_char(digits[--count]);
    }
};

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The shared time format, with "-" in place of ":" when `for_name` is set: the report's stamp.
void add_time(Text& out, const timespec& at, bool for_name) {
    const std::int64_t secs = at.tv_sec;
    std::int64_t days = secs / 86400;
    std::int64_t rest = secs % 86400;
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian), without the C library's tables.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    const char sep = for_name ? '-' : ':';
    out.add_number(static_cast<std::uint64_t>(year), 4);
    out.add_char('-');
    out.add_number(static_cast<std::uint64_t>(month), 2);
    out.add_char('-');
    out.add_number(static_cast<std::uint64_t>(day), 2);
    out.add_char('T');
    out.add_number(static_cast<std::uint64_t>(rest / 3600), 2);
    out.add_char(sep);
    out.add_number(static_cast<std::uint64_t>(rest / 60 % 60), 2);
    out.add_char(sep);
    out.add_number(static_cast<std::uint64_t>(rest % 60), 2);
    out.add_char('.');
    out.add_number(static_cast<std::uint64_t>(at.tv_nsec / 1000000), 3);
    out.add_char('Z');
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV (segmentation fault)";
        case SIGBUS: return "SIGBUS (bus error)";
        case SIGILL: return "SIGILL (illegal instruction)";
        case SIGFPE: return "SIGFPE (arithmetic error)";
        case SIGABRT: return "SIGABRT (aborted)";
        default: return "unknown signal";
    }
}

// Creates the report file like write_report: the stamped name, else the numbered ones, never an
// existing file. Gives the descriptor or -1.
int create_report_file(int dir_fd, const timespec& at) {
    for (int attempt = 0; attempt <= 99; ++attempt) {
        Text name;
        add_time(name, at, true);
        if (attempt > 0) {
            name.add_char('_');
            name.add_number(static_cast<std::uint64_t>(attempt));
        }
        name.add("-panic.log");
        name.add_char('\0');
        const int fd = ::openat(dir_fd, name.bytes, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -1;
    }
    return -1;
}

void write_signal_report(int sig, const siginfo_t* info, const void* context) {
    const int dir_fd = g_dir_fd.load();
    if (dir_fd < 0) return;
    timespec at{};
    ::clock_gettime(CLOCK_REALTIME, &at);
    const int fd = create_report_file(dir_fd, at);
    if (fd < 0) return;

    Text head;
    head.add("Tavlen panicked\n\nTime: ");
    timespec written{};
    ::clock_gettime(CLOCK_REALTIME, &written);
    add_time(head, written, false);
    head.add("\nTavlen: " TAVLEN_VERSION "\nSystem: linux x86_64\n\nMessage: fatal signal ");
    head.add(signal_name(sig));
    if ((sig == SIGSEGV || sig == SIGBUS) && info != nullptr && info->si_code > 0) {
        head.add(" at address ");
        head.add_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    }
    head.add("\nLocation: ");
#if defined(__x86_64__)
    if (context != nullptr) {
        head.add("instruction ");
        head.add_hex(static_cast<std::uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]));
    } else {
        head.add("unknown");
    }
#else
    (void)context;
    head.add("unknown");
#endif
    head.add("\nThread: ");
    head.add(core::current_thread_name_signal_safe());
    head.add("\n\nBacktrace:\n");
    bool ok = write_all(fd, head.bytes, head.size);
    if (ok) {
        void* frames[128];
        const int count = ::backtrace(frames, 128);
        ::backtrace_symbols_fd(frames, count, fd);
    }
    // backtrace_symbols_fd ends every frame with a line feed: the body's own last one.
    ::close(fd);
}

void wait_for_other_reporter() {
    // The thread that claimed the report ends the process once it is written; give it that time, but
    // never wait forever on a reporter that is stuck.
    for (int i = 0; i < 300; ++i) {
        timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const long me = current_tid();
    long expected = 0;
    if (g_reporter.compare_exchange_strong(expected, me)) {
        write_signal_report(sig, info, context);
    } else if (expected != me) {
        wait_for_other_reporter();
    }
    // The default action, once the handler returns: the signal is blocked while it runs, so the
    // raised one stays pending until then, and a fault that repeats meets the default action too.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    ::raise(sig);
    errno = saved_errno;
}

}  // namespace

bool claim_crash_report() {
    const long me = current_tid();
    long expected = 0;
    return g_reporter.compare_exchange_strong(expected, me) || expected == me;
}

void install_fatal_signal_reports() {
    if (const auto* dir = crash_dir(); dir != nullptr && g_dir_fd.load() < 0) {
        const int fd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) g_dir_fd.store(fd);
    }
    // The first backtrace loads the unwinder (and allocates); after this one the handler's does not.
    void* warm[4];
    (void)::backtrace(warm, 4);
    core::ensure_signal_stack();

    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // Nothing else interrupts the report; a fault inside the handler itself ends the process at once.
    ::sigfillset(&action.sa_mask);
    for (const int sig : kSignals) ::sigaction(sig, &action, nullptr);
}

}  // namespace tavlen::app
