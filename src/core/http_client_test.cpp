#include "core/http_client.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scripted_server.hpp"

namespace tavlen::core {
namespace {

using namespace std::chrono_literals;
using testing::BodyAction;
using testing::RouteKey;
using testing::ScriptedAnswer;
using testing::ScriptedServer;

HttpClient make_client(HttpClientSettings settings = {}) {
    if (!settings.destination_guard) settings.destination_guard = loopback_only_guard();
    return *HttpClient::create(std::move(settings));
}

HttpEvent wait_head(HttpExchange& e) {
    return block_on<HttpEvent>([&] { return e.head(CancelToken(), 30s); });
}

HttpEvent wait_piece(HttpExchange& e) {
    return block_on<HttpEvent>([&] { return e.next_piece(CancelToken(), 30s); });
}

TEST(DestinationGuard, LetsOnlyLoopbackThrough) {
    const struct {
        const char* address;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", true},   {"127.0.0.2", true},   {"127.255.255.254", true}, {"[::1]", true},
        {"[::ffff:127.0.0.1]", true},
        {"10.0.0.1", false},   {"192.0.2.1", false},  {"126.255.255.255", false}, {"128.0.0.1", false},
        {"[::ffff:192.0.2.1]", false}, {"[::]", false}, {"[::2]", false},       {"[fe80::1]", false},
        {"[::1:0:0:1]", false}, {"0.0.0.0", false},
    };
    const auto guard = loopback_only_guard();
    for (const auto& c : cases) {
        const auto url = parse_url(std::string("http://") + c.address + "/");
        ASSERT_TRUE(url && url->ip_address()) << c.address;
        EXPECT_EQ(guard(*url->ip_address()), c.allowed) << c.address;
    }
}

// The reader takes bytes at its own pace: a fast server is held back instead of filling memory, and
// every byte arrives in order.
TEST(HttpClient, HoldsBackABodyTheReaderHasNotTaken) {
    ScriptedServer server;
    ScriptedAnswer big;
    big.body.push_back(BodyAction::generate(8 * 1024 * 1024, "0123456789"));
    server.set_default({"GET", "/big"}, big);
    HttpClientSettings settings;
    settings.max_buffered_body = 64 * 1024;
    auto client = make_client(settings);
    auto e = client.send({.url = server.base_url() + "big"});
    ASSERT_EQ(wait_head(e).kind, HttpEvent::Kind::Head);
    EXPECT_EQ(e.status(), 200);
    std::uint64_t total = 0;
    bool in_order = true;
    for (;;) {
        auto piece = wait_piece(e);
        if (piece.kind == HttpEvent::Kind::End) break;
        ASSERT_EQ(piece.kind, HttpEvent::Kind::Piece);
        // The buffer limit, plus at most one write of the library that arrived under it.
        EXPECT_LE(piece.bytes.size(), 64u * 1024 + 64 * 1024);
        for (std::size_t i = 0; i < piece.bytes.size() && in_order; i += 997)
            in_order = piece.bytes[i] == char('0' + (total + i) % 10);
        total += piece.bytes.size();
    }
    EXPECT_TRUE(in_order);
    EXPECT_EQ(total, 8u * 1024 * 1024);
}

// Dropping an exchange in the middle of its body ends the transfer: the server sees the client go.
TEST(HttpClient, DroppingAnExchangeClosesItsConnection) {
    ScriptedServer server;
    ScriptedAnswer endless;
    endless.body.push_back(BodyAction::write("first"));
    endless.body.push_back(BodyAction::stall());
    endless.content_length = 1000;
    server.set_default({"GET", "/stream"}, endless);
    auto client = make_client();
    {
        auto e = client.send({.url = server.base_url() + "stream"});
        ASSERT_EQ(wait_head(e).kind, HttpEvent::Kind::Head);
        const auto piece = wait_piece(e);
        ASSERT_EQ(piece.kind, HttpEvent::Kind::Piece);
        EXPECT_EQ(piece.bytes, "first");
    }
    ASSERT_TRUE(server.wait_for_idle());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].client_closed_early);
}

// Many requests run at once on the one client, each on its own connection.
TEST(HttpClient, RunsManyRequestsAtOnce) {
    ScriptedServer server;
    const RouteKey route{"GET", "/wait"};
    server.set_default(route, ScriptedAnswer::never_answer());
    auto client = make_client();
    std::vector<HttpExchange> open;
    for (int i = 0; i < 64; ++i) open.push_back(client.send({.url = server.base_url() + "wait"}));
    ASSERT_TRUE(server.wait_for_requests(64));
    EXPECT_EQ(server.max_in_flight(route), 64);
    open.clear();
    ASSERT_TRUE(server.wait_for_idle());
    EXPECT_EQ(server.in_flight(route), 0);
}

// A header value that would split the request's head is refused before anything is sent, and the
// refusal does not repeat the value.
TEST(HttpClient, RefusesAHeaderValueWithALineBreak) {
    ScriptedServer server;
    auto client = make_client();
    HttpRequest r{.url = server.base_url()};
    r.headers.push_back({"X-Secret", "abc\r\nX-Injected: 1", true});
    auto e = client.send(r);
    const auto head = wait_head(e);
    ASSERT_EQ(head.kind, HttpEvent::Kind::Failed);
    EXPECT_EQ(head.failure.description.find("abc"), std::string::npos);
    EXPECT_EQ(server.connections(), 0u);
}

}  // namespace
}  // namespace tavlen::core
