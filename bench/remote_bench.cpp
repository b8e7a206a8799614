// Cost of remote access.
// 1. 10,000 app_info calls over 8 keep-alive connections through the remote command route, against the
//    same calls through tavlen-invoke's standard input, in one run of tavlen-invoke (remote access on
//    127.0.0.7 through the Tailscale stand-in, the calls from 127.0.0.8). Aim: the route at most 3x.
// 2. The emitter's time per event: 100,000 events with 10 open event streams (one never reads) against
//    the same events with none. Aim: at most 1.5x.
// 3. A device's first app_info (a new connection, so Tailscale is asked about it) while 1,000 connections
//    from one stranger's address arrive, whose whois question fails at once or only after 2 s, against
//    the same call with no stranger. Aim: less than 0.5 s later.
//
//   cmake --preset bench && cmake --build --preset bench --target remote_bench
//   build/bench/bench/remote_bench
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/window/console_shell.hpp"
#include "app/base/events.hpp"
#include "app/remote/remote.hpp"
#include "core/runtime.hpp"
#include "testing/peer_client.hpp"

#include "bench_process.hpp"
#include "bench_timing.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 10000;
constexpr int kConnections = 8;
constexpr int kEvents = 100000;
constexpr int kStreams = 10;
constexpr int kStrangerConnections = 1000;

[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "remote_bench: %s\n", why.c_str());
    std::exit(2);
}

void write_file(const fs::path& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) give_up("cannot write " + path.string());
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// The stand-in Tailscale on a search path of its own: this computer is 127.0.0.7, 127.0.0.8 a device.
fs::path steer_tailscale(const fs::path& root) {
    const fs::path steer = root / "steer", bin = root / "bin";
    fs::create_directories(steer);
    fs::create_directories(bin);
    write_file(bin / "tailscale", "#!/bin/sh\nTAVLEN_STANDIN_DIR='" + steer.string() +
                                      "' exec '" TAVLEN_TAILSCALE_STANDIN "' \"$@\"\n");
    fs::permissions(bin / "tailscale", fs::perms::owner_all);
    write_file(
        steer / "status.stdout",
        R"({"BackendState":"Running","Self":{"TailscaleIPs":["127.0.0.7"],"UserID":42,"DNSName":"box.tailnet.test."}})");
    write_file(steer / "whois-127.0.0.8.stdout", R"({"Node":{"Tags":null},"UserProfile":{"ID":42}})");
    return bin;
}

// tavlen-invoke with the stand-in Tailscale first on its search path and tailnet devices on 127.0.0.x.
class Driver {
  public:
    Driver(const fs::path& data, const fs::path& bin)
        : path_("PATH=" + bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")),
          home_("HOME=" + data.string()),
          env_{path_.data(), home_.data(), nullptr},
          pipe_({TAVLEN_INVOKE, "--data-dir", data.string(), "--tailnet-range", "127.0.0.0/8"}, env_.data()) {}

    void write(const std::string& text) { pipe_.write(text); }
    std::string reply() { return pipe_.reply(); }
    std::string call(const std::string& name, const std::string& args) {
        write(name + "\t" + args + "\n");
        return reply();
    }

  private:
    std::string path_, home_;
    std::vector<char*> env_;
    tavlen::bench::LinePipe pipe_;
};

void wait_for_url(const std::function<bool()>& serving) {
    const auto until = Clock::now() + 15s;
    while (!serving())
        if (Clock::now() > until)
            give_up("remote access did not start");
        else
            std::this_thread::sleep_for(20ms);
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Turns remote access on at a free port of 127.0.0.7 and waits until it serves there.
std::uint16_t serve_remotely(Driver& driver) {
    const std::uint16_t port = tavlen::testing::free_port("127.0.0.7");
    driver.call("update_settings",
                fmt::format(R"({{"patch":{{"remote_access":true,"remote_port":{}}}}})", port));
    wait_for_url(
        [&] { return driver.call("remote_status", "{}").find("\"url\":\"http") != std::string::npos; });
    return port;
}

std::string app_info_request(std::uint16_t port) {
    return fmt::format(
        "POST /api/invoke/app_info HTTP/1.1\r\nHost: 127.0.0.7:{}\r\nx-tavlen: 1\r\nContent-Length: "
        "0\r\n\r\n",
        port);
}

void calls_bench(const fs::path& root, const fs::path& bin) {
    fs::create_directories(root / "data");
    Driver driver(root / "data", bin);
    const std::uint16_t port = serve_remotely(driver);

    // Through the input: every line answered before the next is read.
    std::thread feed([&] {
        std::string lines;
        for (int i = 0; i < kCalls; ++i) lines += "app_info\t{}\n";
        driver.write(lines);
    });
    auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i)
        if (!driver.reply().starts_with("{\"ok\":")) give_up("app_info failed through the input");
    const double input_s = seconds_since(t0);
    feed.join();

    // Through the route: 8 connections kept alive, each asking in turn.
    const std::string request = app_info_request(port);
    std::atomic<int> failed{0};
    t0 = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c)
        clients.emplace_back([&] {
            tavlen::testing::PeerClient client("127.0.0.8", "127.0.0.7", port);
            for (int i = 0; i < kCalls / kConnections; ++i) {
                client.send(request);
                if (client.response().find("{\"ok\":") == std::string::npos) ++failed;
            }
        });
    for (auto& t : clients) t.join();
    const double route_s = seconds_since(t0);
    if (failed) give_up(fmt::format("{} calls failed through the route", failed.load()));
    driver.call("update_settings", R"({"patch":{"remote_access":false}})");

    std::printf(
        "app_info x %d: input %.3f s (%.1f us/call), route over %d connections %.3f s (%.1f us/call); "
        "route/input %.2f (aim <= 3)\n",
        kCalls, input_s, input_s * 1e6 / kCalls, kConnections, route_s, route_s * 1e6 / kCalls,
        route_s / input_s);
}

// Seconds for a first app_info from `device` over a new connection.
double first_call_seconds(const char* device, std::uint16_t port) {
    const std::string request = app_info_request(port);
    const auto t0 = Clock::now();
    tavlen::testing::PeerClient client(device, "127.0.0.7", port);
    client.send(request);
    if (client.response().find("{\"ok\":") == std::string::npos)
        give_up(fmt::format("app_info failed for {}", device));
    return seconds_since(t0);
}

// The device's first call while `stranger` opens kStrangerConnections connections; the device starts
// once a tenth of them are open.
double first_call_during_flood(const char* stranger, const char* device, std::uint16_t port) {
    std::atomic<int> opened{0};
    std::vector<std::unique_ptr<tavlen::testing::PeerClient>> strangers;
    std::thread flood([&] {
        const std::string request = fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.7:{}\r\n\r\n", port);
        for (int i = 0; i < kStrangerConnections; ++i) {
            strangers.push_back(std::make_unique<tavlen::testing::PeerClient>(stranger, "127.0.0.7", port));
            strangers.back()->send(request);
            ++opened;
        }
    });
    while (opened < kStrangerConnections / 10) std::this_thread::sleep_for(1ms);
    const double took = first_call_seconds(device, port);
    flood.join();
    return took;
}

void flood_bench(const fs::path& root, const fs::path& bin) {
    const fs::path steer = root / "steer";
    for (const char* device : {"127.0.0.11", "127.0.0.12", "127.0.0.13"})
        write_file(steer / fmt::format("whois-{}.stdout", device), R"({"Node":{"Tags":null},"UserProfile":{"ID":42}})");
    // 127.0.0.20 fails at once (no answer); 127.0.0.21 fails after 2 s.
    write_file(steer / "whois-127.0.0.21.sleep", "2");
    fs::create_directories(root / "flood-data");
    Driver driver(root / "flood-data", bin);
    const std::uint16_t port = serve_remotely(driver);

    const double alone = first_call_seconds("127.0.0.11", port);
    const double failing = first_call_during_flood("127.0.0.20", "127.0.0.12", port);
    const double slow = first_call_during_flood("127.0.0.21", "127.0.0.13", port);
    driver.call("update_settings", R"({"patch":{"remote_access":false}})");
    std::printf(
        "a device's first app_info: %.3f s alone; %.3f s (+%.3f s) beside %d connections of a stranger whose "
        "whois fails at once, %.3f s (+%.3f s) when it fails after 2 s (aim: less than 0.5 s later)\n",
        alone, failing, failing - alone, kStrangerConnections, slow, slow - alone);
}

double emit_ns(tavlen::app::App& app) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kEvents; ++i)
        tavlen::app::emit_app_event(app, tavlen::app::event::GitChanged{"workspace-1"});
    return seconds_since(t0) * 1e9 / kEvents;
}

void events_bench(const fs::path& bin) {
    tavlen::app::ConsoleShell shell;
    tavlen::core::Runtime runtime(4, 4);
    tavlen::app::App app(shell, runtime);
    auto options = std::make_shared<tavlen::app::RemoteOptions>(*tavlen::app::RemoteOptions::defaults());
    options->tailnet_ranges.push_back(*tavlen::app::parse_address_range("127.0.0.0/8"));
    options->tailscale = tavlen::discovery::TailscaleCandidates{{"tailscale"}, bin.string(), 5000ms};
    auto remote = std::make_unique<tavlen::app::Remote>();
    remote->options = options;
    app.register_remote(std::move(remote));
    const std::uint16_t port = tavlen::testing::free_port("127.0.0.7");
    restart_remote_server(app, port, true);
    wait_for_url([&] { return app.remote()->current_status.lock()->url.has_value(); });

    const std::string request = fmt::format("GET /api/events HTTP/1.1\r\nHost: 127.0.0.7:{}\r\n\r\n", port);
    // Fresh streams for each measurement with them: the first never reads, the others read until the end.
    const auto with_streams = [&] {
        std::vector<std::unique_ptr<tavlen::testing::PeerClient>> streams;
        for (int s = 0; s < kStreams; ++s) {
            streams.push_back(std::make_unique<tavlen::testing::PeerClient>("127.0.0.8", "127.0.0.7", port));
            streams.back()->send(request);
            if (streams.back()->head().find("200 OK") == std::string::npos) give_up("a stream did not open");
        }
        std::atomic<bool> done{false};
        std::vector<std::thread> readers;
        for (int s = 1; s < kStreams; ++s)
            readers.emplace_back([&, s] {
                while (!done) streams[s]->read_for(50ms);
            });
        const double ns = emit_ns(app);
        done = true;
        for (auto& t : readers) t.join();
        return ns;
    };
    const tavlen::bench::PairedRatio r = tavlen::bench::paired_ratio(5, [&] { return with_streams(); },
                                                                     [&] { return emit_ns(app); });
    restart_remote_server(app, port, false);
    runtime.stop();
    std::printf(
        "emit x %d: %.0f ns/event without streams, %.0f ns/event with %d streams (one never reads); "
        "ratio %s (aim <= 1.5)\n",
        kEvents, r.b_ms, r.a_ms, kStreams, tavlen::bench::ratio_text(r).c_str());
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    // The stranger's connections are held open on this side at once.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    const fs::path root = tavlen::bench::scratch_folder("tavlen-remote-bench");
    const fs::path bin = steer_tailscale(root);
    calls_bench(root, bin);
    flood_bench(root, bin);
    events_bench(bin);
}
