// Cost of draining a chatty command: a child writing 1 GiB to standard output through run_command's
// runner (two reader threads keeping the last 32 KiB), against the shell pipeline that keeps the same
// tail, `head -c 1073741824 /dev/zero | tail -c 32768 >/dev/null`. Reports the wall-time ratio and how
// much the peak resident size grew while the runner drained it. Aim: at most 1.5x, under 1 MiB of growth.
//
//   cmake --preset bench && cmake --build --preset bench --target command_output_bench
//   build/bench/bench/command_output_bench
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "agent/command_run.hpp"
#include "bench_timing.hpp"
#include "core/process.hpp"

namespace {

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main() {
    using namespace tavlen;
    const auto folder = std::filesystem::temp_directory_path();
    const agent::CommandEnvironment env{"/usr/bin:/bin", agent::process_env};
    std::atomic<bool> stop{false};
    const agent::CommandAction command{"head", {"-c", "1073741824", "/dev/zero"}, folder, 600};

    // One run first, so the threads' stacks and the allocator's arenas are in place before measuring.
    if (!agent::run_command(command, stop, env)) {
        std::fprintf(stderr, "head could not start\n");
        return 1;
    }
    core::ProcessRequest pipeline;
    pipeline.program = "sh";
    pipeline.search_path = "/usr/bin:/bin";
    pipeline.args = {"-c", "head -c 1073741824 /dev/zero | tail -c 32768 >/dev/null"};
    pipeline.environment = {"PATH=/usr/bin:/bin"};

    // The pipeline runs in processes of its own, so the peak RSS growth is the runner's alone.
    const long rss_before = peak_rss_kib();
    const bench::PairedRatio r = bench::paired_calls(
        5, [&] { (void)agent::run_command(command, stop, env); }, [&] { (void)core::run_process(pipeline); });
    const long rss_growth = peak_rss_kib() - rss_before;

    std::printf("1 GiB through run_command: %8.1f ms\n", r.a_ms);
    std::printf("head | tail -c 32768:      %8.1f ms\n", r.b_ms);
    std::printf("ratio: %s (aim: at most 1.5)\n", bench::ratio_text(r).c_str());
    std::printf("peak RSS growth: %ld KiB (aim: under 1024 KiB)\n", rss_growth);
    return 0;
}
