#include "github/client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "github/sign_in.hpp"
#include "testing/github_presets.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::github {
namespace {

using nlohmann::json;
using testing::RouteKey;
using testing::ScriptedAnswer;
using testing::ScriptedServer;

// The guard limits connections to loopback, so a test that strays, for example by following a link
// to another host, does not reach the real network.
GitHubConfig config_for(const std::string& api_base) {
    GitHubConfig config;
    config.api_base = api_base;
    config.destination_guard = core::loopback_only_guard();
    return config;
}

// Folding success into a fixed text lets one string comparison cover both outcomes: a case that
// should have failed shows "(success)" and error() is never read on a result that has none.
std::string message_of(const GitHubResult<core::json::Value>& r) {
    return r ? std::string("(success)") : github_error_message(r.error());
}

// The lambda captures by reference, which holds because block_on returns only when the task has
// its result, while the caller's arguments still exist.
GitHubResult<core::json::Value> get(const GitHubClient& client, const std::string& path) {
    return core::block_on<GitHubResult<core::json::Value>>([&] { return github_get(client, path); });
}

GitHubResult<GitHubPages> get_pages(const GitHubClient& client, const std::string& path) {
    return core::block_on<GitHubResult<GitHubPages>>([&] { return github_get_pages(client, path); });
}

// For answers with no JSON message to take out of the body: the 500 row below expects its text to
// stop right after "GitHub answered 500: ".
ScriptedAnswer html(int status, std::string body) {
    return ScriptedAnswer::text(status, std::move(body), "text/html");
}

// Each row fixes the whole message, so the wording is pinned along with the choice of error. The
// 401 row says "Not Found" and the 404 row says "Bad credentials", which shows that for those two
// the status decides and the body's message is ignored.
TEST(GitHubResponse, TurnsEveryKindOfAnswerIntoItsError) {
    const json exists =
        json::array({{{"resource", "PullRequest"}, {"message", "A pull request already exists"}}});
    // This entry has a code and no message, so the expected text falls back to missing_field,
    // where the entry above supplies its message.
    const json missing =
        json::array({{{"resource", "Issue"}, {"field", "title"}, {"code", "missing_field"}}});
    // The Location names a host other than the scripted server, so a client that followed it would
    // no longer report the 301 the row expects.
    ScriptedAnswer moved = html(301, "");
    moved.headers.push_back({"Location", "https://api.github.com/repositories/1"});
    // A rate limit is recognised either by a last argument of "0", even when the message is a
    // plain "Forbidden", or by limit wording in the message, whatever its letter case. The status
    // is not enough: a 429 saying "slow down" with "12" stays a plain 429, and a 403 with "4000"
    // stays a plain 403.
    const struct {
        const char* name;
        ScriptedAnswer answer;
        std::string message;
    } cases[] = {
        {"moved", moved,
         "GitHub answered 301: the repository was moved or renamed; update the git remote to its new "
         "address"},
        {"found", html(302, ""),
         "GitHub answered 302: the repository was moved or renamed; update the git remote to its new "
         "address"},
        {"bad token", testing::github_error(401, "Not Found"), "GitHub rejected the token; sign in again"},
        {"missing", testing::github_error(404, "Bad credentials"),
         "not found on GitHub (or the token can't see it)"},
        {"remaining 0", testing::github_error(403, "Forbidden", std::nullopt, "0"),
         "GitHub rate limit reached; try again later"},
        {"message only", testing::github_error(403, "API Rate Limit exceeded for user"),
         "GitHub rate limit reached; try again later"},
        {"too many",
         testing::github_error(429, "You have exceeded a secondary rate limit", std::nullopt, "12"),
         "GitHub rate limit reached; try again later"},
        {"too many, no limit named", testing::github_error(429, "slow down", std::nullopt, "12"),
         "GitHub answered 429: slow down"},
        {"forbidden",
         testing::github_error(403, "Resource not accessible by personal access token", std::nullopt, "4000"),
         "GitHub answered 403: Resource not accessible by personal access token"},
        {"exists", testing::github_error(422, "Validation Failed", exists),
         "GitHub answered 422: Validation Failed (A pull request already exists)"},
        {"code only", testing::github_error(422, "Validation Failed", missing),
         "GitHub answered 422: Validation Failed (missing_field)"},
        {"no errors", testing::github_error(422, "Validation Failed", json::array()),
         "GitHub answered 422: Validation Failed"},
        {"html page", html(500, "<html><body>Unicorn!</body></html>"), "GitHub answered 500: "},
        {"echoed token", testing::github_error(422, "token ghp_t0ken was sent as Bearer ghp_t0ken"),
         "GitHub answered 422: token [token] was sent as Bearer [token]"},
    };
    // A fresh server for each row keeps one row's requests out of the next row's count.
    for (const auto& c : cases) {
        ScriptedServer server;
        server.enqueue({"GET", "/x"}, c.answer);
        // The token must be the one quoted in the "echoed token" row; with a different one the
        // client would have nothing to replace by [token] there.
        const auto client = github_client("ghp_t0ken", config_for(testing::github_origin(server)));
        EXPECT_EQ(message_of(get(client, "/x")), c.message) << c.name;
        EXPECT_EQ(server.requests().size(), 1u) << c.name << ": nothing is followed or retried";
    }
}

TEST(GitHubResponse, ABodyThatIsNotJsonAndAClosedPortFailAsTheirKind) {
    ScriptedServer server;
    // The status is a success, so this failure can only come from reading the body.
    server.enqueue({"GET", "/x"}, ScriptedAnswer::text(200, "not json"));
    const auto client = github_client("t", config_for(testing::github_origin(server)));
    const std::string unexpected = message_of(get(client, "/x"));
    EXPECT_TRUE(unexpected.starts_with("unexpected response from GitHub: ")) << unexpected;

    int port = 0;
    {
        // The port is copied out before this server's scope ends, which leaves a number that was
        // in use a moment ago and that nothing is expected to listen on when the client connects.
        ScriptedServer gone;
        port = gone.port();
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // The kind of failure alone: neither the address nor the port it tried.
    const std::string unreachable = message_of(get(github_client("t", config_for(base)), "/user"));
    EXPECT_EQ(unreachable, "could not reach GitHub: Couldn't connect to server");
}

// A CR and LF inside the token would end the Authorization line and make the rest a header of its
// own. The other two tokens hold the control bytes 0x01 and 0x7f, which must be refused as well.
TEST(GitHubResponse, ATokenThatCannotBeAHeaderNeverLeaves) {
    for (const std::string& token :
         std::vector<std::string>{"t\r\nX-Evil: 1", std::string("t\x01X-Evil"), std::string("t\x7fX-Evil")}) {
        ScriptedServer server;
        // A good answer is waiting, so a request that did go out would come back as "(success)"
        // and fail the prefix check.
        server.set_default({"GET", "/user"}, testing::github_answer(testing::github_user_json("octo")));
        const std::string message =
            message_of(get(github_client(token, config_for(testing::github_origin(server))), "/user"));
        EXPECT_TRUE(message.starts_with("could not reach GitHub: ")) << message;
        // The error must not quote the rejected token, so the text after its control bytes is
        // searched for.
        EXPECT_EQ(message.find("Evil"), std::string::npos) << message;
        // Connections are counted here and not requests: the refusal has to come before a socket
        // is opened, not just before the headers are written.
        EXPECT_EQ(server.connections(), 0u);
    }
}

// ---- paging ----------------------------------------------------------------------------------------

// Pages 1..count of /items, each linking to the next but the last.
void serve_pages(ScriptedServer& server, int count) {
    const std::string origin = testing::github_origin(server);
    for (int page = 1; page <= count; ++page) {
        std::optional<std::string> next;
        if (page < count) next = "/items?per_page=2&page=" + std::to_string(page + 1);
        // The first page is registered under the query the test itself asks for, and later ones
        // under the query of the link leading to them. With a count of 3, page 2 answers
        // per_page=2&page=2 and links to page=3, which has no next link.
        const std::string query = page == 1 ? "per_page=2" : "per_page=2&page=" + std::to_string(page);
        // The only item on a page is its own number, so the test can check the order of the pages
        // as well as how many there are.
        server.set_default({"GET", "/items", query},
                           testing::github_answer(json::array({page}), origin, next,
                                                  "/items?per_page=2&page=" + std::to_string(count)));
    }
}

TEST(GitHubPaging, ReadsAtMostFivePagesAndSaysWhenMoreWereLeft) {
    // With 6 pages the read stops after 5, and more is true because page 5 still links to page 6.
    // With 4 or 1 the links run out first, so more is false.
    for (const auto& [count, pages, more] :
         {std::tuple{6, 5u, true}, std::tuple{4, 4u, false}, std::tuple{1, 1u, false}}) {
        ScriptedServer server;
        serve_pages(server, count);
        const auto r =
            get_pages(github_client("t", config_for(testing::github_origin(server))), "/items?per_page=2");
        ASSERT_TRUE(r) << github_error_message(r.error());
        EXPECT_EQ(r->pages.size(), pages) << count;
        EXPECT_EQ(r->more, more) << count;
        // As many requests as pages means that page 6 is not fetched just to learn that it exists.
        ASSERT_EQ(server.requests().size(), pages) << count;
        for (std::size_t i = 0; i < r->pages.size(); ++i)
            EXPECT_EQ(r->pages[i].items.at(0).unsigned_value, i + 1);
        // Follow-up pages must carry the token and the API version too, so the headers are checked
        // on every request.
        for (const auto& request : server.requests()) {
            EXPECT_EQ(request.header("Authorization"), "Bearer t");
            EXPECT_EQ(request.header("Accept"), "application/vnd.github+json");
            EXPECT_EQ(request.header("X-GitHub-Api-Version"), "2022-11-28");
            EXPECT_EQ(request.header("User-Agent"), "Tavlen/0.3.9");
        }
    }
}

TEST(GitHubPaging, FollowsNoLinkAwayFromTheApiOrigin) {
    // This server is on loopback as well, so the destination guard does not stand in the way; the
    // client's own check of the link's origin is what keeps its connection count at 0.
    ScriptedServer elsewhere;
    elsewhere.set_default({"GET", "/items"}, testing::github_answer(json::array({2})));
    ScriptedServer server;
    const std::string origin = testing::github_origin(server);
    // The first three are another port, the origin with no path after it, and an address that
    // merely begins with the origin's text. The fourth points to the right place, so what turns it
    // down is the non-ASCII bytes in its title.
    const std::string links[] = {
        "<" + testing::github_origin(elsewhere) + "/items?page=2>; rel=\"next\"",
        "<" + origin + ">; rel=\"next\"",
        "<" + origin + ".evil/items?page=2>; rel=\"next\"",
        "<" + origin + "/items?page=2>; rel=\"next\"; title=\"caf\xc3\xa9\"",
    };
    for (const auto& link : links) {
        ScriptedAnswer first = testing::github_answer(json::array({1}));
        first.headers.push_back({"Link", link});
        server.enqueue({"GET", "/items", "page=1"}, first);
        // Page 2 stays available in each round, so a link followed by mistake would show up as an
        // extra page and not as an error.
        server.set_default({"GET", "/items", "page=2"}, testing::github_answer(json::array({2})));
        const auto r = get_pages(github_client("t", config_for(origin)), "/items?page=1");
        ASSERT_TRUE(r) << link;
        // A link that is turned down counts as no link at all: the read succeeds with one page,
        // and more stays false although the header named a next one.
        EXPECT_EQ(r->pages.size(), 1u) << link;
        EXPECT_FALSE(r->more) << link;
    }
    EXPECT_EQ(server.requests().size(), std::size(links));
    EXPECT_EQ(elsewhere.connections(), 0u);
}

TEST(GitHubPaging, NextPageLinkTakesTheFirstNextEntryUnderTheOrigin) {
    const std::string base = "https://api.github.com";
    const struct {
        std::string header;
        std::optional<std::string> next;
    } cases[] = {
        {"<https://api.github.com/r?page=2>; rel=\"next\", <https://api.github.com/r?page=9>; rel=\"last\"",
         "/r?page=2"},
        {"<https://api.github.com/r?page=1>; rel=\"prev\", <https://api.github.com/r?page=3>; rel=\"next\"",
         "/r?page=3"},
        {"  <https://api.github.com/r?page=2>  ; rel=\"next\"", "/r?page=2"},
        {"<https://api.github.com/r?page=2>", std::nullopt},
        {"<https://api.github.com/r?page=2>; rel=\"last\"", std::nullopt},
        {"<https://evil.example/r>; rel=\"next\", <https://api.github.com/r?page=2>; rel=\"next\"",
         "/r?page=2"},
        {"<https://api.github.com>; rel=\"next\"", std::nullopt},
        {"<https://api.github.com.evil/r>; rel=\"next\"", std::nullopt},
        {"https://api.github.com/r?page=2; rel=\"next\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(next_page_link(c.header, base), c.next) << c.header;
}

// ---- TLS -------------------------------------------------------------------------------------------

// One TLS listener on 127.0.0.1 answering every request with the user octo, using a certificate for
// 127.0.0.1 that the test makes itself.
class TlsStandIn {
  public:
    explicit TlsStandIn(const std::filesystem::path& dir) {
        cert_ = dir / "cert.pem";
        ca_ = dir / "ca.pem";
        const auto key = dir / "key.pem";
        // A CA of the test's own, and a certificate for 127.0.0.1 that it signed.
        const std::string script = R"sh(set -e
cd "$1"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj "/CN=Tavlen test CA" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout key.pem -out leaf.csr -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > leaf.ext
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cert.pem -days 1 -extfile leaf.ext 2>/dev/null
)sh";
        core::ProcessRequest request;
        request.program = "sh";
        request.search_path = "/usr/bin:/bin";
        // The word after the script becomes $0 and the directory becomes $1, so the path reaches
        // the shell as an argument and needs no quoting inside the script text.
        request.args = {"-c", script, "sh", dir.string()};
        request.environment = {"PATH=/usr/bin:/bin"};
        request.time_limit = std::chrono::seconds(60);
        auto made = core::run_process(request);
        // With set -e the script stops at the first command that fails, so its exit code answers
        // for all the steps.
        if (!made || made->exit_code != 0)
            throw std::runtime_error("openssl could not make the certificates");
        ctx_ = SSL_CTX_new(TLS_server_method());
        // Only the leaf certificate is loaded, not the CA that signed it, so a client can verify
        // it only if it has that CA from elsewhere.
        if (SSL_CTX_use_certificate_file(ctx_, cert_.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("the certificate could not be loaded");
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0 from the zero initialisation, so the kernel picks a free one, and
        // getsockname writes it back into this same address.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(addr.sin_port);
        // The thread starts last because serve() uses ctx_ and fd_. The socket already listens by
        // now, so a client may connect before the thread reaches accept4 and simply waits in the
        // backlog.
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsStandIn() {
        // The flag goes up first, then the shutdown wakes an accept4 that is blocked on the
        // listening socket; it fails and serve() returns.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        // Until the join returns, serve() may still use fd_ and ctx_, so both are released after
        // it.
        thread_.join();
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string ca_file() const { return ca_.string(); }

  private:
    // Takes one connection at a time. When the handshake fails, as with a client that rejects the
    // certificate, the answer is skipped and the loop accepts again, so one listener can serve
    // both clients of the TLS test.
    void serve() {
        while (!stopping_) {
            const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) return;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, conn);
            if (SSL_accept(ssl) == 1) {
                std::string request;
                char buf[4096];
                // The headers may come in several reads, so the whole text gathered so far is
                // searched, which also finds a blank line split between two reads.
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const int n = SSL_read(ssl, buf, sizeof buf);
                    if (n <= 0) break;
                    request.append(buf, std::size_t(n));
                }
                const std::string body = R"({"login":"octo"})";
                // Content-Length is computed from the body, 16 bytes here, and Connection: close
                // matches the loop, which answers one request per connection.
                const std::string answer =
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                SSL_write(ssl, answer.data(), int(answer.size()));
                SSL_shutdown(ssl);
            }
            // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not
            // close conn.
            SSL_free(ssl);
            ::close(conn);
        }
    }

    std::filesystem::path cert_;
    std::filesystem::path ca_;
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    // Written by the destructor's thread while serve() reads it on its own.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

TEST(GitHubTls, VerifiesTheServerAgainstTheGivenCaOnly) {
    if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
    testing::TempDir dir;
    TlsStandIn server(dir.path());
    auto config = config_for(server.origin());
    config.ca_file = server.ca_file();
    const auto trusting = github_client("t", config);
    auto signed_in = core::block_on<GitHubResult<std::string>>([&] { return github_user(trusting); });
    ASSERT_TRUE(signed_in) << github_error_message(signed_in.error());
    EXPECT_EQ(*signed_in, "octo");

    // Only the CA setting changes between the two clients. The system's certificates do not
    // include the CA made for this test, so the same server must now be refused.
    config.ca_file.clear();
    const auto system_cas = github_client("t", config);
    auto refused = core::block_on<GitHubResult<std::string>>([&] { return github_user(system_cas); });
    // This has to stop the test on failure, since error() below may be read only when there is
    // one.
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<GitHubError::Unreachable>(refused.error().kind))
        << github_error_message(refused.error());
}

}  // namespace
}  // namespace tavlen::github
