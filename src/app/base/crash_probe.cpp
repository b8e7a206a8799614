// A test program that dies the ways a crash can end the program, with the program's own crash
// reporting set up on the data folder given: tavlen-crash-probe DATA-DIR HOW.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "app/base/crash_reports.hpp"
#include "app/base/fatal_signals.hpp"
#include "app/base/panic.hpp"
#include "core/signal_stack.hpp"
#include "core/thread_name.hpp"

// Deep enough to pass any thread's stack; the frame's array keeps it from becoming a loop. Exported,
// so the backtrace can name it.
int probe_recurse(int depth);
int probe_recurse(int depth) {
    volatile char frame[512];
    frame[depth % sizeof frame] = static_cast<char>(depth);
    return probe_recurse(depth + 1) + frame[(depth + 7) % sizeof frame];
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: tavlen-crash-probe DATA-DIR segv|fault|abort|overflow|fatal\n", stderr);
        return 2;
    }
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "crash-logs";
    std::filesystem::create_directories(folder);
    tavlen::app::set_crash_dir(folder);
    tavlen::app::install_panic_hook();
    tavlen::app::install_fatal_signal_reports();

    const std::string_view how = argv[2];
    if (how == "segv") {
        ::raise(SIGSEGV);
    } else if (how == "fault") {
        // An address the compiler cannot see through: a real invalid write.
        auto* target = reinterpret_cast<volatile int*>(std::strtoull("16", nullptr, 10));
        *target = 1;
    } else if (how == "abort") {
        std::abort();
    } else if (how == "overflow") {
        std::thread([] {
            tavlen::core::ensure_signal_stack();
            tavlen::core::set_thread_name("tavlen-deep");
            std::printf("%d\n", probe_recurse(0));
        }).join();
    } else if (how == "fatal") {
        tavlen::app::fatal("the probe broke an invariant");
    }
    return 3;
}
