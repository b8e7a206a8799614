/*
 * Checks how provider requests are built and sent, using scripted servers on loopback addresses.
 * The URL tests only build requests and compare their fields; the others go through send, which
 * blocks the test thread until the coroutine has its result. Failures are mostly compared by their
 * described text, so a change of wording in describe_provider_error breaks these tests too. Where
 * a request must not go out, the server's connection count is checked as well as the error.
 */
#include "providers/provider_http.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/scripted_server.hpp"

namespace tavlen::providers {
namespace {

using namespace std::chrono_literals;
using tavlen::testing::BodyAction;
using tavlen::testing::RouteKey;
using tavlen::testing::ScriptedAnswer;
using tavlen::testing::ScriptedServer;

// The base is stored as written, without going through parse_url, so the cases can hand over
// trailing slashes unchanged.
Endpoint endpoint(std::string base, std::optional<std::string> key = std::nullopt) {
    return Endpoint{core::Url{.href = std::move(base)}, std::move(key), ProviderKind::OpenAiCompatible};
}

// The default limit is far longer than a local answer needs, so time matters only in the tests
// that pass a shorter one or stall on purpose.
std::expected<ProviderResponse, ProviderError> send(ProviderRequest request, std::chrono::milliseconds limit = 30s,
                                                    core::CancelToken token = {}) {
    return core::block_on<std::expected<ProviderResponse, ProviderError>>(
        [&] { return send_request(std::move(request), limit, token); });
}

// A port nothing listens on: bound once to learn a free number, then closed.
std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one at bind; getsockname then writes
    // the chosen port back into the same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // getsockname reads the room available from len and writes the used size back, so it needs a
    // variable that is set beforehand.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// GoogleTest builds a new fixture for each test, so queued answers and recorded requests do not
// carry over from one to the next.
class ProviderHttp : public ::testing::Test {
protected:
    ProviderContext ctx{ProviderLimits{}, core::loopback_only_guard()};
    ScriptedServer server;
};

TEST(ProviderUrls, JoinAndRoot) {
    // The addresses below serve as text only; nothing is sent in this test.
    const ProviderContext ctx({}, core::loopback_only_guard());
    const struct {
        const char* base;
        const char* path;
        const char* joined;
        const char* at_root;
    } cases[] = {
        {"http://127.0.0.1:9/", "api/tags", "http://127.0.0.1:9/api/tags", "http://127.0.0.1:9/api/tags"},
        {"http://127.0.0.1:9/v1", "models", "http://127.0.0.1:9/v1/models", "http://127.0.0.1:9/models"},
        {"http://127.0.0.1:9/v1//", "models", "http://127.0.0.1:9/v1/models", "http://127.0.0.1:9/models"},
        {"http://127.0.0.1:9/api/v1", "props", "http://127.0.0.1:9/api/v1/props", "http://127.0.0.1:9/api/props"},
        // Only one "/v1" goes, and the slash before it stays.
        {"http://127.0.0.1:9/v1/v1", "props", "http://127.0.0.1:9/v1/v1/props", "http://127.0.0.1:9/v1/props"},
        {"http://127.0.0.1:9/xv1", "props", "http://127.0.0.1:9/xv1/props", "http://127.0.0.1:9/xv1/props"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(join_base_url(ctx.client, endpoint(c.base), "GET", c.path).http.url, c.joined) << c.base;
        EXPECT_EQ(request_at_root(ctx.client, endpoint(c.base), "GET", c.path).http.url, c.at_root) << c.base;
    }
    for (const char* base : {"http://127.0.0.1:9/v1", "http://127.0.0.1:9/v1/", "http://127.0.0.1:9/v1//"})
        EXPECT_EQ(server_key(core::Url{.href = base}), "http://127.0.0.1:9/v1/") << base;
    // A bare root loses its slash and gets it back, so it comes out unchanged.
    EXPECT_EQ(server_key(core::Url{.href = "http://127.0.0.1:9/"}), "http://127.0.0.1:9/");
}

TEST(ProviderUrls, ApiKeyBecomesASensitiveBearerHeader) {
    const ProviderContext ctx({}, core::loopback_only_guard());
    EXPECT_TRUE(join_base_url(ctx.client, endpoint("http://127.0.0.1:9/"), "GET", "x").http.headers.empty());
    // Tab is the one byte below 32 that a key may hold, and nothing is trimmed: the two spaces in
    // the expected value are one from the prefix and one from the key.
    const auto with_key = join_base_url(ctx.client, endpoint("http://127.0.0.1:9/", " k\t"), "GET", "x").http;
    ASSERT_EQ(with_key.headers.size(), 1u);
    EXPECT_EQ(with_key.headers[0].name, "Authorization");
    EXPECT_EQ(with_key.headers[0].value, "Bearer  k\t");
    EXPECT_TRUE(with_key.headers[0].sensitive);
    // The last key needs its explicit length 3; made from the literal alone, the string would end
    // at the zero byte and be just "a".
    for (const std::string& key : {std::string("a\nb"), std::string("a\rb"), std::string("a\x7f"), std::string("a\0b", 3)}) {
        const auto r = join_base_url(ctx.client, endpoint("http://127.0.0.1:9/", key), "GET", "x").http;
        EXPECT_TRUE(r.fault);
        // The fault takes the place of the header, so no part of a refused key is left in the
        // request's headers.
        EXPECT_TRUE(r.headers.empty());
    }
}

TEST_F(ProviderHttp, ErrorAnswersBecomeStatusErrors) {
    // The texts cover each source of a message in turn: the JSON forms, the trimmed body, the
    // reason phrase and the plain "error". In the row that is not UTF-8, the stray byte ff becomes
    // the three bytes ef bf bd of the replacement character.
    const struct {
        const char* name;
        ScriptedAnswer answer;
        std::string text;
        bool openai;
        bool ollama;
    } cases[] = {
        {"404 empty", ScriptedAnswer::text(404, ""), "the server answered 404: Not Found", false, false},
        {"no reason phrase", [] {
             auto a = ScriptedAnswer::text(599, "");
             // The phrase is left out here, and the expected "error" is the fallback for a status
             // that has no known phrase.
             a.status_line = "HTTP/1.1 599 ";
             return a;
         }(), "the server answered 599: error", false, false},
        {"openai error object", ScriptedAnswer::text(400, R"({"error":{"message":"bad","type":"x"}})"),
         "the server answered 400: bad", true, false},
        {"ollama error", ScriptedAnswer::text(400, R"({"error":"nope"})"), "the server answered 400: nope", false, true},
        {"top-level error object", ScriptedAnswer::text(400, R"({"object":"error","message":"m"})"),
         "the server answered 400: m", true, false},
        {"error object with a code", ScriptedAnswer::text(401, R"({"error":{"message":"no key","code":null}})"),
         "the server answered 401: no key", true, false},
        {"plain text", ScriptedAnswer::text(500, "  boom \n"), "the server answered 500: boom", false, false},
        {"not UTF-8", ScriptedAnswer::text(500, "a\xff"), "the server answered 500: a\xef\xbf\xbd", false, false},
        {"long body", ScriptedAnswer::text(500, std::string(2048, 'a') + std::string(2952, 'b')),
         "the server answered 500: " + std::string(2048, 'a'), false, false},
    };
    // The long body is 2048 times "a" and then 2952 times "b", 5000 bytes in all; a single "b" in
    // the text would mean the cut came after the limit.
    for (const auto& c : cases) {
        server.enqueue({"GET", "/v1/models"}, c.answer);
        const auto r = send(join_base_url(ctx.client, endpoint(server.base_url() + "v1"), "GET", "models"));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(describe_provider_error(r.error()), c.text) << c.name;
        EXPECT_EQ(r.error().openai_error, c.openai) << c.name;
        EXPECT_EQ(r.error().ollama_error, c.ollama) << c.name;
    }
}

TEST_F(ProviderHttp, RedirectIsRefusedAndNotFollowed) {
    // The redirect points to this second server, so following it would show up in its connection
    // count.
    ScriptedServer elsewhere;
    auto redirect = ScriptedAnswer::text(302, "");
    redirect.headers.emplace_back("Location", elsewhere.base_url() + "v1/models");
    server.enqueue({"GET", "/models"}, redirect);
    const auto r = send(join_base_url(ctx.client, endpoint(server.base_url()), "GET", "models"));
    ASSERT_FALSE(r);
    EXPECT_EQ(describe_provider_error(r.error()),
              "the server answered 302: the server redirected; Tavlen does not follow redirects, so use the final URL");
    EXPECT_FALSE(r.error().openai_error);
    EXPECT_FALSE(r.error().ollama_error);
    EXPECT_EQ(elsewhere.connections(), 0u);
}

TEST_F(ProviderHttp, SuccessLeavesTheBodyToTheCaller) {
    server.enqueue({"GET", "/api/tags"}, ScriptedAnswer::json(200, {{"models", nlohmann::json::array()}}));
    auto r = send(join_base_url(ctx.client, endpoint(server.base_url()), "GET", "api/tags"));
    ASSERT_TRUE(r) << describe_provider_error(r.error());
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(r->header("content-type"), "application/json");
    // Reading through the returned response shows that send_request has left the body in place.
    const auto piece = core::block_on<core::HttpEvent>([&] { return r->next_piece(core::CancelToken(), 30s); });
    EXPECT_EQ(piece.bytes, R"({"models":[]})");
}

// An error body that stops coming is used as far as it arrived, once the wait for a piece passes.
TEST(ProviderHttpLimits, StalledErrorBodyIsUsedAsFarAsItCame) {
    ProviderLimits limits;
    // Has to be set before the context is built from these limits; the short wait keeps the
    // stalled read from holding up the test.
    limits.error_body_piece_timeout = 200ms;
    const ProviderContext ctx(limits, core::loopback_only_guard());
    ScriptedServer server;
    auto stalled = ScriptedAnswer::text(503, "");
    // 100 bytes are announced but only the 10 of "overloaded" arrive, so the body never counts as
    // complete and the piece timeout has to end the read.
    stalled.content_length = 100;
    stalled.body = {BodyAction::write("overloaded"), BodyAction::stall()};
    server.enqueue({"POST", "/api/chat"}, stalled);
    const auto r = send(join_base_url(ctx.client, endpoint(server.base_url()), "POST", "api/chat"));
    ASSERT_FALSE(r);
    EXPECT_EQ(describe_provider_error(r.error()), "the server answered 503: overloaded");
}

TEST_F(ProviderHttp, RequestCarriesOurHeadersOnly) {
    // A default answer rather than a queued one, since two requests are made to this route.
    server.set_default({"POST", "/v1/chat/completions"}, ScriptedAnswer::json(200, nlohmann::json::object()));
    auto with_key = join_base_url(ctx.client, endpoint(server.base_url() + "v1", "k"), "POST", "chat/completions");
    // 2 MiB, a size at which an HTTP client may add "Expect: 100-continue" by itself; the check
    // below wants no such header.
    with_key.http.body = std::string(2 * 1024 * 1024, 'x');
    ASSERT_TRUE(send(std::move(with_key)));
    // Same client, no key: an Authorization header left over from the first request would show up
    // in the second record.
    ASSERT_TRUE(send(join_base_url(ctx.client, endpoint(server.base_url() + "v1"), "POST", "chat/completions")));

    const auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 2u);
    // The version is spelled out here and again below, so both lines change with it.
    EXPECT_EQ(recorded[0].header("User-Agent"), "Tavlen/0.3.9");
    EXPECT_EQ(recorded[0].header("Authorization"), "Bearer k");
    EXPECT_EQ(recorded[0].body.size(), 2u * 1024 * 1024);
    EXPECT_EQ(recorded[0].header("Expect"), std::nullopt);
    EXPECT_EQ(recorded[0].header("Accept-Encoding"), std::nullopt);
    EXPECT_EQ(recorded[1].header("Authorization"), std::nullopt);
    EXPECT_EQ(recorded[1].header("User-Agent"), "Tavlen/0.3.9");
}

TEST_F(ProviderHttp, ServerThatNeverAnswersRunsIntoTheLimit) {
    server.set_default({"GET", "/models"}, ScriptedAnswer::never_answer());
    // The steady clock is not moved by changes to the system time, which could otherwise falsify
    // the measured wait.
    const auto started = std::chrono::steady_clock::now();
    const auto r = send(join_base_url(ctx.client, endpoint(server.base_url()), "GET", "models"), 300ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_EQ(describe_provider_error(r.error()), "the server did not respond in time");
    // Only a lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(took, 300ms);
}

TEST_F(ProviderHttp, TokenFiredBeforeTheCallWinsOverAReadyAnswer) {
    // An answer is ready on purpose: if the token were not looked at first, this send could
    // succeed.
    server.set_default({"GET", "/models"}, ScriptedAnswer::json(200, nlohmann::json::object()));
    core::CancelToken token;
    token.cancel();
    const auto r = send(join_base_url(ctx.client, endpoint(server.base_url()), "GET", "models"), 30s, token);
    ASSERT_FALSE(r);
    EXPECT_EQ(describe_provider_error(r.error()), "cancelled");
}

TEST_F(ProviderHttp, TokenFiredWhileWaitingEndsTheWait) {
    server.set_default({"GET", "/models"}, ScriptedAnswer::never_answer());
    core::CancelToken token;
    ScriptedServer* s = &server;
    // Waiting for the recorded request makes the token fire during the wait for the head and not
    // before the send. The thread holds its own copy of the token, and cancelling that copy must
    // reach the one given to send.
    std::thread canceller([s, token] {
        s->wait_for_requests(1);
        token.cancel();
    });
    const auto r = send(join_base_url(ctx.client, endpoint(server.base_url()), "GET", "models"), 60s, token);
    // Joined before the first assertion, because a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable terminates the program.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(describe_provider_error(r.error()), "cancelled");
    // The server has to be done with the connection before its record can tell how the client
    // left.
    EXPECT_TRUE(server.wait_for_idle());
    EXPECT_TRUE(server.requests()[0].client_closed_early);
}

TEST_F(ProviderHttp, ClosedPortIsUnreachableWithoutTheUrl) {
    const auto url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    const auto r = send(join_base_url(ctx.client, endpoint(url), "GET", "models"));
    ASSERT_FALSE(r);
    const auto text = describe_provider_error(r.error());
    EXPECT_TRUE(text.starts_with("could not reach the server: ")) << text;
    // Looks only for the URL in brackets, the form that unreachable_text removes; the address may
    // still occur in a cause.
    EXPECT_EQ(text.find("(http://"), std::string::npos) << text;
}

TEST_F(ProviderHttp, KeyThatWouldSplitTheHeadIsNeverSent) {
    server.set_default({"GET", "/models"}, ScriptedAnswer::json(200, nlohmann::json::object()));
    // Written into a head as it stands, this key would end its line and start a header "X-Test:
    // 1".
    const auto r = send(join_base_url(ctx.client, endpoint(server.base_url(), "sk-a\nX-Test: 1"), "GET", "models"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProviderError::Kind::Unreachable);
    const auto text = describe_provider_error(r.error());
    EXPECT_NE(text.find("API key"), std::string::npos) << text;
    EXPECT_EQ(text.find("sk-a"), std::string::npos) << text;
    EXPECT_EQ(text.find("X-Test"), std::string::npos) << text;
    // No connection at all shows that the fault stopped the request before the network was
    // touched.
    EXPECT_EQ(server.connections(), 0u);
    EXPECT_TRUE(server.requests().empty());
}

// The guard decides on the resolved address before the socket opens: a refused address never sees a
// connection attempt.
TEST(ProviderGuard, RefusedAddressFailsAtOnceWithoutAConnection) {
    const ProviderContext ctx({}, [](const core::IpAddress& a) { return core::address_text(a) == "127.0.0.1"; });
    ScriptedServer other("127.0.0.2");
    other.set_default({"GET", "/models"}, ScriptedAnswer::json(200, nlohmann::json::object()));
    const auto r = send(join_base_url(ctx.client, endpoint(other.base_url()), "GET", "models"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProviderError::Kind::Unreachable);
    EXPECT_NE(describe_provider_error(r.error()).find("127.0.0.2"), std::string::npos) << describe_provider_error(r.error());
    EXPECT_EQ(other.connections(), 0u);

    // The same server is reached once the guard allows it.
    const ProviderContext open({}, core::loopback_only_guard());
    // Without this check, a server that could not be reached for some other reason would pass the
    // expectations above as well.
    EXPECT_TRUE(send(join_base_url(open.client, endpoint(other.base_url()), "GET", "models")));
}

}  // namespace
}  // namespace tavlen::providers
