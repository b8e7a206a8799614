/*
 * Runs HTTP transfers through libcurl on one thread per client and hands their results to
 * coroutines. Sending builds a handle on the caller's thread and queues it; from then on the
 * client's thread drives it. The library's callbacks store the head and body in a shared Transfer
 * under its mutex and notify, while the reading coroutines check that state and wait when it has
 * nothing for them. A full buffer pauses the transfer until the reader empties it and queues an
 * unpause. Dropping an exchange queues its removal, and the exchange holds a share of the client
 * until then.
 */
#include "core/http_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/notify.hpp"
#include "core/thread_name.hpp"

namespace tavlen::core {

// ---- addresses and the guard ----

std::string address_text(const IpAddress& address) {
    if (const auto* v4 = std::get_if<Ipv4Address>(&address)) return serialize_ipv4(*v4);
    return serialize_ipv6(std::get<Ipv6Address>(address));
}

bool is_loopback_address(const IpAddress& address) {
    if (const auto* v4 = std::get_if<Ipv4Address>(&address)) return (v4->value >> 24) == 127;
    const auto& p = std::get<Ipv6Address>(address).pieces;
    const bool first_five_zero = std::all_of(p.begin(), p.begin() + 5, [](std::uint16_t x) { return x == 0; });
    if (first_five_zero && p[5] == 0xffff) return (p[6] >> 8) == 127;  // IPv4-mapped
    return first_five_zero && p[5] == 0 && p[6] == 0 && p[7] == 1;
}

DestinationGuard loopback_only_guard() { return [](const IpAddress& a) { return is_loopback_address(a); }; }

namespace {

// Gives nothing for other families or a length too short for the family, which on_open_socket
// treats as refused when a guard is set. The bytes are copied out instead of casting the pointer,
// and network byte order is turned into host values.
std::optional<IpAddress> address_of(const curl_sockaddr& s) {
    if (s.family == AF_INET && s.addrlen >= sizeof(sockaddr_in)) {
        sockaddr_in in{};
        std::memcpy(&in, &s.addr, sizeof in);
        return Ipv4Address{ntohl(in.sin_addr.s_addr)};
    }
    if (s.family == AF_INET6 && s.addrlen >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &s.addr, sizeof in6);
        Ipv6Address a;
        for (std::size_t i = 0; i < 8; ++i)
            a.pieces[i] = std::uint16_t((in6.sin6_addr.s6_addr[2 * i] << 8) | in6.sin6_addr.s6_addr[2 * i + 1]);
        return a;
    }
    return std::nullopt;
}

// Folds only A to Z, so the result does not depend on the locale.
bool ascii_iequal(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// A header name or value that would split the request's head.
bool breaks_head(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

}  // namespace

// ---- one transfer ----

// Shared by the exchange (the reader) and the client's thread. The easy handle and `headers_list` are
// touched only on the client's thread once the transfer has been handed over.
struct HttpExchange::Transfer {
    // Owned here because the library is given a pointer to the body, not a copy; it must stay
    // unchanged while the transfer lives.
    HttpRequest request;
    CURL* easy = nullptr;
    bool started = false;  // set before the handover, then only read
    curl_slist* header_list = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    DestinationGuard guard;
    std::optional<std::string> refused_address;  // the client's thread only
    std::size_t max_buffered = 0;

    // Guards the fields from here down to failure, which the client's thread writes and the
    // reader's thread reads.
    std::mutex mutex;
    bool head_done = false;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // received, not yet taken
    bool paused = false;
    bool finished = false;
    std::optional<HttpFailure> failure;
    Notify wake;

    // The handle goes first, as it still points at the header list and the error buffer. After a
    // Remove command easy is null, so nothing is freed twice.
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (header_list) curl_slist_free_all(header_list);
    }
};

// ---- the client ----

struct HttpClient::Impl {
    enum class Op { Add, Remove, Unpause };
    struct Command {
        Op op;
        std::shared_ptr<HttpExchange::Transfer> transfer;
    };

    HttpClientSettings settings;
    // The pinned names in the library's form; read-only once made, shared by every transfer.
    curl_slist* pinned = nullptr;
    CURLM* multi = nullptr;
    std::mutex mutex;
    // Applied in the order posted, so the Add of a transfer is handled before its Remove.
    std::vector<Command> commands;
    bool stopping = false;
    std::thread thread;

    explicit Impl(HttpClientSettings s) : settings(std::move(s)) {}

    // The order matters: set the flag, wake the thread out of its poll, join it, and only then
    // free the set and the pinned list it was using. The null and joinable checks let create drop
    // a half-made client.
    ~Impl() {
        {
            std::lock_guard g(mutex);
            stopping = true;
        }
        if (multi) curl_multi_wakeup(multi);
        if (thread.joinable()) thread.join();
        if (multi) curl_multi_cleanup(multi);
        if (pinned) curl_slist_free_all(pinned);
    }

    void post(Op op, std::shared_ptr<HttpExchange::Transfer> t) {
        {
            std::lock_guard g(mutex);
            commands.push_back({op, std::move(t)});
        }
        // A wakeup sent while the thread is not polling makes its next poll return at once, so a
        // command queued just after the batch was taken does not wait out the poll's second.
        curl_multi_wakeup(multi);
    }

    void run() {
        set_thread_name("tavlen-http");
        // Holds a share of each transfer in the set, so the pointers given to the callbacks stay
        // valid while the library can call them.
        std::unordered_map<CURL*, std::shared_ptr<HttpExchange::Transfer>> live;
        for (;;) {
            std::vector<Command> batch;
            {
                std::lock_guard g(mutex);
                if (stopping) break;
                // Takes the whole queue in one swap, so the mutex is not held while commands are
                // applied and post never waits for network work.
                batch.swap(commands);
            }
            for (auto& c : batch) apply(c, live);
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                const auto it = live.find(msg->easy_handle);
                if (it == live.end()) continue;
                // Must precede the removal: taking the handle out of the set invalidates msg, and
                // the result is read from it.
                finish(*it->second, msg->data.result);
                curl_multi_remove_handle(multi, msg->easy_handle);
                live.erase(it);
            }
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        // Handles leave the set before live lets go of its shares, since a last share dropped
        // there frees the handle.
        for (auto& [easy, t] : live) curl_multi_remove_handle(multi, easy);
    }

    void apply(Command& c, std::unordered_map<CURL*, std::shared_ptr<HttpExchange::Transfer>>& live) {
        auto& t = *c.transfer;
        switch (c.op) {
            case Op::Add:
                if (curl_multi_add_handle(multi, t.easy) == CURLM_OK) {
                    live.emplace(t.easy, c.transfer);
                } else {
                    finish_with(t, HttpFailure{HttpFailure::Kind::Other, "the request could not be started", {}});
                }
                break;
            case Op::Remove:
                // The exchange is gone: free the handle here, where the library's state is touched.
                if (live.erase(t.easy) > 0) curl_multi_remove_handle(multi, t.easy);
                curl_easy_cleanup(t.easy);
                // Keeps ~Transfer from freeing the handle again when the last share goes.
                t.easy = nullptr;
                break;
            case Op::Unpause:
                // An Unpause can arrive after the transfer has ended and left the set; it is then
                // ignored.
                if (live.contains(t.easy)) {
                    {
                        std::lock_guard g(t.mutex);
                        // Cleared before resuming and outside the call, because curl_easy_pause
                        // may run on_body at once, which locks the same mutex and may set paused
                        // again.
                        t.paused = false;
                    }
                    curl_easy_pause(t.easy, CURLPAUSE_CONT);
                }
                break;
        }
    }

    static void finish_with(HttpExchange::Transfer& t, std::optional<HttpFailure> failure) {
        {
            std::lock_guard g(t.mutex);
            t.finished = true;
            t.failure = std::move(failure);
        }
        // Notified after unlocking, so a woken reader does not run straight into the held mutex.
        t.wake.notify();
    }

    static void finish(HttpExchange::Transfer& t, CURLcode code) {
        if (code == CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
            std::lock_guard g(t.mutex);
            // Covers an answer that ended without a callback settling the head, so that a reader
            // in head() still gets a status.
            if (!t.head_done) {
                t.head_done = true;
                t.status = int(status);
            }
        }
        // Tested a second time so that the lock above is released first; finish_with takes the
        // same mutex, which is not recursive.
        if (code == CURLE_OK) {
            finish_with(t, std::nullopt);
            return;
        }
        HttpFailure f;
        // The connect timeout and the total limit both end with the library's timeout code, so
        // both are reported as TimedOut.
        f.kind = code == CURLE_OPERATION_TIMEDOUT     ? HttpFailure::Kind::TimedOut
                 : code == CURLE_BAD_CONTENT_ENCODING ? HttpFailure::Kind::BadContent
                                                      : HttpFailure::Kind::Other;
        f.summary = curl_easy_strerror(code);
        // The buffer can be empty even on failure; the general text for the code stands in then.
        f.description = t.error_buffer[0] ? std::string(t.error_buffer) : f.summary;
        while (!f.description.empty() && (f.description.back() == '\n' || f.description.back() == ' '))
            f.description.pop_back();
        if (t.refused_address)
            f.causes.push_back("the address " + *t.refused_address + " is outside the destinations this client may reach");
        finish_with(t, std::move(f));
    }

    // ---- libcurl callbacks (the client's thread) ----

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        // The library calls this once per complete header line. Returning a count other than the
        // one given would abort the transfer.
        auto& t = *static_cast<HttpExchange::Transfer*>(user);
        const size_t n = size * count;
        std::string line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        bool announce = false;
        {
            std::lock_guard g(t.mutex);
            if (t.head_done) {
                // Trailers of a chunked body: the head the reader sees stays as it was.
            } else if (line.rfind("HTTP/", 0) == 0) {
                // Each status line starts a new head, so the headers of an interim 103 are dropped
                // when the 200 follows.
                t.headers.clear();
            } else if (line.empty()) {
                long status = 0;
                curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
                // An interim 1xx answer is followed by the real one.
                if (status >= 200 && !t.head_done) {
                    t.head_done = true;
                    t.status = int(status);
                    announce = true;
                }
            } else if (const auto colon = line.find(':'); colon != std::string::npos) {
                // Blanks around the value are cut: "X-A:  b " is stored as name X-A and value b.
                // Lines without a colon are ignored.
                std::string value = line.substr(colon + 1);
                const auto first = value.find_first_not_of(" \t");
                value = first == std::string::npos ? std::string() : value.substr(first);
                while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
                t.headers.emplace_back(line.substr(0, colon), std::move(value));
            }
        }
        if (announce) t.wake.notify();
        return n;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto& t = *static_cast<HttpExchange::Transfer*>(user);
        const size_t n = size * count;
        {
            std::lock_guard g(t.mutex);
            // An empty buffer takes a piece of any size, or one larger than the limit could never
            // be delivered. With a limit of 100 and 60 bytes waiting, a piece of 50 makes 110 and
            // pauses; once the 60 are taken, it is accepted.
            if (!t.body.empty() && t.body.size() + n > t.max_buffered) {
                // The reader is behind: keep the bytes in the library until it catches up.
                t.paused = true;
                // None of this piece counts as consumed; the library delivers it again after the
                // unpause.
                return CURL_WRITEFUNC_PAUSE;
            }
            if (!t.head_done) {
                long status = 0;
                curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
                t.head_done = true;
                t.status = int(status);
            }
            t.body.append(data, n);
        }
        t.wake.notify();
        return n;
    }

    // Called with the resolved address just before a connection is opened, so the guard judges
    // where a name really leads. A reused connection does not come here, but it belongs to this
    // client's own set and passed the same guard when opened.
    static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
        auto& t = *static_cast<HttpExchange::Transfer*>(user);
        if (t.guard) {
            const auto ip = address_of(*address);
            if (!ip || !t.guard(*ip)) {
                // Kept for the failure text only; if another address of the same host connects,
                // finish never mentions it.
                t.refused_address = ip ? address_text(*ip) : std::string("of an unknown family");
                return CURL_SOCKET_BAD;
            }
        }
        // Close-on-exec keeps the socket out of programs this process starts.
        return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }
};

std::expected<HttpClient, std::string> HttpClient::create(HttpClientSettings settings) {
    static std::once_flag global_once;
    static CURLcode global = CURLE_OK;
    // The library's global setup runs once per process; its result is kept, so after a failure
    // every later create fails with the same text.
    std::call_once(global_once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(global)));
    auto impl = std::make_shared<Impl>(std::move(settings));
    for (const auto& entry : impl->settings.pinned_names) {
        if (breaks_head(entry)) return std::unexpected(std::string("a pinned name holds a line break"));
        curl_slist* grown = curl_slist_append(impl->pinned, entry.c_str());
        if (!grown) return std::unexpected(std::string("the pinned names could not be stored"));
        // Replaced only after the null check: a failed append leaves the old list intact, and
        // ~Impl then frees it.
        impl->pinned = grown;
    }
    impl->multi = curl_multi_init();
    if (!impl->multi) return std::unexpected(std::string("the transfer set could not be made"));
    try {
        // The thread gets a plain pointer. A shared one would keep the client alive from its own
        // thread, and the destructor that stops the thread would never run.
        impl->thread = std::thread([raw = impl.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return HttpClient(std::move(impl));
}

// Errors found here do not throw: the exchange comes back already finished with a failure, which
// head() reports as Failed.
HttpExchange HttpClient::send(HttpRequest request) const {
    auto t = std::make_shared<HttpExchange::Transfer>();
    t->request = std::move(request);
    t->guard = impl_->settings.destination_guard;
    t->max_buffered = std::max<std::size_t>(impl_->settings.max_buffered_body, 1);
    HttpExchange exchange(impl_, t);

    auto refuse = [&](std::string why) {
        Impl::finish_with(*t, HttpFailure{HttpFailure::Kind::Other, std::move(why), {}});
        // The explicit move is needed because exchange is a captured reference, which a return
        // would try to copy.
        return std::move(exchange);
    };
    auto& r = t->request;
    if (r.fault) return refuse(*r.fault);
    for (const auto& h : r.headers) {
        // A colon inside the name would end it early: "a:b" would go out as header a with a value
        // starting with b.
        if (h.name.empty() || breaks_head(h.name) || h.name.find(':') != std::string::npos)
            return refuse("a header name cannot be sent");
        // Never the value itself: it may be a secret.
        if (breaks_head(h.value)) return refuse("the value of the header " + h.name + " holds a line break");
    }

    CURL* e = curl_easy_init();
    if (!e) return refuse("the request could not be made");
    t->easy = e;
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
    // The library writes into this buffer until the handle is freed, so it lives in the Transfer.
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
    // A redirect reaches the reader as an ordinary 3xx answer.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    // The star matches every host, so no proxy is used, including one named in the environment.
    // Through a proxy the guard would be shown the proxy's address instead of the server's.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(impl_->settings.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, long(impl_->settings.keepalive_idle.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, long(impl_->settings.keepalive_idle.count()));
    if (!impl_->settings.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, impl_->settings.user_agent.c_str());
    if (r.fresh_connection) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    // Zero means no limit to the library, so a limit of 0 is raised to 1 ms.
    if (r.total_limit) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(std::max<long long>(r.total_limit->count(), 1)));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
    // The list is not copied; it stays with the client, which the exchange keeps alive.
    if (impl_->pinned) curl_easy_setopt(e, CURLOPT_RESOLVE, impl_->pinned);
    if (!impl_->settings.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, impl_->settings.ca_file.c_str());

    if (r.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (r.method != "GET") {
        // Also turns the request into one with a body; for methods such as PUT the custom name set
        // above replaces only the word POST. The pointer is not copied, so it must refer to the
        // Transfer's own request.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
        // An explicit length lets the body hold zero bytes.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size()));
    }

    // "Expect:" with no value stops the library from adding "Expect: 100-continue" to large bodies.
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const auto& h : r.headers) {
        if (!list) break;
        // The library reads "Name:" as an order to drop that header; "Name;" is its form for
        // sending one with no value.
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        list = curl_slist_append(list, line.c_str());
    }
    if (!list) return refuse("the request could not be made");
    t->header_list = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

    // Set before the handover, because the exchange's destructor uses it to choose between posting
    // a Remove and just dropping its share.
    t->started = true;
    impl_->post(Impl::Op::Add, t);
    return exchange;
}

const HttpClientSettings& HttpClient::settings() const { return impl_->settings; }

// ---- the exchange ----

HttpExchange::HttpExchange(std::shared_ptr<void> client, std::shared_ptr<Transfer> transfer)
    : client_(std::move(client)), transfer_(std::move(transfer)) {}

HttpExchange::HttpExchange(HttpExchange&&) noexcept = default;

HttpExchange& HttpExchange::operator=(HttpExchange&& o) noexcept {
    if (this != &o) {
        // Takes over the old transfer so that its destructor posts the Remove; overwriting the
        // pointer would leave that transfer running with no reader.
        HttpExchange gone(std::move(*this));
        client_ = std::move(o.client_);
        transfer_ = std::move(o.transfer_);
    }
    return *this;
}

// Posting only queues the removal. If this is the last share of the client, releasing client_
// afterwards stops and joins its thread.
HttpExchange::~HttpExchange() {
    // A transfer refused before it started has no handle; any other is removed and freed by the
    // client's thread, whether it is still running or has ended.
    if (transfer_ && client_ && transfer_->started)
        static_cast<HttpClient::Impl*>(client_.get())->post(HttpClient::Impl::Op::Remove, std::move(transfer_));
}

namespace {
std::optional<std::chrono::steady_clock::duration> left_until(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) return std::nullopt;
    // Clamped at zero, so a deadline already passed gives a wait of no length, not a negative one.
    return std::max(*deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
}
}  // namespace

Task<HttpEvent> HttpExchange::head(CancelToken token, std::optional<std::chrono::steady_clock::duration> timeout) {
    // A share of its own keeps the transfer's state valid while the coroutine is suspended, even
    // if the exchange is moved from.
    auto t = transfer_;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Fixed once, so wakes that bring no head do not extend the total wait.
    if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
    for (;;) {
        if (token.is_cancelled()) co_return HttpEvent{HttpEvent::Kind::Cancelled, {}, {}};
        {
            std::lock_guard g(t->mutex);
            // Looked at before finished: a transfer that failed after its head still yields Head
            // here, and next_piece reports the failure.
            if (t->head_done) co_return HttpEvent{HttpEvent::Kind::Head, {}, {}};
            if (t->finished) {
                HttpFailure f = t->failure.value_or(HttpFailure{HttpFailure::Kind::Other, "the server sent no answer", {}});
                co_return HttpEvent{HttpEvent::Kind::Failed, {}, std::move(f)};
            }
        }
        const auto outcome = co_await t->wake.wait(token, left_until(deadline));
        if (outcome == WaitOutcome::Cancelled) co_return HttpEvent{HttpEvent::Kind::Cancelled, {}, {}};
        if (outcome == WaitOutcome::TimedOut) {
            if (token.is_cancelled()) co_return HttpEvent{HttpEvent::Kind::Cancelled, {}, {}};
            std::lock_guard g(t->mutex);
            // The head may have arrived just as the wait ran out; the loop then goes round and
            // returns it.
            if (!t->head_done) co_return HttpEvent{HttpEvent::Kind::TimedOut, {}, {}};
        }
    }
}

// Hands over everything buffered as one piece, and reports the end or a failure only once the
// buffer is empty, so bytes received before a failure are not lost. The timeout covers this call,
// not the whole body.
Task<HttpEvent> HttpExchange::next_piece(CancelToken token, std::optional<std::chrono::steady_clock::duration> timeout) {
    auto t = transfer_;
    auto client = client_;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
    for (;;) {
        if (token.is_cancelled()) co_return HttpEvent{HttpEvent::Kind::Cancelled, {}, {}};
        bool unpause = false;
        HttpEvent event;
        bool ready = false;
        {
            std::lock_guard g(t->mutex);
            if (!t->body.empty()) {
                event = HttpEvent{HttpEvent::Kind::Piece, std::move(t->body), {}};
                // A moved-from string has unspecified content, while on_body and the next call
                // rely on it being empty.
                t->body.clear();
                unpause = t->paused && !t->finished;
                ready = true;
            } else if (t->finished) {
                // The failure is copied, so calling again gives the same answer.
                event = t->failure ? HttpEvent{HttpEvent::Kind::Failed, {}, *t->failure} : HttpEvent{HttpEvent::Kind::End, {}, {}};
                ready = true;
            }
        }
        // Posted after the transfer's mutex is released, so the two mutexes are never held
        // together here.
        if (unpause && client) static_cast<HttpClient::Impl*>(client.get())->post(HttpClient::Impl::Op::Unpause, t);
        if (ready) co_return event;
        const auto outcome = co_await t->wake.wait(token, left_until(deadline));
        if (outcome == WaitOutcome::Cancelled) co_return HttpEvent{HttpEvent::Kind::Cancelled, {}, {}};
        if (outcome == WaitOutcome::TimedOut) {
            if (token.is_cancelled()) co_return HttpEvent{HttpEvent::Kind::Cancelled, {}, {}};
            std::lock_guard g(t->mutex);
            if (t->body.empty() && !t->finished) co_return HttpEvent{HttpEvent::Kind::TimedOut, {}, {}};
        }
    }
}

// Stays 0 until the head is complete.
int HttpExchange::status() const {
    std::lock_guard g(transfer_->mutex);
    return transfer_->status;
}

const std::vector<std::pair<std::string, std::string>>& HttpExchange::headers() const {
    // Written only until the head is complete, so a reader after head() sees a settled list.
    return transfer_->headers;
}

// Ignores ASCII case and returns the first match when a header is repeated.
std::optional<std::string> HttpExchange::header(const std::string& name) const {
    for (const auto& [n, v] : headers())
        if (ascii_iequal(n, name)) return v;
    return std::nullopt;
}

}  // namespace tavlen::core
