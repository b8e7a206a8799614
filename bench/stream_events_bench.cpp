// A long answer streamed one byte at a time through the step's stream callback, with each chat_delta
// written out by a console window's page sink on its own main thread, as the headless driver does. The
// UTF-16 offsets are carried along, so a piece must cost the same at the end of the answer as at its
// start: the cost per piece of the last 64 KiB is compared with that of the first.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/window/console_shell.hpp"
#include "app/chat/stream_events.hpp"
#include "core/runtime.hpp"
#include "storage/database.hpp"

namespace {

using namespace tavlen;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kAnswerBytes = 1 << 20;
constexpr std::size_t kSegment = 64 * 1024;

}  // namespace

int main() {
    const auto dir =
        std::filesystem::temp_directory_path() / ("tavlen-stream-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto db = storage::open_database(dir / "tavlen.sqlite");
    if (!db) {
        std::fprintf(stderr, "no database: %s\n", db.error().text().c_str());
        return 2;
    }
    std::FILE* sink = std::fopen("/dev/null", "w");
    std::size_t written = 0;
    app::ConsoleShell shell([&](std::string_view, const std::string& payload) {
        written += std::fwrite(payload.data(), 1, payload.size(), sink);
        std::fputc('\n', sink);
    });
    core::Runtime runtime(1, 1);
    {
        app::App app(shell, runtime);
        app.register_state(
            std::make_unique<app::AppState>(core::UniqueFd(), std::move(*db), dir, app::ProviderContext{}));
        std::thread main_thread([&] { shell.run(); });

        std::string content, reasoning;
        app::StreamCallback stream(app, "6f1c2a7e-3b1d-4c55-9b0a-1e2f3a4b5c6d",
                                   "a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d", content, reasoning);
        const std::string text = "The function returns early when the list is empty. ";
        std::vector<double> segment_ns;
        const auto start = Clock::now();
        auto segment_start = start;
        for (std::size_t i = 0; i < kAnswerBytes; ++i) {
            stream.on_stream_event(providers::StreamEvent::content(std::string(1, text[i % text.size()])));
            if ((i + 1) % kSegment == 0) {
                const auto now = Clock::now();
                segment_ns.push_back(std::chrono::duration<double, std::nano>(now - segment_start).count() /
                                     kSegment);
                segment_start = now;
            }
        }
        const auto streamed = Clock::now();
        shell.post_to_main([&] { shell.quit(0); });
        main_thread.join();
        const auto drained = Clock::now();

        const double stream_ms = std::chrono::duration<double, std::milli>(streamed - start).count();
        const double total_ms = std::chrono::duration<double, std::milli>(drained - start).count();
        std::printf(
            "1 MiB in 1-byte pieces: streamed in %.0f ms, written out by %.0f ms (%zu bytes of events)\n",
            stream_ms, total_ms, written);
        std::printf("ns per piece by 64 KiB segment:");
        for (double ns : segment_ns) std::printf(" %.0f", ns);
        std::printf("\nlast / first segment: %.2f\n", segment_ns.back() / segment_ns.front());
        if (content.size() != kAnswerBytes) {
            std::fprintf(stderr, "the step's buffer holds %zu bytes\n", content.size());
            return 1;
        }
        runtime.stop();
    }
    std::fclose(sink);
    std::filesystem::remove_all(dir);
    return 0;
}
