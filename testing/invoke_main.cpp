// tavlen-invoke --data-dir DIR: the real command router and state on a data folder, without a window.
// Reads lines "name<TAB>json-arguments" on standard input and prints one line per reply, {"ok":...} or
// {"error":...}, and each emitted event as "event <envelope>", in the order they happen. Answers each
// line before reading the next; exits 0 at the end of input once running work has stopped.

#include <csignal>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <iostream>
#include <semaphore>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/console_shell.hpp"
#include "app/router.hpp"
#include "app/setup.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using tavlen::Json;

void print_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// One input line as a call; none for a blank line. Arguments that are not JSON are answered here.
std::optional<std::pair<std::string, std::expected<Json, std::string>>> parse_line(const std::string& line) {
    if (line.empty()) return std::nullopt;
    const auto tab = line.find('\t');
    std::string name = line.substr(0, tab);
    if (tab == std::string::npos) return std::pair{name, std::expected<Json, std::string>(Json::object())};
    try {
        return std::pair{name, std::expected<Json, std::string>(Json::parse(line.substr(tab + 1)))};
    } catch (const std::exception& e) {
        return std::pair{name, std::expected<Json, std::string>(std::unexpected(
                                   fmt::format("tavlen-invoke: the arguments are not JSON: {}", e.what())))};
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    fs::path data_dir;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--data-dir" && i + 1 < argc) data_dir = argv[++i];
    }
    if (data_dir.empty()) {
        std::fprintf(stderr, "usage: tavlen-invoke --data-dir DIR\n");
        return 2;
    }

    tavlen::app::ConsoleShell shell([](std::string_view, const std::string& payload) { print_line("event " + payload); });
    tavlen::core::Runtime runtime(4, 4);
    tavlen::app::App app(shell, runtime);

    // The program's own start-up; a failure has shown its dialog on standard error and quits the loop
    // with its exit code.
    tavlen::app::app_setup(app, data_dir, {}, tavlen::core::loopback_only_guard());
    if (!app.state()) {
        const int code = shell.run();
        shell.drain_and_close();
        return code;
    }

    std::binary_semaphore answered(0);
    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            auto call = parse_line(line);
            if (!call) continue;
            shell.post_to_main([&app, &shell, &answered, call = std::move(*call)]() mutable {
                // Replies come back through the main thread too, so they are printed in order with events.
                tavlen::app::ReplySlot reply([&shell, &answered](tavlen::app::Reply r) {
                    shell.post_to_main([&answered, r = std::move(r)] {
                        print_line(fmt::format("{{\"{}\":{}}}", r.ok ? "ok" : "error", r.json));
                        answered.release();
                    });
                });
                if (!call.second) return reply.error_text(call.second.error());
                tavlen::app::dispatch_call(app, {std::move(call.first), std::move(*call.second), std::move(reply)});
            });
            answered.acquire();
        }
        // Work that replies started (streams, tasks) still runs; wait for it before ending.
        while (runtime.busy() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        shell.post_to_main([&shell] { shell.quit(0); });
    });
    const int code = shell.run();
    reader.join();
    runtime.stop();
    shell.drain_and_close();
    return code;
}
