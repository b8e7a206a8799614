#include "app/remote/remote.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/events.hpp"
#include "app/commands/router.hpp"
#include "app/remote/remote_http.hpp"
#include "app/remote/remote_server.hpp"
#include "app/window/web_assets.hpp"
#include "core/runtime.hpp"
#include "testing/fake_shell.hpp"
#include "testing/peer_client.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavlen::testing::write_text_file;

// make_address throws on text that is no address, so a typo in a table ends the test instead of
// being judged as an outside address.
boost::asio::ip::address remote_test_ip(const char* text) {
    return boost::asio::ip::make_address(text);
}

TEST(RemoteAddresses, OnlyTheTailnetRangesAreTailscaleAddresses) {
    const struct {
        const char* address;
        bool inside;
    } cases[] = {
        {"100.64.0.1", true},         {"100.127.255.255", true},   {"100.63.255.255", false},
        {"100.128.0.1", false},       {"127.0.0.1", false},        {"fd7a:115c:a1e0::1", true},
        {"fd7a:115c:a1e1::1", false}, {"::ffff:100.64.0.1", true}, {"::ffff:127.0.0.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_tailscale_address(remote_test_ip(c.address)), c.inside) << c.address;

    const auto loopback = parse_address_range("127.0.0.0/8");
    ASSERT_TRUE(loopback);
    EXPECT_TRUE(is_tailscale_address(remote_test_ip("127.0.0.8"), {*loopback}));
    EXPECT_FALSE(is_tailscale_address(remote_test_ip("128.0.0.1"), {*loopback}));
    // In turn: no prefix length, one above 32 for IPv4, an empty one, an address that can't be
    // read, one above 128 for IPv6, and a stray character after the number. Each must be refused
    // outright, not cut down to the part that could be read.
    for (const char* bad : {"127.0.0.0", "127.0.0.0/33", "127.0.0.0/", "nonsense/8", "::/129", "1.2.3.4/8x"})
        EXPECT_FALSE(parse_address_range(bad)) << bad;
}

TEST(RemoteWebUi, PathsGiveTheirFileTheIndexPageOrARefusal) {
    // Two kinds of 404 are kept apart by the type column. A missing file under /assets/ answers
    // with a text, while a path with a "." or ".." segment gets an empty body; its empty type
    // marks that and is not itself compared, since each string starts with "".
    const struct {
        const char* target;
        unsigned status;
        const char* type;  // prefix
        bool index;
    } cases[] = {
        {"/", 200, "text/html", true},
        {"", 200, "text/html", true},
        {"/settings/models?x=1", 200, "text/html", true},
        {"//index.html", 200, "text/html", true},
        {"/assets/x.html", 200, "text/html", true},
        {"/assets/app-missing.js", 404, "text/plain; charset=utf-8", false},
        {"/assets/", 404, "text/plain; charset=utf-8", false},
        {"/a/../b", 404, "", false},
        {"/./x", 404, "", false},
        {"/..", 404, "", false},
    };
    // The page fetched by its own name is the yardstick for the rows marked index. Should the
    // build hold no page, the check below stops the test here rather than letting the rows compare
    // against some other text.
    const std::string index = serve_web_ui("/index.html", find_interface_file).body;
    ASSERT_NE(index.find("<html"), std::string::npos);
    for (const auto& c : cases) {
        const WebUiResponse r = serve_web_ui(c.target, find_interface_file);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_TRUE(r.content_type.starts_with(c.type)) << c.target << ": " << r.content_type;
        // The policy flag goes with the files alone, so both kinds of 404 must leave it unset.
        EXPECT_EQ(r.policy, c.status == 200) << c.target;
        if (c.index) EXPECT_EQ(r.body, index) << c.target;
        if (c.status == 404 && *c.type) EXPECT_EQ(r.body, "Tavlen's web UI is not built") << c.target;
        if (c.status == 404 && !*c.type) EXPECT_EQ(r.body, "") << c.target;
    }
    // Pins the length of the policy, so an edit that makes it longer or shorter fails here until
    // this number is changed along with it.
    EXPECT_EQ(kRemoteContentPolicy.size(), 209u);
}

using RemoteTestClient = tavlen::testing::PeerClient;

// Builds a request without a body. An empty host leaves the Host header out altogether, which the
// peer checks need for the case of a client that names no host. The last line break closes the
// head.
std::string remote_get(std::string_view method, std::string_view path, std::string_view host) {
    std::string request = fmt::format("{} {} HTTP/1.1\r\n", method, path);
    if (!host.empty()) request += fmt::format("Host: {}\r\n", host);
    return request + "\r\n";
}

// For a response without a line break find gives npos and the whole text comes back. A connection
// closed unanswered thus yields "", which the refusal tests compare against.
std::string remote_status_line(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
}
// Needs a response with a complete head: the 4 skips the blank line's "\r\n\r\n", and without one
// the offset means nothing.
std::string remote_body(const std::string& response) {
    return response.substr(response.find("\r\n\r\n") + 4);
}

// The two %s are filled by set_status in their order here, the backend state first and the DNS
// name second. The address is the one the server listens on, and 42 is the user a device's whois
// answer must name to be let in.
constexpr const char* kRemoteTestStatus =
    R"({"BackendState":"%s","Self":{"TailscaleIPs":["127.0.0.7"],"UserID":42,"DNSName":"%s"}})";

// The stand-in Tailscale on a search path of its own, short intervals and a clock the test moves.
class RemoteServerTest : public ::testing::Test {
  protected:
    RemoteServerTest() {
        fs::create_directories(steer);
        fs::create_directories(bin);
        write_text_file(bin / "tailscale", "#!/bin/sh\nTAVLEN_STANDIN_DIR='" + steer.string() + "' exec '" +
                                               TAVLEN_TAILSCALE_STANDIN + "' \"$@\"\n");
        fs::permissions(bin / "tailscale", fs::perms::owner_all);
        set_status("Running", "box.tailnet.test.");
    }
    // Members are destroyed in reverse order, so app and shell go before runtime. The runtime is
    // stopped here, while they and the options' clock, which reads `now` through this fixture,
    // still exist for its tasks.
    ~RemoteServerTest() override { runtime.stop(); }

    // Registers the Remote but starts no server; restart_remote_server does that and needs this
    // call first. The interval members are copied here, so changing them later has no effect. With
    // loopback_tailnet the 127.x.x.x clients pass as tailnet peers; without it they are strangers.
    void start_remote(bool loopback_tailnet, std::vector<std::string> programs = {"tailscale"}) {
        auto options = std::make_shared<RemoteOptions>(*RemoteOptions::defaults());
        if (loopback_tailnet) options->tailnet_ranges.push_back(*parse_address_range("127.0.0.0/8"));
        options->tailscale = discovery::TailscaleCandidates{std::move(programs), bin.string(), tailscale_limit};
        options->retry_interval = 300ms;
        options->watch_interval = 200ms;
        options->drain_limit = 500ms;
        options->keep_alive_interval = keep_alive;
        options->recheck_interval = recheck;
        options->head_read_limit = read_limit;
        options->body_read_limit = read_limit;
        // Stored whois answers age by this clock, which stands still until a test adds seconds to
        // `now`. A test can so let a minute pass at once, while the waits for keep-alives and
        // re-checks still run in real time.
        options->clock = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::seconds(now.load()));
        };
        auto remote = std::make_unique<Remote>();
        remote->options = std::move(options);
        remote->commands = command_entry();
        remote->interface_files = find_interface_file;
        app.register_remote(std::move(remote));
    }

    // Each replace takes the first %s left, so the state has to be filled before the name.
    // Rewriting the file while a server runs is how a test changes the computer's identity: the
    // server looks again at each watch interval.
    void set_status(const char* backend, const char* dns) {
        std::string text = kRemoteTestStatus;
        text.replace(text.find("%s"), 2, backend);
        text.replace(text.find("%s"), 2, dns);
        write_text_file(steer / "status.stdout", text);
    }
    void whois(const char* address, std::uint64_t user, bool tagged = false) {
        write_text_file(steer / fmt::format("whois-{}.stdout", address),
                        fmt::format(R"({{"Node":{{"Tags":{}}},"UserProfile":{{"ID":{}}}}})",
                                    tagged ? R"(["tag:server"])" : "null", user));
    }
    // The whois questions asked so far, about every address or about one.
    std::size_t whois_calls(std::string_view address = {}) const {
        const std::string asked = fmt::format("args=whois --json {}", address);
        std::ifstream in(steer / "calls.log");
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);)
            n += address.empty() ? line.find(asked) != std::string::npos : line.ends_with(asked);
        return n;
    }

    // Returns a copy, and the lock is held only while this expression runs. Waiting tests
    // therefore never keep the server from updating its status.
    RemoteStatus status() { return *app.remote()->current_status.lock(); }
    // Waits until the status satisfies the test, or five seconds.
    template <typename Test>
    RemoteStatus status_when(Test test) {
        // Running out of time is not reported here. The last status is returned either way, and
        // the caller's own check then fails and shows what it was.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!test(status()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        return status();
    }
    RemoteStatus serving() {
        return status_when([](const RemoteStatus& s) { return s.url.has_value(); });
    }
    RemoteStatus failed() {
        return status_when([](const RemoteStatus& s) { return s.error.has_value(); });
    }

    // The order of these members matters, as each is built from earlier ones: steer and bin from
    // dir, app from shell and runtime, host from port.
    testing::TempDir dir;
    fs::path steer = dir.path() / "steer";
    fs::path bin = dir.path() / "bin";
    // Atomic because the runtime's threads read it through the options' clock while the test moves
    // it.
    std::atomic<long> now{1000};
    core::Runtime runtime{4, 4};
    tavlen::testing::FakeShell shell;
    App app{shell, runtime};
    std::uint16_t port = tavlen::testing::free_port("127.0.0.7");
    std::string host = fmt::format("127.0.0.7:{}", port);
    // The stream and read intervals the server starts with; tests that watch them shorten them.
    std::chrono::milliseconds keep_alive = 30s;
    std::chrono::milliseconds recheck = 30s;
    std::chrono::milliseconds read_limit = 10s;
    std::chrono::milliseconds tailscale_limit = 5s;
};

TEST_F(RemoteServerTest, ServesOnTheTailscaleAddressUntilTurnedOff) {
    start_remote(true);
    whois("127.0.0.9", 42);
    restart_remote_server(app, port, true);
    // The fields are enabled, starting, url and error. The status must already say starting when
    // the call returns, with no wait, so that whoever turned it on never sees the old state.
    EXPECT_EQ(status(), (RemoteStatus{true, true, std::nullopt, std::nullopt}));
    EXPECT_EQ(serving(),
              (RemoteStatus{true, false, fmt::format("http://box.tailnet.test:{}", port), std::nullopt}));

    EXPECT_FALSE(RemoteTestClient("127.0.0.1", "127.0.0.1", port).connected());
    RemoteTestClient kept("127.0.0.9", "127.0.0.7", port);
    kept.send(remote_get("GET", "/", host));
    EXPECT_EQ(remote_status_line(kept.response()), "HTTP/1.1 200 OK");

    // Saving the same settings again leaves the running server and its connections alone.
    restart_remote_server(app, port, true);
    kept.send(remote_get("GET", "/", host));
    EXPECT_EQ(remote_status_line(kept.response()), "HTTP/1.1 200 OK");

    restart_remote_server(app, port, false);
    EXPECT_EQ(status(), RemoteStatus{});
    // The status changes within the call, but the cancelled run closes its listener on its own
    // threads and needs a moment. After that new connections fail, and the kept one closes without
    // a further byte.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(RemoteTestClient("127.0.0.9", "127.0.0.7", port).connected());
    EXPECT_EQ(kept.until_closed(), "");
}

TEST_F(RemoteServerTest, TurningOffWhatNeverRanLeavesTheStatusAlone) {
    start_remote(true);
    restart_remote_server(app, port, false);
    EXPECT_EQ(status(), RemoteStatus{});
}

TEST_F(RemoteServerTest, FailuresAreShownWithTheRetryNote) {
    const struct {
        const char* name;
        std::vector<std::string> programs;
        const char* backend;
        bool occupy;
        std::string error;
    } cases[] = {
        {"missing", {"no-such-tailscale"}, "Running", false, "Tailscale is not installed"},
        {"stopped", {"tailscale"}, "Stopped", false, "Tailscale is not connected (Stopped)"},
        {"busy",
         {"tailscale"},
         "Running",
         true,
         fmt::format("can't listen on 127.0.0.7:{}: Address already in use", port)},
    };
    // Each case gets a runtime, shell and App of its own, so no failure or retry of one case can
    // show up in the next one's status.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::Runtime own_runtime(2, 2);
        tavlen::testing::FakeShell own_shell;
        App own(own_shell, own_runtime);
        set_status(c.backend, "box.tailnet.test.");
        // Keeps the default retry interval instead of using start_remote, which shortens it,
        // because the expected message names the 15 s.
        auto options = std::make_shared<RemoteOptions>(*RemoteOptions::defaults());
        options->tailscale = discovery::TailscaleCandidates{c.programs, bin.string(), 5000ms};
        auto remote = std::make_unique<Remote>();
        remote->options = options;
        own.register_remote(std::move(remote));
        int occupied = -1;
        // Holds the server's address and port with a listening socket, so its own bind fails with
        // the system's "Address already in use". The descriptor is closed only after the runtime
        // has stopped.
        if (c.occupy) {
            occupied = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            ::inet_pton(AF_INET, "127.0.0.7", &a.sin_addr);
            ASSERT_EQ(::bind(occupied, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ASSERT_EQ(::listen(occupied, 1), 0);
        }
        restart_remote_server(own, port, true);
        // Polls by hand because status_when looks at the fixture's app, not at this case's own.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!own.remote()->current_status.lock()->error && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(*own.remote()->current_status.lock(),
                  (RemoteStatus{true, false, std::nullopt, c.error + ". Trying again every 15 s."}));
        restart_remote_server(own, port, false);
        // Stopped before the end of the loop body, where own and own_shell are destroyed ahead of
        // own_runtime while its tasks could still be using them.
        own_runtime.stop();
        if (occupied >= 0) ::close(occupied);
    }
}

TEST_F(RemoteServerTest, APortChangeWhileRetryingStartsAtOnceAndANewNameRestartsTheRun) {
    start_remote(true);
    whois("127.0.0.9", 42);
    // Puts the server into its waiting state first: a stopped Tailscale is an error that is
    // retried. The new port must then replace that wait, with the old error gone from the status
    // as soon as the call returns.
    set_status("Stopped", "box.tailnet.test.");
    restart_remote_server(app, port, true);
    ASSERT_TRUE(failed().error);
    set_status("Running", "box.tailnet.test.");
    const std::uint16_t other = tavlen::testing::free_port("127.0.0.7");
    restart_remote_server(app, other, true);
    EXPECT_EQ(status(), (RemoteStatus{true, true, std::nullopt, std::nullopt}));
    EXPECT_EQ(serving().url, fmt::format("http://box.tailnet.test:{}", other));

    // Only the name changes, with no call to restart. The running server notices at a watch
    // interval, ends its run, and the next one serves under the new name on the same port, which
    // must then be accepted as Host.
    set_status("Running", "renamed.tailnet.test.");
    const auto renamed = status_when(
        [&](const RemoteStatus& s) { return s.url != fmt::format("http://box.tailnet.test:{}", other); });
    EXPECT_EQ(renamed.url, fmt::format("http://renamed.tailnet.test:{}", other));
    RemoteTestClient client("127.0.0.9", "127.0.0.7", other);
    client.send(remote_get("GET", "/", fmt::format("renamed.tailnet.test:{}", other)));
    EXPECT_EQ(remote_status_line(client.response()), "HTTP/1.1 200 OK");
    restart_remote_server(app, other, false);
}

TEST_F(RemoteServerTest, PeersOutsideTheTailnetAreClosedBeforeAnyQuestion) {
    start_remote(false);
    set_status("Running", "box.tailnet.test.");
    // The server's own address is outside the default ranges too, but it still listens there.
    restart_remote_server(app, port, true);
    ASSERT_TRUE(serving().url);
    // Connecting works, since the system completes the handshake before the server can judge the
    // peer. The refusal is a close without a single byte, and the empty call log shows that no
    // Tailscale process was started for a stranger.
    RemoteTestClient stranger("127.0.0.8", "127.0.0.7", port);
    ASSERT_TRUE(stranger.connected());
    stranger.send(remote_get("GET", "/", host));
    EXPECT_EQ(stranger.until_closed(), "");
    EXPECT_EQ(whois_calls(), 0u);
    restart_remote_server(app, port, false);
}

TEST_F(RemoteServerTest, PeerChecksRefuseInTheirOrder) {
    start_remote(true);
    // The server's own address gets a good whois answer too, so its refusal can only come from
    // being this computer. The others are a device of the same user, one of another user, and a
    // tagged one.
    whois("127.0.0.7", 42);
    whois("127.0.0.9", 42);
    whois("127.0.0.10", 43);
    whois("127.0.0.11", 42, true);
    restart_remote_server(app, port, true);
    ASSERT_TRUE(serving().url);
    const std::string own_text =
        "Tavlen doesn't take remote connections from its own computer. Use its window here.";
    // The second row shows the order: from the computer itself even a wrong host gives 403, not
    // 421. The host has to match with its port, so a bare address, port 1, no header and a name
    // with a trailing dot all fail, while capitals in the name make no difference.
    const struct {
        const char* from;
        std::string host;
        std::string status;
        std::string body;
    } cases[] = {
        {"127.0.0.7", host, "HTTP/1.1 403 Forbidden", own_text},
        {"127.0.0.7", "elsewhere", "HTTP/1.1 403 Forbidden", own_text},
        {"127.0.0.9", "127.0.0.7", "HTTP/1.1 421 Misdirected Request", "Unknown host"},
        {"127.0.0.9", "127.0.0.7:1", "HTTP/1.1 421 Misdirected Request", "Unknown host"},
        {"127.0.0.9", "", "HTTP/1.1 421 Misdirected Request", "Unknown host"},
        {"127.0.0.9", fmt::format("box.tailnet.test.:{}", port), "HTTP/1.1 421 Misdirected Request",
         "Unknown host"},
        {"127.0.0.9", host, "HTTP/1.1 200 OK", ""},
        {"127.0.0.9", fmt::format("BOX.Tailnet.Test:{}", port), "HTTP/1.1 200 OK", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + (" " + c.host));
        RemoteTestClient client(c.from, "127.0.0.7", port);
        client.send(remote_get("GET", "/", c.host));
        const std::string response = client.response();
        EXPECT_EQ(remote_status_line(response), c.status);
        if (c.status.ends_with("OK")) continue;
        EXPECT_EQ(remote_body(response), c.body);
        EXPECT_NE(response.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    }
    // Another user, a tagged device and an address without an answer all look alike from outside:
    // the connection closes with no response, so nothing tells them what runs here.
    for (const char* refused : {"127.0.0.10", "127.0.0.11", "127.0.0.12"}) {
        RemoteTestClient client(refused, "127.0.0.7", port);
        client.send(remote_get("GET", "/", host));
        EXPECT_EQ(client.until_closed(), "") << refused;
    }

    // Once the stored answer is stale, the next request over the same connection asks again.
    RemoteTestClient device("127.0.0.9", "127.0.0.7", port);
    device.send(remote_get("GET", "/", host));
    EXPECT_EQ(remote_status_line(device.response()), "HTTP/1.1 200 OK");
    whois("127.0.0.9", 43);
    // The clock moves past the time a good answer is kept. This device was already served on this
    // connection, so it gets a 403 with an explanation instead of the silent close a new
    // connection would get.
    now += 61;
    device.send(remote_get("GET", "/", host));
    const std::string refused = device.response();
    EXPECT_EQ(remote_status_line(refused), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(remote_body(refused),
              "Only devices signed in to Tailscale as this computer's user can use Tavlen remotely.");
    restart_remote_server(app, port, false);
}

TEST_F(RemoteServerTest, ARefusedAddressIsNotAskedAboutAgainWithinItsTime) {
    start_remote(true);
    restart_remote_server(app, port, true);
    ASSERT_TRUE(serving().url);
    // Each call opens a new connection, so a result can't come from a connection that was let in
    // before. A silent close shows as "".
    auto ask = [&] {
        RemoteTestClient client("127.0.0.12", "127.0.0.7", port);
        client.send(remote_get("GET", "/", host));
        return remote_status_line(client.response());
    };
    // No answer about 127.0.0.12: the Tailscale program fails, and the connection is closed.
    EXPECT_EQ(ask(), "");
    EXPECT_EQ(whois_calls("127.0.0.12"), 1u);
    // Even once there would be a good answer, the refusal holds for its time without a question.
    whois("127.0.0.12", 42);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ask(), "");
    EXPECT_EQ(whois_calls("127.0.0.12"), 1u);
    // Moves the clock by exactly the time a refusal is remembered, not a second more: at that
    // point it no longer holds. One new question is asked, which makes two in all, and the answer
    // written above lets the device in.
    now += std::chrono::duration_cast<std::chrono::seconds>(RemoteOptions::defaults()->refusal_memory).count();
    EXPECT_EQ(ask(), "HTTP/1.1 200 OK");
    EXPECT_EQ(whois_calls("127.0.0.12"), 2u);
    restart_remote_server(app, port, false);
}

TEST_F(RemoteServerTest, ADeviceIsServedWhileTailscaleHangsOverAnotherAddress) {
    // Above the fixture's 5 s, so the hanging question is not cut off by its time limit while the
    // test looks at what waits for it. It has to be set before start_remote copies it.
    tailscale_limit = 60s;
    start_remote(true);
    whois("127.0.0.9", 42);
    write_text_file(steer / "whois-127.0.0.12.sleep", "60");
    restart_remote_server(app, port, true);
    ASSERT_TRUE(serving().url);
    std::vector<std::unique_ptr<RemoteTestClient>> strangers;
    for (int i = 0; i < 40; ++i) {
        strangers.push_back(std::make_unique<RemoteTestClient>("127.0.0.12", "127.0.0.7", port));
        strangers.back()->send(remote_get("GET", "/", host));
    }
    // The device connects only once the stranger's question is known to be running. Otherwise it
    // could be served before anything hangs, and the test would show nothing.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (whois_calls("127.0.0.12") == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(whois_calls("127.0.0.12"), 1u);

    RemoteTestClient device("127.0.0.9", "127.0.0.7", port);
    device.send(remote_get("GET", "/", host));
    EXPECT_EQ(remote_status_line(device.response()), "HTTP/1.1 200 OK");
    // One question about the stranger however many connections it opened, and it is still unanswered:
    // its first connection waits, while those beyond what one address may keep waiting were closed.
    EXPECT_EQ(whois_calls("127.0.0.12"), 1u);
    // A peek of 1 ms is enough, as the first connection must simply still be open. The last of the
    // 40 is beyond the number one address may keep waiting and gets closed.
    EXPECT_FALSE(strangers.front()->closes_within(1ms));
    EXPECT_TRUE(strangers.back()->closes_within(5s));
    // Turning remote access off ends the question and closes what waited for it.
    restart_remote_server(app, port, false);
    EXPECT_TRUE(strangers.front()->closes_within(5s));
}

// A connection's descriptor is never inherited by a child the program starts.
TEST_F(RemoteServerTest, AcceptedConnectionsAreCloseOnExec) {
    start_remote(true);
    whois("127.0.0.9", 42);
    restart_remote_server(app, port, true);
    ASSERT_TRUE(serving().url);
    RemoteTestClient client("127.0.0.9", "127.0.0.7", port);
    client.send(remote_get("GET", "/", host));
    ASSERT_EQ(remote_status_line(client.response()), "HTTP/1.1 200 OK");
    // Client and server share this process, so its descriptor table holds both ends of the
    // connection. The filters below pick out the accepted end: its local port is the server's and
    // its peer is 127.0.0.9. The count makes sure the loop really found it.
    int found = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{}, remote{};
        socklen_t size = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != port)
            continue;
        // getsockname has written the length it used into size, so it is set again for the next
        // call. getpeername fails for the listening socket, which has no peer and is passed over.
        size = sizeof remote;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &size) != 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &remote.sin_addr, text, sizeof text);
        if (std::string_view(text) != "127.0.0.9") continue;
        ++found;
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_EQ(found, 1);
    restart_remote_server(app, port, false);
}

TEST_F(RemoteServerTest, FilesCarryThePolicyAndNoCachingHeaders) {
    start_remote(true);
    whois("127.0.0.9", 42);
    restart_remote_server(app, port, true);
    ASSERT_TRUE(serving().url);
    RemoteTestClient client("127.0.0.9", "127.0.0.7", port);
    auto ask = [&](std::string_view method, std::string_view path) {
        client.send(remote_get(method, path, host));
        return client.response();
    };
    std::vector<std::string> files = {"/", "/favicon.svg"};
    const std::string index = remote_body(ask("GET", "/"));
    // Collects the built files by the names the page itself uses, each running up to the closing
    // quote. The check that follows wants at least one beyond the two fixed paths, so the loop
    // can't pass on an empty list.
    for (std::size_t at = index.find("/assets/"); at != std::string::npos;
         at = index.find("/assets/", at + 1))
        files.push_back(index.substr(at, index.find('"', at) - at));
    ASSERT_GT(files.size(), 2u) << index;
    for (const auto& path : files) {
        const std::string response = ask("GET", path);
        EXPECT_EQ(remote_status_line(response), "HTTP/1.1 200 OK") << path;
        EXPECT_NE(response.find(fmt::format("Content-Security-Policy: {}\r\n", kRemoteContentPolicy)),
                  std::string::npos)
            << path;
        // Only the head is searched, since a script's body may well contain words like these.
        const std::string lowered = RemoteTestClient::lower(response.substr(0, response.find("\r\n\r\n")));
        for (const char* header : {"cache-control", "etag", "last-modified"})
            EXPECT_EQ(lowered.find(header), std::string::npos) << path << " " << header;
    }
    const std::string got = ask("GET", "/");
    client.send(remote_get("HEAD", "/", host));
    // A HEAD answer announces the length of a body that never comes, so the client is told not to
    // wait for it. The head must match the GET's byte for byte, its blank line included.
    const std::string head = client.response(true);
    EXPECT_EQ(head, got.substr(0, got.find("\r\n\r\n") + 4));
    EXPECT_EQ(head.substr(0, head.find("\r\n\r\n")), got.substr(0, got.find("\r\n\r\n")));
    EXPECT_EQ(remote_status_line(ask("DELETE", "/")), "HTTP/1.1 405 Method Not Allowed");
    // The request is written by hand, so the ".." reaches the server as it stands; many HTTP
    // clients would resolve it before sending.
    const std::string raw = ask("GET", "/a/../b");
    EXPECT_EQ(remote_status_line(raw), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(remote_body(raw), "");
    EXPECT_EQ(remote_status_line(ask("POST", "/api/events")), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(remote_status_line(ask("GET", "/api/invoke/list_chats")), "HTTP/1.1 405 Method Not Allowed");
    restart_remote_server(app, port, false);
}

// extra_headers goes in as it is, so each header in it must end with its own line break. The
// default carries x-tavlen, without which the command route answers 403.
std::string remote_post(std::string_view path, std::string_view host, const std::string& body,
                        std::string_view extra_headers = "x-tavlen: 1\r\n") {
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n{}Content-Length: {}\r\n\r\n{}",
        path, host, extra_headers, body.size(), body);
}

// Runs the fake shell's posted closures on a thread of its own, as the window's main loop would.
class RemoteMainLoop {
  public:
    explicit RemoteMainLoop(tavlen::testing::FakeShell& shell)
        : thread_([this, &shell] {
              while (!stop_) {
                  shell.run_posted();
                  std::this_thread::sleep_for(2ms);
              }
          }) {}
    // The flag must be set before the join, or the thread would loop forever. The shell is held by
    // reference and so has to outlive this object.
    ~RemoteMainLoop() {
        stop_ = true;
        thread_.join();
    }

  private:
    // Declared before the thread, which reads it from its first moment: members are initialised in
    // this order, not in that of the constructor.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(RemoteServerTest, CommandRouteChecksTheCallThenRunsItThroughTheWindowsEntry) {
    start_remote(true);
    whois("127.0.0.8", 42);
    restart_remote_server(app, port, true);
    ASSERT_TRUE(serving().url);
    shell.set_main_page(Shell::MainPage{"tavlen://localhost/index.html", true});
    RemoteMainLoop loop(shell);

    const std::string status_reply = fmt::format(
        R"({{"ok":{{"enabled":true,"error":null,"starting":false,"url":"http://box.tailnet.test:{}"}}}})",
        port);
    const std::string cross_site = "Cross-site request refused";
    // Two braces around these spaces make a body of exactly the limit, and the extra space in the
    // last row makes it one byte longer. Spaces inside an object keep it valid JSON, so only the
    // length decides between 200 and 413.
    const std::string exact(kRemoteBodyLimit - 2, ' ');
    // A request refused before it reaches a command gets a 4xx, while a command's own failure is a
    // 200 with "error" in its JSON. The capitals row sends the address as Host but the name as
    // Origin, so Origin may be any of the server's own hosts, not just the one in Host. In the
    // plug-in row %3A and %7C decode to ":" and "|" before the name is looked up.
    const struct {
        const char* name;
        std::string path;
        std::string body;
        std::string headers;
        std::string status;
        std::string reply;  // empty: not compared
    } cases[] = {
        {"no origin", "/api/invoke/remote_status", "", "x-tavlen: 1\r\n", "200 OK", status_reply},
        {"own origin in capitals", "/api/invoke/remote_status", "{}",
         fmt::format("x-tavlen: 1\r\nOrigin: http://BOX.TAILNET.TEST:{}\r\n", port), "200 OK", status_reply},
        {"empty x-tavlen", "/api/invoke/remote_status", "", "x-tavlen:\r\n", "200 OK", status_reply},
        {"no x-tavlen", "/api/invoke/remote_status", "", fmt::format("Origin: http://{}\r\n", host),
         "403 Forbidden", cross_site},
        {"another scheme", "/api/invoke/remote_status", "",
         fmt::format("x-tavlen: 1\r\nOrigin: https://{}\r\n", host), "403 Forbidden", cross_site},
        {"null origin", "/api/invoke/remote_status", "", "x-tavlen: 1\r\nOrigin: null\r\n", "403 Forbidden",
         cross_site},
        {"another port", "/api/invoke/remote_status", "", "x-tavlen: 1\r\nOrigin: http://127.0.0.7:1\r\n",
         "403 Forbidden", cross_site},
        {"desktop only", "/api/invoke/reveal_path", R"({"workspaceId":"w","path":"a"})", "x-tavlen: 1\r\n",
         "200 OK",
         R"({"error":{"code":"invalid_input","message":"reveal_path only works in the desktop window"}})"},
        {"shell plug-in", "/api/invoke/plugin%3Aopener%7Copen_url", R"({"url":"http://x"})",
         "x-tavlen: 1\r\n", "200 OK",
         R"({"error":{"code":"invalid_input","message":"plugin:opener|open_url only works in the desktop window"}})"},
        {"unknown command", "/api/invoke/nope", "", "x-tavlen: 1\r\n", "200 OK",
         R"({"error":"Command nope not found"})"},
        {"not JSON", "/api/invoke/remote_status", "{", "x-tavlen: 1\r\n", "400 Bad Request", ""},
        {"not UTF-8", "/api/invoke/a%FF", "", "x-tavlen: 1\r\n", "400 Bad Request", ""},
        {"largest body", "/api/invoke/remote_status", "{" + exact + "}", "x-tavlen: 1\r\n", "200 OK",
         status_reply},
        {"one byte more", "/api/invoke/remote_status", "{ " + exact + "}", "x-tavlen: 1\r\n",
         "413 Payload Too Large", "Failed to buffer the request body: length limit exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteTestClient client("127.0.0.8", "127.0.0.7", port);
        client.send(remote_post(c.path, host, c.body, c.headers));
        const std::string response = client.response();
        EXPECT_EQ(remote_status_line(response), "HTTP/1.1 " + c.status);
        if (!c.reply.empty()) EXPECT_EQ(remote_body(response), c.reply);
        if (c.status == "200 OK")
            EXPECT_NE(response.find("Content-Type: application/json\r\n"), std::string::npos);
    }
    // The reader says what was wrong and where; the path reader says why the name is refused.
    RemoteTestClient client("127.0.0.8", "127.0.0.7", port);
    client.send(remote_post("/api/invoke/remote_status", host, "{"));
    EXPECT_NE(remote_body(client.response()).find("line 1"), std::string::npos);
    client.send(remote_post("/api/invoke/a%FF", host, ""));
    EXPECT_TRUE(remote_body(client.response()).starts_with("Invalid URL: "));
    // Any JSON value goes on to the command, whose argument reader judges it: one without arguments takes it.
    client.send(remote_post("/api/invoke/remote_status", host, "[1]"));
    EXPECT_EQ(remote_body(client.response()), status_reply);

    // The entry's own refusals: a page that is not Tavlen's, and no window at all.
    shell.set_main_page(Shell::MainPage{"about:blank", false});
    client.send(remote_post("/api/invoke/remote_status", host, ""));
    EXPECT_EQ(remote_body(client.response()),
              R"({"error":"calls are accepted only from Tavlen's own page"})");
    shell.set_main_page(std::nullopt);
    client.send(remote_post("/api/invoke/remote_status", host, ""));
    EXPECT_EQ(remote_body(client.response()),
              R"({"error":{"code":"internal","message":"Tavlen's window is closed"}})");
    restart_remote_server(app, port, false);
}

TEST_F(RemoteServerTest, ACallTheMainLoopDropsHasNoAnswer) {
    start_remote(true);
    whois("127.0.0.8", 42);
    restart_remote_server(app, port, true);
    ASSERT_TRUE(serving().url);
    RemoteTestClient client("127.0.0.8", "127.0.0.7", port);
    client.send(remote_post("/api/invoke/remote_status", host, ""));
    // No RemoteMainLoop runs here, so the command stays queued. Waiting until it is pending makes
    // end_loop drop a call that was already accepted; the second request then finds the loop ended
    // and gets the other message.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (shell.pending() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    shell.end_loop();
    EXPECT_EQ(remote_body(client.response()),
              R"({"error":{"code":"internal","message":"the command gave no answer"}})");
    client.send(remote_post("/api/invoke/remote_status", host, ""));
    EXPECT_EQ(remote_body(client.response()),
              R"({"error":{"code":"internal","message":"Tavlen's event loop has ended"}})");
    restart_remote_server(app, port, false);
}

TEST_F(RemoteServerTest, ClientsThatSendTooSlowlyAreClosed) {
    // start_remote copies this into the read limits. The waits of 3 s below lie between it and the
    // fixture's usual 10 s, so a close in time can only come from the shortened limit.
    read_limit = 300ms;
    start_remote(true);
    whois("127.0.0.8", 42);
    restart_remote_server(app, port, true);
    ASSERT_TRUE(serving().url);
    const struct {
        const char* name;
        std::string sent;
    } cases[] = {
        {"nothing", ""},
        {"half a head", fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n", host)},
        {"half a body", remote_post("/api/invoke/remote_status", host, "{}").substr(0, 120) + "{"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteTestClient client("127.0.0.8", "127.0.0.7", port);
        client.send(c.sent);
        EXPECT_TRUE(client.closes_within(3s));
    }
    // An answered connection left idle goes the same way.
    RemoteTestClient idle("127.0.0.8", "127.0.0.7", port);
    idle.send(remote_get("GET", "/", host));
    EXPECT_EQ(remote_status_line(idle.response()), "HTTP/1.1 200 OK");
    EXPECT_TRUE(idle.closes_within(3s));
    restart_remote_server(app, port, false);
}

std::string remote_events_request(std::string_view host) {
    return remote_get("GET", "/api/events", host);
}

// The data of each frame, "resync" for a resync frame.
std::vector<std::string> remote_frames(const std::string& body) {
    // Only frames closed by a blank line are returned: "data: e1\n\ndata: e2" gives just "e1". A
    // frame of another kind keeps its text behind a "?", so a stray keep-alive shows up as "?:" in
    // a failed comparison.
    std::vector<std::string> frames;
    std::size_t at = 0;
    for (auto end = body.find("\n\n"); end != std::string::npos; at = end + 2, end = body.find("\n\n", at)) {
        const std::string frame = body.substr(at, end - at);
        frames.push_back(frame == "event: resync\ndata: lagged" ? "resync"
                         : frame.starts_with("data: ")          ? frame.substr(6)
                                                                : "?" + frame);
    }
    return frames;
}

TEST_F(RemoteServerTest, EventStreamCarriesWhatWasEmittedAfterItSubscribed) {
    start_remote(true);
    whois("127.0.0.8", 42);
    restart_remote_server(app, port, true);
    ASSERT_TRUE(serving().url);
    RemoteTestClient first("127.0.0.8", "127.0.0.7", port);
    first.send(remote_events_request(host));
    // Reads the head alone, because the body of a stream has no end. Its arrival is also the sign
    // that the subscription exists, so events emitted from here on must reach this client.
    const std::string head = first.head();
    EXPECT_EQ(remote_status_line(head), "HTTP/1.1 200 OK");
    const std::string lowered = RemoteTestClient::lower(head);
    EXPECT_NE(lowered.find("content-type: text/event-stream\r\n"), std::string::npos);
    EXPECT_NE(lowered.find("cache-control: no-cache\r\n"), std::string::npos);
    // With neither header the body lasts until the connection closes, which is how the stream
    // ends.
    EXPECT_EQ(lowered.find("content-length"), std::string::npos);
    EXPECT_EQ(lowered.find("transfer-encoding"), std::string::npos);

    // Sent between the two subscriptions: the first stream must carry it, while the second starts
    // with what comes after it, as nothing is replayed.
    emit_app_event(app, event::GitChanged{"before"});
    RemoteTestClient second("127.0.0.8", "127.0.0.7", port);
    second.send(remote_events_request(host));
    ASSERT_EQ(remote_status_line(second.head()), "HTTP/1.1 200 OK");
    emit_app_event(app, event::GitChanged{"after"});
    const std::string before = R"({"version":1,"event":{"type":"git_changed","workspace_id":"before"}})";
    const std::string after = R"({"version":1,"event":{"type":"git_changed","workspace_id":"after"}})";
    EXPECT_EQ(remote_frames(first.read_for(3s, "after")), (std::vector<std::string>{before, after}));
    EXPECT_EQ(second.read_for(3s, "after"), "data: " + after + "\n\n");

    // Turning remote access off ends both streams at once.
    restart_remote_server(app, port, false);
    EXPECT_TRUE(first.closes_within(2s));
    EXPECT_TRUE(second.closes_within(2s));
}

TEST_F(RemoteServerTest, AStreamThatFellBehindGetsOneResyncThenTheNewestEvents) {
    start_remote(true);
    whois("127.0.0.8", 42);
    restart_remote_server(app, port, true);
    ASSERT_TRUE(serving().url);
    // A small window: the stream blocks on its first large events while this client reads nothing.
    RemoteTestClient client("127.0.0.8", "127.0.0.7", port, 4096);
    client.send(remote_events_request(host));
    ASSERT_EQ(remote_status_line(client.head()), "HTTP/1.1 200 OK");
    // Sends straight to the channel instead of through emit_app_event, so the frames carry these
    // plain texts. The large ones add up to about 10 MB, more than the connection takes while
    // nobody reads.
    Remote& remote = *app.remote();
    const std::string large(100 * 1024, 'x');
    for (int i = 0; i < 100; ++i) remote.event_sender.send(large);
    // The stream writes what the connection takes (a few megabytes, one write per 5 ms) and then waits on
    // the reader for good; the small events come only then, so it falls behind once, not at every step
    // it still managed while they were being sent.
    std::this_thread::sleep_for(2s);
    for (int i = 0; i < 300; ++i) remote.event_sender.send(fmt::format("e{}", i));
    const auto frames = remote_frames(client.read_for(20s, "data: e299\n\n"));
    ASSERT_EQ(std::count(frames.begin(), frames.end(), "resync"), 1);
    const auto resync = std::find(frames.begin(), frames.end(), "resync");
    std::vector<std::string> expected;
    // A stream that falls behind keeps the newest 256 events: of e0 to e299 the first 44 are lost,
    // so e44 follows the resync. What came before it are large events already written, which are
    // not compared.
    for (int i = 44; i < 300; ++i) expected.push_back(fmt::format("e{}", i));
    EXPECT_EQ(std::vector<std::string>(resync + 1, frames.end()), expected);
    restart_remote_server(app, port, false);
}

TEST_F(RemoteServerTest, AnIdleStreamSendsOnlyItsKeepAlives) {
    keep_alive = 100ms;
    start_remote(true);
    whois("127.0.0.8", 42);
    restart_remote_server(app, port, true);
    ASSERT_TRUE(serving().url);
    RemoteTestClient client("127.0.0.8", "127.0.0.7", port);
    client.send(remote_events_request(host));
    ASSERT_EQ(remote_status_line(client.head()), "HTTP/1.1 200 OK");
    const std::string got = client.read_for(650ms);
    // A keep-alive is the three bytes ":\n\n". Rebuilding the text from the count and comparing it
    // whole catches any other byte, even half a frame. In 650 ms at one per 100 ms about six are
    // due, and the bounds leave room for a slow machine.
    const std::size_t beats = got.size() / 3;
    EXPECT_EQ(got, [&] {
        std::string same;
        for (std::size_t i = 0; i < beats; ++i) same += ":\n\n";
        return same;
    }());
    EXPECT_GE(beats, 3u);
    EXPECT_LE(beats, 7u);
    restart_remote_server(app, port, false);
}

TEST_F(RemoteServerTest, AStreamEndsWhenItsPeerNoLongerPassesTheRecheck) {
    const struct {
        const char* name;
        bool fails;
    } cases[] = {{"another user", false}, {"Tailscale fails", true}};
    // The half second a stream must stay open below covers about three of these re-checks, so it
    // has passed some and not merely come before the first.
    recheck = 150ms;
    start_remote(true);
    restart_remote_server(app, port, true);
    ASSERT_TRUE(serving().url);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        whois("127.0.0.8", 42);
        // Ages out the refusal the previous case left for this same address. Otherwise the new
        // connection would be closed on the remembered answer, without a new question.
        now += 61;
        RemoteTestClient client("127.0.0.8", "127.0.0.7", port);
        client.send(remote_events_request(host));
        ASSERT_EQ(remote_status_line(client.head()), "HTTP/1.1 200 OK");
        // While the answer holds, re-checks keep the stream open.
        EXPECT_FALSE(client.closes_within(500ms));
        if (c.fails) {
            fs::remove(steer / "whois-127.0.0.8.stdout");
        } else {
            whois("127.0.0.8", 43);
        }
        // Until the stored answer is stale, re-checks are met from it and the changed file goes
        // unnoticed. Past that time the next one asks again, and the stream closes.
        now += 61;
        EXPECT_TRUE(client.closes_within(3s));
    }
    restart_remote_server(app, port, false);
}

}  // namespace
}  // namespace tavlen::app
