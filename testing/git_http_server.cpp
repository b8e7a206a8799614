/*
 * Answers HTTP requests by running git's CGI backend once per request, with one thread per
 * connection. The constructor binds, listens and starts accept_loop, which hands accepted sockets
 * to serve; there read_request parses the request, run_process runs git, and http_response turns
 * its output into the reply that send_all writes. The threads share one State. The destructor
 * wakes the acceptor through a pipe, joins it first and then the connection threads, so none
 * outlives State.
 */
#include "testing/git_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/process.hpp"

namespace tavlen::testing {

namespace fs = std::filesystem;

// root, host, port and the descriptors are set before the acceptor starts and stay unchanged until
// the threads are joined, so they need no lock. The mutex guards connections and log, which change
// while the server runs.
struct GitHttpServer::State {
    fs::path root;
    std::string host;
    std::uint16_t port = 0;
    int listener = -1;
    int stop_pipe[2] = {-1, -1};
    std::thread acceptor;
    std::mutex mutex;
    std::list<std::thread> connections;
    std::vector<std::string> log;

    void accept_loop();
    void serve(int fd);
};

namespace {

// Tested before each read, so a head can pass it by up to one read of 16384 bytes.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;

struct Request {
    std::string method;
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Names match in any letter case, as HTTP requires. The length test comes first because
    // strncasecmp alone would accept a name that is only the start of the other. A repeated header
    // gives its first value.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
        return std::nullopt;
    }
};

// Reads until `buffer` holds at least `want` bytes; false when the peer ends or errs first.
bool read_more(int fd, std::string& buffer, std::size_t want) {
    char chunk[16384];
    // One recv may bring more than was asked for, so callers must keep what lies past `want`. A
    // receive timeout also arrives here as n < 0 and ends the read.
    while (buffer.size() < want) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

// Gives nothing when the peer stops early, the request line lacks its two spaces or a size limit
// is passed; serve then closes the socket without a reply.
std::optional<Request> read_request(int fd) {
    std::string buffer;
    std::size_t end = std::string::npos;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHead || !read_more(fd, buffer, buffer.size() + 1)) return std::nullopt;
    }
    Request r;
    const std::string head = buffer.substr(0, end);
    // The start of the body can arrive together with the head. Without keeping it, the reads below
    // would wait for bytes already received.
    std::string rest = buffer.substr(end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
    r.method = first.substr(0, sp1);
    // In "GET /o/r.git/info/refs?service=git-upload-pack HTTP/1.1" the target splits into the path
    // /o/r.git/info/refs and the query service=git-upload-pack. The question mark is dropped
    // because CGI's QUERY_STRING excludes it.
    const std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    // head stops before the blank line, so the last header has no CR LF after it: line_end becomes
    // npos, the rest of head is taken and the loop ends.
    while (line_end != std::string::npos && line_end < head.size()) {
        const auto start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line =
            head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        if (colon != std::string::npos)
            r.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    // Chunked coding is tested first because in HTTP it overrides Content-Length. With neither
    // header the body stays empty.
    if (const auto te = r.header("Transfer-Encoding"); te && te->find("chunked") != std::string::npos) {
        // Chunk sizes in hexadecimal, each chunk followed by CR LF, a zero chunk and trailers at the end.
        for (;;) {
            std::size_t nl;
            while ((nl = rest.find("\r\n")) == std::string::npos)
                if (!read_more(fd, rest, rest.size() + 1)) return std::nullopt;
            // A size line of 1a means 26: the read waits for 28 bytes, 26 go to the body and 28
            // leave rest, the closing CR LF included. strtoull stops at a semicolon, so chunk
            // extensions are ignored.
            const std::size_t size = std::strtoull(rest.substr(0, nl).c_str(), nullptr, 16);
            rest.erase(0, nl + 2);
            if (size == 0) break;
            if (r.body.size() + size > kMaxBody || !read_more(fd, rest, size + 2)) return std::nullopt;
            r.body.append(rest, 0, size);
            rest.erase(0, size + 2);
        }
    } else if (const auto length = r.header("Content-Length")) {
        const std::size_t size = std::strtoull(length->c_str(), nullptr, 10);
        if (size > kMaxBody || !read_more(fd, rest, size)) return std::nullopt;
        r.body = rest.substr(0, size);
    }
    return r;
}

// send may take only part of the data, so the view shrinks until it is empty. MSG_NOSIGNAL makes a
// closed peer an error return instead of a SIGPIPE that could end the process; after an error the
// rest is dropped.
void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The CGI answer as an HTTP/1.1 response: its Status header (200 without one), its other headers, and
// the body with its length.
std::pair<int, std::string> http_response(const std::string& cgi) {
    // CGI output may use CR LF or LF alone, so the earlier blank line ends the headers and a later
    // one belongs to the body.
    std::size_t split = cgi.find("\r\n\r\n");
    std::size_t skip = 4;
    if (const auto lf = cgi.find("\n\n");
        lf != std::string::npos && (split == std::string::npos || lf < split)) {
        split = lf;
        skip = 2;
    }
    if (split == std::string::npos)
        return {502, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
    int status = 200;
    std::string headers;
    std::size_t at = 0;
    const std::string head = cgi.substr(0, split);
    while (at <= head.size()) {
        auto nl = head.find('\n', at);
        if (nl == std::string::npos) nl = head.size();
        const std::string line = trim(head.substr(at, nl - at));
        at = nl + 1;
        if (line.empty()) continue;
        // "Status: 404 Not Found" gives 404, as atoi skips the space and stops after the digits.
        // The line is not passed on, since it is CGI's and not an HTTP header.
        if (::strncasecmp(line.c_str(), "Status:", 7) == 0) {
            status = std::atoi(line.c_str() + 7);
            continue;
        }
        headers += line + "\r\n";
    }
    const std::string body = cgi.substr(split + skip);
    return {status, fmt::format("HTTP/1.1 {} Git\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                status, headers, body.size(), body)};
}

}  // namespace

void GitHttpServer::State::serve(int fd) {
    // Limits each recv to 30 seconds, so a silent client cannot block this thread, and with it the
    // destructor's join, for ever.
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto request = read_request(fd);
    if (!request) {
        ::close(fd);
        return;
    }
    core::ProcessRequest cgi;
    cgi.program = "git";
    cgi.search_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    cgi.args = {"http-backend"};
    // CONTENT_LENGTH counts the decoded body, because a chunked request has no usable length
    // header. It must be computed before the body is moved into stdin_data.
    cgi.environment = {
        "PATH=" + cgi.search_path,
        "GIT_PROJECT_ROOT=" + root.string(),
        "GIT_HTTP_EXPORT_ALL=1",
        "REQUEST_METHOD=" + request->method,
        "PATH_INFO=" + request->path,
        "QUERY_STRING=" + request->query,
        "CONTENT_TYPE=" + request->header("Content-Type").value_or(""),
        "CONTENT_LENGTH=" + std::to_string(request->body.size()),
        "REMOTE_ADDR=127.0.0.1",
        "REMOTE_USER=tester",
        // A test pushes as well as fetches; only the test's own repositories are served.
        "GIT_CONFIG_COUNT=1",
        "GIT_CONFIG_KEY_0=http.receivepack",
        "GIT_CONFIG_VALUE_0=true",
        "GIT_CONFIG_NOSYSTEM=1",
        "HOME=" + root.string(),
    };
    if (const auto protocol = request->header("Git-Protocol"))
        cgi.environment.push_back("GIT_PROTOCOL=" + *protocol);
    // git may send request bodies compressed with gzip, and the backend unpacks them only when
    // this variable names the encoding.
    if (const auto encoding = request->header("Content-Encoding"))
        cgi.environment.push_back("HTTP_CONTENT_ENCODING=" + *encoding);
    cgi.stdin_data = std::move(request->body);
    cgi.output_cap = kMaxBody;
    cgi.time_limit = std::chrono::seconds(60);
    auto ran = core::run_process(cgi);
    const auto [status, response] =
        ran ? http_response(ran->stdout_data)
            : std::pair{500,
                        std::string("HTTP/1.1 500 Git\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")};
    send_all(fd, response);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    std::lock_guard g(mutex);
    // Added after the reply is sent, so entries follow the order in which answers finish, not the
    // order of arrival.
    log.push_back(fmt::format("{} {}{}{} {}", request->method, request->path,
                              request->query.empty() ? "" : "?", request->query, status));
}

void GitHttpServer::State::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        // Looked at before the listener, so waiting connections cannot delay the stop. An
        // interrupted poll reports no events and the loop polls again.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard g(mutex);
        connections.emplace_back([this, fd] { serve(fd); });
    }
}

GitHttpServer::GitHttpServer(fs::path root, const std::string& host, std::uint16_t port)
    : state_(std::make_shared<State>()) {
    auto& s = *state_;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Tests never listen where another machine could reach them.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
        (ntohl(address.sin_addr.s_addr) >> 24) != 127)
        throw std::runtime_error("the git server listens on 127.0.0.0/8 only, not " + host);
    s.root = std::move(root);
    s.host = host;
    s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(s.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (s.listener < 0 ||
        ::bind(s.listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s.listener, 64) != 0 || ::pipe2(s.stop_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error(
            fmt::format("the git server cannot listen on {}: {}", host, std::strerror(errno)));
    // With port 0 the kernel picks the port at bind, so the real number has to be read back.
    socklen_t len = sizeof address;
    ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &len);
    s.port = ntohs(address.sin_port);
    // Started last, when the state is complete. The socket already listens, so clients can connect
    // as soon as the constructor returns.
    s.acceptor = std::thread([&s] { s.accept_loop(); });
}

GitHttpServer::~GitHttpServer() {
    auto& s = *state_;
    [[maybe_unused]] auto n = ::write(s.stop_pipe[1], "x", 1);
    s.acceptor.join();
    // With the acceptor joined, no thread can be added any more. The list is moved out and joined
    // without the lock, because serve takes the same mutex for its log entry and would otherwise
    // never finish.
    std::list<std::thread> threads;
    {
        std::lock_guard g(s.mutex);
        threads.swap(s.connections);
    }
    for (auto& t : threads) t.join();
    ::close(s.listener);
    ::close(s.stop_pipe[0]);
    ::close(s.stop_pipe[1]);
}

std::uint16_t GitHttpServer::port() const {
    return state_->port;
}

std::string GitHttpServer::origin() const {
    return fmt::format("http://{}:{}", state_->host, state_->port);
}

std::vector<std::string> GitHttpServer::requests() const {
    std::lock_guard g(state_->mutex);
    return state_->log;
}

}  // namespace tavlen::testing
