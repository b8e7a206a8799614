// The HTTP side of remote access: one run of the server on this computer's Tailscale address, the
// accept loop with its connection filter, the checks in front of every request and the interface files.

#include "app/remote/remote_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/remote/remote.hpp"
#include "app/remote/remote_events.hpp"
#include "app/remote/remote_filter.hpp"
#include "app/remote/remote_http.hpp"
#include "app/remote/remote_invoke.hpp"
#include "core/notify.hpp"

namespace tavlen::app {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

const std::string_view kRemoteContentPolicy =
    "default-src 'self'; connect-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; worker-src 'self' blob:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

RemoteResponse remote_response(unsigned version, unsigned status, std::string_view content_type,
                               std::string body) {
    RemoteResponse response(static_cast<http::status>(status), version);
    if (!content_type.empty()) response.set(http::field::content_type, content_type);
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

RemoteResponse remote_plain(unsigned version, unsigned status, std::string_view text) {
    return remote_response(version, status, kRemotePlainText, std::string(text));
}

void remote_close(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

namespace {

constexpr std::string_view kRemoteNotBuilt = "Tavlen's web UI is not built";
constexpr std::string_view kRemoteOwnComputer =
    "Tavlen doesn't take remote connections from its own computer. Use its window here.";
constexpr std::string_view kRemoteUnknownHost = "Unknown host";
constexpr std::string_view kRemoteOtherUser =
    "Only devices signed in to Tailscale as this computer's user can use Tavlen remotely.";
// The open connections of one run; `force` closes whatever is still open once the drain time is over.
struct RemoteConnections {
    std::atomic<int> open{0};
    core::Notify changed;
    core::CancelToken force;
};

// Set when the accept loop and all its connections have ended.
struct RemoteServerEnd {
    std::atomic<bool> ended{false};
    core::Notify notify;
};

// The refusal of a request that must not reach its route, or none. The user check may run the
// Tailscale program; no lock is held meanwhile.
core::Task<std::optional<RemoteResponse>> check_peer(RemoteServerState& state, const Peer& peer,
                                                     const RemoteRequest& request) {
    const unsigned version = request.version();
    if (peer.remote.address() == state.address) co_return remote_plain(version, 403, kRemoteOwnComputer);
    const auto host = request.find(http::field::host);
    if (host == request.end()) co_return remote_plain(version, 421, kRemoteUnknownHost);
    const std::string_view value(host->value().data(), host->value().size());
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 || b > 0x7E) && b != 0x09) co_return remote_plain(version, 421, kRemoteUnknownHost);
    }
    bool known = false;
    for (const auto& allowed : state.allowed_hosts)
        known = known || ascii_equal_ignoring_case(value, allowed);
    if (!known) co_return remote_plain(version, 421, kRemoteUnknownHost);
    const bool same_user =
        co_await state.runner.tailscale_whois(state.whois, peer.remote.address(), state.shutdown);
    if (!same_user) co_return remote_plain(version, 403, kRemoteOtherUser);
    co_return std::nullopt;
}

RemoteResponse remote_method_not_allowed(unsigned version, std::string_view allow) {
    RemoteResponse response = remote_response(version, 405, {}, {});
    response.set(http::field::allow, allow);
    return response;
}

RemoteResponse remote_files(const RemoteServerState& state, const RemoteRequest& request) {
    const std::string_view target(request.target().data(), request.target().size());
    WebUiResponse file = serve_web_ui(target, state.interface_files);
    RemoteResponse response(static_cast<http::status>(file.status), request.version());
    if (!file.content_type.empty()) response.set(http::field::content_type, file.content_type);
    if (file.policy) response.set("Content-Security-Policy", kRemoteContentPolicy);
    response.body() = std::move(file.body);
    response.prepare_payload();
    // HEAD keeps GET's headers, the length included, and sends no body.
    if (request.method() == http::verb::head) response.body().clear();
    return response;
}

// Where a request that passed the peer checks goes.
struct RemoteRouting {
    enum class Route { Invoke, Events, Files, WrongMethod } route = Route::Files;
    std::string_view allow;    // WrongMethod: the methods the path takes
    std::string_view command;  // Invoke: the command segment as sent
};

RemoteRouting remote_route_of(const RemoteRequest& request) {
    using Route = RemoteRouting::Route;
    const std::string_view target(request.target().data(), request.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    const auto method = request.method();
    if (path == "/api/events")
        return method == http::verb::get ? RemoteRouting{Route::Events}
                                         : RemoteRouting{Route::WrongMethod, "GET"};
    constexpr std::string_view invoke = "/api/invoke/";
    if (path.starts_with(invoke) && path.size() > invoke.size() &&
        path.find('/', invoke.size()) == std::string_view::npos) {
        if (method != http::verb::post) return {Route::WrongMethod, "POST"};
        return {Route::Invoke, {}, path.substr(invoke.size())};
    }
    if (method != http::verb::get && method != http::verb::head) return {Route::WrongMethod, "GET, HEAD"};
    return {Route::Files};
}

bool remote_expects_continue(const RemoteRequest& request) {
    const auto expect = request.find(http::field::expect);
    return request.version() >= 11 && expect != request.end() &&
           ascii_equal_ignoring_case(std::string_view(expect->value().data(), expect->value().size()),
                                     "100-continue");
}

// The read limit of one connection, on its strand like the reads it limits: a limit that passes closes the
// socket.
class ReadLimit {
  public:
    explicit ReadLimit(std::shared_ptr<tcp::socket> socket)
        : timer_(socket->get_executor()), socket_(std::move(socket)) {}

    void arm(std::chrono::steady_clock::duration within) {
        timer_.expires_after(within);
        timer_.async_wait([socket = socket_](const boost::system::error_code& error) {
            if (!error) remote_close(*socket);
        });
    }
    void cancel() { timer_.cancel(); }

  private:
    asio::steady_timer timer_;
    std::shared_ptr<tcp::socket> socket_;
};

// How reading a request's body came out: a refusal to answer with instead of the route, or the
// connection to close; neither when the body is read.
struct BodyRead {
    std::optional<RemoteResponse> refusal;
    bool close = false;
};

// The body of a request that passed the peer checks, up to the body limit and within `within`, after the
// 100 Continue the client asked for.
core::Task<BodyRead> read_request_body(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                       http::request_parser<http::string_body>& parser, ReadLimit& limit,
                                       std::chrono::steady_clock::duration within) {
    const unsigned version = parser.get().version();
    const auto length = parser.content_length();
    if (length && *length > kRemoteBodyLimit)
        co_return BodyRead{
            remote_plain(version, 413, "Failed to buffer the request body: length limit exceeded")};
    parser.body_limit(kRemoteBodyLimit);
    if (remote_expects_continue(parser.get())) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        const auto [continue_error, sent] = co_await asio::async_write(
            socket, asio::buffer(go_on.data(), go_on.size()), asio::as_tuple(asio::use_awaitable));
        if (continue_error) co_return BodyRead{std::nullopt, true};
    }
    limit.arm(within);
    const auto [body_error, body_read] =
        co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    limit.cancel();
    if (body_error == http::error::body_limit)
        co_return BodyRead{
            remote_plain(version, 413, "Failed to buffer the request body: length limit exceeded")};
    if (body_error)
        co_return BodyRead{
            remote_plain(version, 400, "Failed to buffer the request body: " + body_error.message())};
    co_return BodyRead{};
}

// The answer of the request's route; a call of the command route is given up when `force` closes the run.
core::Task<RemoteResponse> route_request(RemoteServerState& state, const RemoteRequest& request,
                                         RemoteRouting routing, core::CancelToken force) {
    switch (routing.route) {
        case RemoteRouting::Route::Invoke:
            co_return co_await remote_invoke(state, request, routing.command, std::move(force));
        case RemoteRouting::Route::WrongMethod:
            co_return remote_method_not_allowed(request.version(), routing.allow);
        default:
            co_return remote_files(state, request);
    }
}

// After an answer to a request whose body was left unread. Closing with unread bytes would reset the
// connection and could take the answer with it: the client gets a moment to take the answer while what it
// still sends is read and dropped.
core::Task<void> drain_unread(tcp::socket& socket, ReadLimit& limit,
                              std::chrono::steady_clock::duration within) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    limit.arm(std::min<std::chrono::steady_clock::duration>(within, std::chrono::seconds(2)));
    std::array<char, 16384> sink;
    std::size_t dropped = 0;
    while (dropped < 4 * kRemoteBodyLimit) {
        const auto [drop_error, got] =
            co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (drop_error) break;
        dropped += got;
    }
    limit.cancel();
}

// One connection, on a strand of its own: requests one after another until the peer closes, a request
// asks to close, or the run shuts down (the request in progress is finished first). Each request's head
// and body must arrive within their time limits, or the connection is closed.
core::Task<void> remote_connection(std::shared_ptr<RemoteServerState> state,
                                   std::shared_ptr<RemoteConnections> set,
                                   std::shared_ptr<tcp::socket> socket, Peer peer) {
    struct Flags {
        std::mutex mutex;
        bool stopping = false;
        bool idle = true;
    };
    auto flags = std::make_shared<Flags>();
    const auto executor = socket->get_executor();
    auto stop_idle = [executor, flags, socket] {
        asio::post(executor, [flags, socket] {
            std::lock_guard lock(flags->mutex);
            flags->stopping = true;
            if (flags->idle) remote_close(*socket);
        });
    };
    auto close_now = [executor, socket] { asio::post(executor, [socket] { remote_close(*socket); }); };
    const auto on_stop = state->shutdown.on_cancel(stop_idle);
    const auto on_force = set->force.on_cancel(close_now);
    const RemoteOptions& options = *state->options;
    ReadLimit limit(socket);

    boost::beast::flat_buffer buffer;
    for (;;) {
        {
            std::lock_guard lock(flags->mutex);
            if (flags->stopping) break;
            flags->idle = true;
        }
        http::request_parser<http::string_body> parser;
        // The body's size is judged once the peer checks have passed.
        parser.body_limit(boost::none);
        limit.arm(options.head_read_limit);
        const auto [head_error, head_read] =
            co_await http::async_read_header(*socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
        limit.cancel();
        {
            std::lock_guard lock(flags->mutex);
            flags->idle = false;
        }
        if (head_error) break;
        RemoteRequest& request = parser.get();
        std::optional<RemoteResponse> response = co_await check_peer(*state, peer, request);
        const RemoteRouting routing = remote_route_of(request);
        if (!response && routing.route == RemoteRouting::Route::Events) {
            co_await remote_event_stream(*state, peer, request.version(), *socket);
            break;
        }
        if (!response && !parser.is_done()) {
            BodyRead body =
                co_await read_request_body(*socket, buffer, parser, limit, options.body_read_limit);
            if (body.close) break;
            response = std::move(body.refusal);
        }
        if (!response) response = co_await route_request(*state, request, routing, set->force);
        // A body left unread makes the rest of the connection's bytes meaningless.
        const bool body_left = !parser.is_done();
        bool stopping = false;
        {
            std::lock_guard lock(flags->mutex);
            stopping = flags->stopping;
        }
        response->keep_alive(request.keep_alive() && !stopping && !body_left);
        const auto [write_error, written] =
            co_await http::async_write(*socket, *response, asio::as_tuple(asio::use_awaitable));
        if (write_error) break;
        if (body_left) co_await drain_unread(*socket, limit, options.head_read_limit);
        if (!response->keep_alive()) break;
    }
    remote_close(*socket);
}

// Runs `task` on `executor` as background work of the runtime named `what`, so that an exception escaping
// it is reported like any task's and a stop waits for it; `ended` runs once it has ended, either way.
void spawn_remote_task(core::Runtime& runtime, asio::any_io_executor executor, core::Task<void> task,
                       std::function<void()> ended, std::string what) {
    struct Ended {
        std::function<void()> run;
        ~Ended() { run(); }
    };
    auto on = [](asio::any_io_executor where, core::Task<void> work,
                 std::shared_ptr<Ended> guard) -> core::Task<void> {
        (void)guard;  // held by the frame until the task has ended
        co_await asio::co_spawn(std::move(where), std::move(work), asio::use_awaitable);
    };
    runtime.spawn_background(
        on(std::move(executor), std::move(task), std::make_shared<Ended>(std::move(ended))), std::move(what));
}

// What one accept4 call on a ready listener gave.
enum class Accepted { Connection, Drained, Skipped, Pause };

Accepted accept_one(tcp::acceptor& listener, int& fd, tcp::endpoint& peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // Close-on-exec from the start: a child started meanwhile on another thread never inherits it.
    fd = ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&address), &length,
                   SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
        std::memcpy(peer.data(), &address, std::min<std::size_t>(length, sizeof address));
        peer.resize(length);
        return Accepted::Connection;
    }
    switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return Accepted::Drained;
        case EINTR:
        case ECONNREFUSED:
        case ECONNRESET:
        case ECONNABORTED:
            return Accepted::Skipped;
        default:
            return Accepted::Pause;
    }
}

// The accept loop: stops at the run's shutdown, then waits for every connection to end. Connections are
// taken with accept4 on the listener's own descriptor, since Asio's accept cannot make them close-on-exec
// atomically. Each wake-up takes every waiting connection; the next wait is armed before that, so a
// connection arriving meanwhile wakes it and none is left in the queue unseen.
core::Task<void> serve_remote_connections(std::shared_ptr<tcp::acceptor> listener,
                                          std::shared_ptr<RemoteServerState> state,
                                          std::shared_ptr<RemoteConnections> set) {
    const auto executor = listener->get_executor();
    auto stop = [executor, listener] {
        asio::post(executor, [listener] {
            boost::system::error_code ignored;
            listener->close(ignored);
        });
    };
    const auto on_stop = state->shutdown.on_cancel(stop);
    auto& context = state->app->runtime().io_context();
    auto& runtime = state->app->runtime();
    auto admit = [state, set, &runtime](tcp::socket accepted, tcp::endpoint remote) {
        auto socket = std::make_shared<tcp::socket>(std::move(accepted));
        const auto strand = socket->get_executor();
        spawn_remote_task(
            runtime, strand, remote_connection(state, set, socket, Peer{remote}),
            [set] {
                set->open.fetch_sub(1);
                set->changed.notify();
            },
            "the remote connection from " + remote.address().to_string());
    };
    auto closed = [set] {
        set->open.fetch_sub(1);
        set->changed.notify();
    };
    // Nothing is read from a peer before it is known to be one of the user's own devices.
    const auto filter = std::make_shared<RemoteFilter>(state, std::move(admit), std::move(closed));
    auto ready = std::make_shared<core::Notify>();
    while (!state->shutdown.is_cancelled() && listener->is_open()) {
        listener->async_wait(tcp::acceptor::wait_read,
                             [ready](const boost::system::error_code&) { ready->notify(); });
        bool pause = false;
        for (;;) {
            int fd = -1;
            tcp::endpoint remote;
            const Accepted got = accept_one(*listener, fd, remote);
            if (got == Accepted::Drained) break;
            if (got == Accepted::Skipped) continue;
            if (got == Accepted::Pause) {
                pause = true;
                break;
            }
            if (!is_tailscale_address(remote.address(), state->options->tailnet_ranges)) {
                ::close(fd);
                continue;
            }
            tcp::socket accepted(asio::make_strand(context));
            boost::system::error_code assign_error;
            accepted.assign(remote.protocol(), fd, assign_error);
            if (assign_error) {
                ::close(fd);
                continue;
            }
            set->open.fetch_add(1);
            filter->submit(std::move(accepted), remote);
        }
        if (pause) {
            // The connection that failed is still queued and announces itself no more: try it again.
            co_await core::sleep_for(std::chrono::seconds(1), state->shutdown);
            continue;
        }
        co_await ready->wait(state->shutdown);
    }
    boost::system::error_code ignored;
    listener->close(ignored);
    while (set->open.load() > 0) co_await set->changed.wait();
}

std::string remote_host_text(const asio::ip::address& address) {
    return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

bool same_tailscale_self(const discovery::TailscaleSelf& a, const discovery::TailscaleSelf& b) {
    return a.user_id == b.user_id && a.address == b.address && a.dns_name == b.dns_name;
}

// A listening socket on exactly that address, or the text of what failed.
std::expected<std::shared_ptr<tcp::acceptor>, std::string> remote_listen(asio::io_context& context,
                                                                         const tcp::endpoint& where) {
    const std::string where_text = fmt::format("{}:{}", remote_host_text(where.address()), where.port());
    auto failure = [&](int code) {
        return std::unexpected(fmt::format("can't listen on {}: {}", where_text, std::strerror(code)));
    };
    const int fd = ::socket(where.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure(errno);
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, where.data(), static_cast<socklen_t>(where.size())) != 0 || ::listen(fd, 128) != 0) {
        const int code = errno;
        ::close(fd);
        return failure(code);
    }
    auto listener = std::make_shared<tcp::acceptor>(asio::make_strand(context));
    boost::system::error_code error;
    listener->assign(where.protocol(), fd, error);
    if (error) {
        ::close(fd);
        return std::unexpected(fmt::format("can't listen on {}: {}", where_text, error.message()));
    }
    return listener;
}

}  // namespace

WebUiResponse serve_web_ui(std::string_view target, const InterfaceLookup& files) {
    std::string_view path = target.substr(0, target.find('?'));
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    const std::string relative = path.empty() ? std::string("index.html") : std::string(path);
    // A path that would climb out of the interface's root, or starts at ".", names nothing.
    std::size_t start = 0;
    bool first = true;
    for (;;) {
        const auto end = relative.find('/', start);
        const std::string_view part = std::string_view(relative).substr(
            start, end == std::string::npos ? std::string::npos : end - start);
        if (part == ".." || (first && part == ".")) return WebUiResponse{404, {}, {}, false};
        if (!part.empty()) first = false;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    const bool under_assets = relative.starts_with("assets/");
    auto file = files(relative);
    // The lookup answers a missing file with the index page; a missing script must not get it.
    if (file && under_assets && !relative.ends_with(".html") && file->mime.starts_with("text/html"))
        file.reset();
    if (!file && !under_assets) file = files("index.html");
    if (!file) return WebUiResponse{404, std::string(kRemotePlainText), std::string(kRemoteNotBuilt), false};
    return WebUiResponse{200, std::string(file->mime), *file->bytes, true};
}

core::Task<std::optional<std::string>> run_remote_server(App& app, core::CancelToken token,
                                                         std::uint16_t port) {
    Remote& remote = *app.remote();
    const auto options = remote.options ? remote.options : RemoteOptions::defaults();
    const discovery::TailscaleRunner runner = options->runner();
    auto self = co_await runner.tailscale_status(token);
    if (!self) co_return self.error();
    if (token.is_cancelled()) co_return std::nullopt;

    auto listener = remote_listen(app.runtime().io_context(), tcp::endpoint(self->address, port));
    if (!listener) co_return listener.error();

    auto state = std::make_shared<RemoteServerState>(app, self->user_id, options->clock, runner);
    state->allowed_hosts.push_back(fmt::format("{}:{}", remote_host_text(self->address), port));
    if (self->dns_name) state->allowed_hosts.push_back(fmt::format("{}:{}", *self->dns_name, port));
    state->shutdown = token.child();
    state->address = self->address;
    state->options = options;
    state->commands = remote.commands;
    state->interface_files = remote.interface_files;

    const std::string host = self->dns_name ? *self->dns_name : remote_host_text(self->address);
    set_remote_status_if_current(
        remote, token, RemoteStatus{true, false, fmt::format("http://{}:{}", host, port), std::nullopt});

    auto set = std::make_shared<RemoteConnections>();
    auto end = std::make_shared<RemoteServerEnd>();
    spawn_remote_task(
        app.runtime(), (*listener)->get_executor(), serve_remote_connections(*listener, state, set),
        [end] {
            end->ended = true;
            end->notify.notify();
        },
        "the remote access server");

    for (;;) {
        const core::WaitOutcome waited = co_await end->notify.wait(token, options->watch_interval);
        if (end->ended) co_return std::nullopt;
        if (waited == core::WaitOutcome::TimedOut) {
            auto again = co_await runner.tailscale_status(state->shutdown);
            // A failing check keeps the identity the run started with.
            if (!again || state->shutdown.is_cancelled() || same_tailscale_self(*again, *self)) continue;
        }
        // Cancelled, or the identity changed: no new connections, open ones get the drain time.
        state->shutdown.cancel();
        while (!end->ended) {
            const core::WaitOutcome drained = co_await end->notify.wait({}, options->drain_limit);
            if (drained == core::WaitOutcome::TimedOut) set->force.cancel();
        }
        co_return std::nullopt;
    }
}

}  // namespace tavlen::app
