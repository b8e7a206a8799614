// Cost of the discovery probe over ports that refuse: probe_targets on 2,400 loopback targets (200
// addresses of 127.0.1.0/24 times 12 ports, none listening), against a minimal loop that makes the same
// TCP connections 48 at a time on one thread. Reports the wall-time ratio and the most sockets seen open
// at once while the probe ran (sampled from /proc/self/fd). Aim: at most 1.5x, never more than 48.
//
//   cmake --preset bench && cmake --build --preset bench --target probe_bench
//   build/bench/bench/probe_bench
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench_timing.hpp"
#include "core/http_client.hpp"
#include "discovery/probe.hpp"

namespace {

namespace asio = boost::asio;

constexpr int kHosts = 200;
constexpr int kPorts = 12;
constexpr int kAtOnce = 48;

std::vector<tavlen::discovery::ProbeTarget> targets() {
    std::vector<tavlen::discovery::ProbeTarget> out;
    for (int h = 1; h <= kHosts; ++h)
        for (int p = 0; p < kPorts; ++p) {
            const std::string host = "127.0.1." + std::to_string(h);
            out.push_back({host, host, {}, static_cast<std::uint16_t>(1 + p), tavlen::discovery::DiscoverySource::Lan});
        }
    return out;
}

// The sockets the process holds now.
int open_sockets() {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        const auto target = std::filesystem::read_symlink(entry.path(), link_ec);
        if (!link_ec && target.string().starts_with("socket:")) ++n;
    }
    return n;
}

asio::awaitable<void> lane(std::shared_ptr<std::atomic<int>> next, const std::vector<tavlen::discovery::ProbeTarget>* list) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        const int i = next->fetch_add(1);
        if (i >= static_cast<int>(list->size())) co_return;
        const auto& t = (*list)[i];
        asio::ip::tcp::socket socket(executor);
        co_await socket.async_connect({asio::ip::make_address(t.host), t.port}, asio::as_tuple(asio::use_awaitable));
    }
}

void minimal_loop(const std::vector<tavlen::discovery::ProbeTarget>& list) {
    asio::io_context io;
    auto next = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kAtOnce; ++i) asio::co_spawn(io, lane(next, &list), asio::detached);
    io.run();
}

}  // namespace

int main() {
    using namespace tavlen;
    const auto list = targets();
    const discovery::Prober prober(providers::ProviderContext({}, core::loopback_only_guard()));
    const int sockets_before = open_sockets();

    std::atomic<bool> sampling{true};
    std::atomic<int> most{0};
    std::thread sampler([&] {
        while (sampling.load()) most = std::max(most.load(), open_sockets() - sockets_before);
    });
    const auto probe = [&] {
        auto result = core::block_on<discovery::ProbeResult>([&] { return prober.probe_targets(list); });
        if (!result.endpoints.empty() || !result.open_ports.empty()) std::fprintf(stderr, "a port answered\n");
    };
    // The sockets are counted over probes alone: the loop's own would count too.
    probe();
    probe();
    sampling = false;
    sampler.join();
    const bench::PairedRatio r = bench::paired_calls(7, probe, [&] { minimal_loop(list); });

    std::printf("probe_targets, 2400 refusing targets: %8.1f ms\n", r.a_ms);
    std::printf("minimal loop, 48 at a time:            %8.1f ms\n", r.b_ms);
    std::printf("ratio: %s (aim: at most 1.5)\n", bench::ratio_text(r).c_str());
    std::printf("most sockets open at once during the probe: %d (aim: at most 48)\n", most.load());
    return 0;
}
