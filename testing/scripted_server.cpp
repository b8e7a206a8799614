/*
 * Plays an HTTP server on a loopback address with answers given in advance. One thread accepts
 * connections and gives each its own thread, which reads a request, records it and picks an answer
 * under the state's mutex, then writes it without the lock, so a slow answer does not hold up
 * other connections. Waits for input also watch an event descriptor, which the destructor makes
 * readable so that the threads end and can be joined. JSON scripts become the same answer values
 * that tests can build directly.
 */
#include "testing/scripted_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <set>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/http_reason.hpp"

namespace tavlen::testing {

using Json = nlohmann::json;

// ---- answers ----

BodyAction BodyAction::write(std::string bytes, std::vector<std::size_t> split_at) {
    BodyAction a;
    a.bytes = std::move(bytes);
    a.split_at = std::move(split_at);
    return a;
}
BodyAction BodyAction::generate(std::uint64_t size, std::string pattern) {
    BodyAction a;
    a.kind = Kind::Generate;
    a.size = size;
    // An empty pattern becomes "x" because write_answer() repeats the pattern until a block is
    // full and takes remainders by its length; a length of 0 would never fill the block.
    a.pattern = pattern.empty() ? "x" : std::move(pattern);
    return a;
}
BodyAction BodyAction::sleep(std::chrono::milliseconds d) {
    BodyAction a;
    a.kind = Kind::Sleep;
    a.duration = d;
    return a;
}
BodyAction BodyAction::stall() {
    BodyAction a;
    a.kind = Kind::Stall;
    return a;
}
BodyAction BodyAction::wait_gate(std::string name) {
    BodyAction a;
    a.kind = Kind::Gate;
    a.gate = std::move(name);
    return a;
}
BodyAction BodyAction::close() {
    BodyAction a;
    a.kind = Kind::Close;
    return a;
}
BodyAction BodyAction::abort() {
    BodyAction a;
    a.kind = Kind::Abort;
    return a;
}

ScriptedAnswer ScriptedAnswer::text(int status, std::string body, std::string content_type) {
    ScriptedAnswer a;
    a.status = status;
    if (!content_type.empty()) a.headers.emplace_back("Content-Type", std::move(content_type));
    // An empty body adds no action, so write_answer() counts a length of 0.
    if (!body.empty()) a.body.push_back(BodyAction::write(std::move(body)));
    return a;
}

ScriptedAnswer ScriptedAnswer::json(int status, const Json& body) {
    return text(status, body.dump(), "application/json");
}

ScriptedAnswer ScriptedAnswer::never_answer() {
    ScriptedAnswer a;
    a.mode = Mode::NeverAnswer;
    return a;
}

ScriptedAnswer ScriptedAnswer::close_after_request() {
    ScriptedAnswer a;
    a.mode = Mode::CloseAfterRequest;
    return a;
}

ScriptedAnswer openai_stream_answer(const std::vector<Json>& events, bool done) {
    ScriptedAnswer a;
    a.headers.emplace_back("Content-Type", "text/event-stream");
    a.framing = ScriptedAnswer::Framing::Chunked;
    // Each event is a write of its own and so a chunk of its own; the blank line ends the event
    // for a reader of server-sent events.
    for (const auto& e : events) a.body.push_back(BodyAction::write("data: " + e.dump() + "\n\n"));
    if (done) a.body.push_back(BodyAction::write("data: [DONE]\n\n"));
    return a;
}

ScriptedAnswer ollama_lines_answer(const std::vector<Json>& lines) {
    ScriptedAnswer a;
    a.headers.emplace_back("Content-Type", "application/x-ndjson");
    a.framing = ScriptedAnswer::Framing::Chunked;
    // The line break separates the values. dump() puts none inside a value, since breaks within
    // strings are escaped.
    for (const auto& l : lines) a.body.push_back(BodyAction::write(l.dump() + "\n"));
    return a;
}

namespace {

[[noreturn]] void bad_script(const std::string& why) { throw std::runtime_error("bad script: " + why); }

// Two digits make one byte: "4869" gives "Hi". This lets a script send bytes that are not valid
// UTF-8, which a JSON string cannot hold.
std::string hex_decode(const std::string& hex) {
    if (hex.size() % 2 != 0) bad_script("write_hex needs an even number of digits");
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        try {
            out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        } catch (...) {
            bad_script("write_hex holds a non-hex digit");
        }
    }
    return out;
}

// The first key found in this order decides, so an object with both "write" and "gate" is a plain
// write. A flag such as "stall" set to false counts as absent, and an object with nothing else
// ends as an unknown action.
BodyAction action_from_json(const Json& j) {
    if (!j.is_object()) bad_script("a body action must be an object");
    if (j.contains("write") || j.contains("write_hex")) {
        std::string bytes = j.contains("write") ? j.at("write").get<std::string>() : hex_decode(j.at("write_hex").get<std::string>());
        return BodyAction::write(std::move(bytes), j.value("split_at", std::vector<std::size_t>{}));
    }
    if (j.contains("generate")) {
        const auto& g = j.at("generate");
        return BodyAction::generate(g.at("size").get<std::uint64_t>(), g.value("pattern", std::string("x")));
    }
    if (j.contains("sleep_ms")) return BodyAction::sleep(std::chrono::milliseconds(j.at("sleep_ms").get<int>()));
    if (j.value("stall", false)) return BodyAction::stall();
    if (j.contains("gate")) return BodyAction::wait_gate(j.at("gate").get<std::string>());
    if (j.value("close", false)) return BodyAction::close();
    if (j.value("abort", false)) return BodyAction::abort();
    bad_script("unknown body action " + j.dump());
}

}  // namespace

ScriptedAnswer ScriptedAnswer::from_json(const Json& j) {
    if (!j.is_object()) bad_script("an answer must be an object");
    // Library errors, such as a wrong type or a missing element, become the same "bad script"
    // error as the checks here. Those thrown by bad_script() are not Json exceptions and pass
    // through unchanged.
    try {
        ScriptedAnswer a;
        const std::string mode = j.value("mode", std::string("answer"));
        if (mode == "never_answer") {
            a.mode = Mode::NeverAnswer;
        } else if (mode == "close_after_request") {
            a.mode = Mode::CloseAfterRequest;
        } else if (mode != "answer") {
            bad_script("unknown mode " + mode);
        }
        a.status = j.value("status", 200);
        if (j.contains("status_line")) a.status_line = j.at("status_line").get<std::string>();
        if (j.contains("headers")) {
            // An object holds each name once and in sorted order; a list of [name, value] pairs
            // keeps repeated headers and the given order.
            const auto& h = j.at("headers");
            if (h.is_object()) {
                for (const auto& [k, v] : h.items()) a.headers.emplace_back(k, v.get<std::string>());
            } else {
                for (const auto& pair : h) a.headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
            }
        }
        const std::string framing = j.value("framing", std::string("length"));
        if (framing == "chunked") {
            a.framing = Framing::Chunked;
        } else if (framing == "close") {
            a.framing = Framing::Close;
        } else if (framing != "length") {
            bad_script("unknown framing " + framing);
        }
        // Changes only the announced length, not what is sent: a script can announce 10 bytes and
        // write 4.
        if (j.contains("content_length")) a.content_length = j.at("content_length").get<std::uint64_t>();
        if (j.contains("body")) {
            const auto& b = j.at("body");
            // A string is sent without quotes, another value as its JSON text. This write goes
            // ahead of everything in "actions".
            a.body.push_back(BodyAction::write(b.is_string() ? b.get<std::string>() : b.dump()));
        }
        if (j.contains("actions"))
            for (const auto& x : j.at("actions")) a.body.push_back(action_from_json(x));
        a.keep_alive = j.value("keep_alive", true);
        if (j.contains("when_body_contains")) a.when_body_contains = j.at("when_body_contains").get<std::string>();
        if (j.contains("repeat")) a.repeat = j.at("repeat").get<bool>();
        return a;
    } catch (const Json::exception& e) {
        bad_script(e.what());
    }
}

// ---- recorded requests ----

namespace {
// The sizes are compared first because std::equal reads `b` as far as `a` goes. The casts matter
// too: tolower is undefined for negative values other than EOF, which a plain char can hold.
bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}
}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    // When a header is repeated, the first one is given.
    for (const auto& [n, v] : headers)
        if (iequal(n, name)) return v;
    return std::nullopt;
}

Json RecordedRequest::to_json() const {
    // Pairs rather than an object, so that repeated headers and their order survive.
    Json h = Json::array();
    for (const auto& [n, v] : headers) h.push_back(Json::array({n, v}));
    Json out{{"method", method}, {"target", target}, {"headers", h}, {"body", body},
             {"client_closed_early", client_closed_early}, {"connection", connection}};
    if (json) out["json"] = *json;
    return out;
}

// ---- the server ----

struct ScriptedServer::State {
    // What one route key answers with; choose() tries the queue, then the responder, then the
    // fallback. The counters cover a request from its recording until its answer ends, and
    // max_in_flight never goes down.
    struct Route {
        std::deque<ScriptedAnswer> queue;
        std::optional<ScriptedAnswer> fallback;
        Responder responder;
        int in_flight = 0;
        int max_in_flight = 0;
    };

    int listener = -1;
    int stop_fd = -1;  // an eventfd, readable once the server stops
    std::string host;
    std::uint16_t port = 0;
    std::thread acceptor;

    // Guards the fields from routes to open_gates. The listener, stop_fd, host and port are set
    // before the acceptor starts and only read while threads run, so they need no lock.
    mutable std::mutex mutex;
    // Notified after a request is recorded and again after its answer ends, the two moments that
    // wait_for_requests() and wait_for_idle() look for.
    mutable std::condition_variable changed;
    std::map<RouteKey, Route> routes;
    std::vector<RecordedRequest> recorded;
    std::size_t unanswered = 0;
    std::uint64_t accepted = 0;
    // Threads of ended connections stay here too, until the destructor joins them.
    std::list<std::thread> connections;
    std::vector<int> open_sockets;
    bool stopping = false;
    std::set<std::string> open_gates;

    // By now the server's destructor has joined the threads that poll these, or the constructor
    // failed before starting one.
    ~State() {
        if (listener >= 0) ::close(listener);
        if (stop_fd >= 0) ::close(stop_fd);
    }

    // ---- socket helpers ----

    // Waits for the socket to become readable; false when the server stops or `ms` passes (-1: never).
    bool wait_readable(int fd, int ms) {
        // The eventfd is never read, so once written it stays readable and ends the present and
        // later waits of every thread. A stop wins even when the socket has data as well.
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        for (;;) {
            const int r = ::poll(p, 2, ms);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            if (p[1].revents) return false;
            return true;
        }
    }

    bool stopped() {
        std::lock_guard g(mutex);
        return stopping;
    }

    static bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
            // that would end the test process. A send may take only part of the bytes, hence the
            // loop.
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(std::size_t(n));
        }
        return true;
    }

    // True when the peer has closed (a read of 0 or an error); reads and drops anything it sent.
    static bool peer_closed(int fd) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        // With nothing to read, a non-blocking recv fails with EAGAIN; the peer is then still
        // connected.
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        return false;
    }

    // ---- reading a request ----

    struct Parsed {
        std::string method, target, path, query, body;
        std::vector<std::pair<std::string, std::string>> headers;
    };

    // Reads one request from `fd`, `pending` holding bytes already read. None when the connection ends
    // or the server stops first.
    std::optional<Parsed> read_request(int fd, std::string& pending) {
        std::size_t head_end;
        // `pending` may already hold a full head, because one recv can bring the end of one
        // request and the start of the next; then nothing is read from the socket here.
        while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
            if (!read_more(fd, pending)) return std::nullopt;
        }
        Parsed p;
        const std::string head = pending.substr(0, head_end);
        pending.erase(0, head_end + 4);
        std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        const auto sp1 = request_line.find(' ');
        // "GET /props?model=a HTTP/1.1" gives the method "GET", the target "/props?model=a", the
        // path "/props" and the query "model=a". Without any space, sp1 + 1 wraps to 0 and the
        // second search fails like the first; the connection then ends unanswered.
        const auto sp2 = request_line.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
        p.method = request_line.substr(0, sp1);
        p.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        const auto q = p.target.find('?');
        p.path = p.target.substr(0, q);
        if (q != std::string::npos) p.query = p.target.substr(q + 1);
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            auto end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            const std::string line = head.substr(pos, end - pos);
            if (const auto colon = line.find(':'); colon != std::string::npos) {
                std::string v = line.substr(colon + 1);
                // For a value of blanks alone, find_first_not_of gives npos and the erase empties
                // it.
                v.erase(0, v.find_first_not_of(" \t"));
                p.headers.emplace_back(line.substr(0, colon), v);
            }
            pos = end + 2;
        }
        auto find = [&](const char* name) -> std::optional<std::string> {
            for (const auto& [n, v] : p.headers)
                if (iequal(n, name)) return v;
            return std::nullopt;
        };
        // Must come before the body is read: such a client may hold the body back until it is told
        // to go on, and both sides would wait.
        if (const auto expect = find("Expect"); expect && iequal(*expect, "100-continue"))
            send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        if (const auto length = find("Content-Length")) {
            const std::size_t n = std::stoull(*length);
            // Waits for the whole body but takes only n bytes; anything after them stays in
            // `pending` for the next request.
            while (pending.size() < n)
                if (!read_more(fd, pending)) return std::nullopt;
            p.body = pending.substr(0, n);
            pending.erase(0, n);
        } else if (const auto te = find("Transfer-Encoding"); te && iequal(*te, "chunked")) {
            // Each round takes a hexadecimal size line, that many bytes and the line break after
            // them. For "5\r\nhello\r\n0\r\n\r\n" the first round waits for 7 bytes and keeps
            // "hello"; the second has size 0, drops the last line break and ends the body.
            for (;;) {
                std::size_t eol;
                while ((eol = pending.find("\r\n")) == std::string::npos)
                    if (!read_more(fd, pending)) return std::nullopt;
                const std::size_t size = std::stoull(pending.substr(0, eol), nullptr, 16);
                pending.erase(0, eol + 2);
                while (pending.size() < size + 2)
                    if (!read_more(fd, pending)) return std::nullopt;
                p.body += pending.substr(0, size);
                pending.erase(0, size + 2);
                if (size == 0) break;
            }
        }
        return p;
    }

    bool read_more(int fd, std::string& pending) {
        if (!wait_readable(fd, -1)) return false;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A close and a read error are the same to the callers: the unfinished request is given up
        // and not recorded.
        if (n <= 0) return false;
        pending.append(buf, std::size_t(n));
        return true;
    }

    // ---- choosing and writing an answer ----

    Route* route_for(const Parsed& p) {
        // A route with the exact query goes before one for any query: "/props?model=a" tries the
        // key with "model=a" first. Queries are compared as raw text, so the order of parameters
        // and their encoding count. The caller holds the mutex.
        if (const auto it = routes.find(RouteKey{p.method, p.path, p.query}); it != routes.end()) return &it->second;
        if (const auto it = routes.find(RouteKey{p.method, p.path, std::nullopt}); it != routes.end()) return &it->second;
        return nullptr;
    }

    static ScriptedAnswer unscripted(const Parsed& p) {
        return ScriptedAnswer::text(404, fmt::format("no scripted answer for {} {}", p.method, p.target));
    }

    // Takes the first queued answer whose condition fits: with A waiting for "x" and then B, a
    // body without "x" gets B and leaves A queued. A repeating answer is copied and stays, so it
    // hides later ones that would fit the same request. A responder that returns nothing passes
    // the request on to the fallback. The caller holds the mutex, so a responder must not call
    // server methods that lock it.
    ScriptedAnswer choose(Route* route, const Parsed& p, const RecordedRequest& request) {
        if (!route) return unscripted(p);
        for (auto it = route->queue.begin(); it != route->queue.end(); ++it) {
            if (it->when_body_contains && p.body.find(*it->when_body_contains) == std::string::npos) continue;
            if (it->repeat) return *it;
            ScriptedAnswer a = std::move(*it);
            route->queue.erase(it);
            return a;
        }
        if (route->responder)
            if (auto made = route->responder(request)) return std::move(*made);
        if (route->fallback) return *route->fallback;
        return unscripted(p);
    }

    // Writes the body; false when the connection must end after it (or the client went away, which
    // sets `client_gone`).
    bool write_answer(int fd, const ScriptedAnswer& a, bool& client_gone) {
        // Counted over all actions before the head goes out. Bytes placed after a close or a stall
        // are included though they are never sent, so the client sees a body shorter than
        // announced.
        std::uint64_t total = 0;
        for (const auto& b : a.body) {
            if (b.kind == BodyAction::Kind::Write) total += b.bytes.size();
            if (b.kind == BodyAction::Kind::Generate) total += b.size;
        }
        std::string head = a.status_line.value_or(fmt::format(
            "HTTP/1.1 {} {}", a.status, tavlen::core::http_reason_phrase(a.status).value_or("Unknown")));
        head += "\r\n";
        for (const auto& [n, v] : a.headers) head += n + ": " + v + "\r\n";
        const bool chunked = a.framing == ScriptedAnswer::Framing::Chunked;
        if (a.framing == ScriptedAnswer::Framing::Length) head += fmt::format("Content-Length: {}\r\n", a.content_length.value_or(total));
        if (chunked) head += "Transfer-Encoding: chunked\r\n";
        // Close framing announces neither a length nor chunks, so only the end of the connection
        // marks the end of the body.
        const bool keep = a.keep_alive && a.framing != ScriptedAnswer::Framing::Close;
        head += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        auto emit = [&](std::string_view bytes) {
            // In chunked framing a chunk of size 0 would end the body, so an empty piece is
            // dropped. "hello" goes out as "5\r\nhello\r\n", and a piece of 26 bytes starts with
            // "1a".
            if (bytes.empty()) return true;
            const bool ok = chunked ? send_all(fd, fmt::format("{:x}\r\n", bytes.size())) && send_all(fd, bytes) && send_all(fd, "\r\n")
                                    : send_all(fd, bytes);
            if (!ok) client_gone = true;
            return ok;
        };
        if (!send_all(fd, head)) {
            client_gone = true;
            return false;
        }
        for (const auto& b : a.body) {
            switch (b.kind) {
                case BodyAction::Kind::Write: {
                    std::size_t from = 0;
                    // Ten bytes split at {7, 3} go out as bytes 0-2, 3-6 and 7-9: the cuts are
                    // sorted and the size is added as the last one. Cuts past the end are pulled
                    // back to it, and a repeated cut gives an empty piece, which emit() skips.
                    std::vector<std::size_t> cuts = b.split_at;
                    std::sort(cuts.begin(), cuts.end());
                    cuts.push_back(b.bytes.size());
                    for (std::size_t cut : cuts) {
                        cut = std::min(cut, b.bytes.size());
                        if (cut < from) continue;
                        if (!emit(std::string_view(b.bytes).substr(from, cut - from))) return false;
                        from = cut;
                    }
                    break;
                }
                case BodyAction::Kind::Generate: {
                    std::string block;
                    while (block.size() < 65536) block += b.pattern;
                    std::uint64_t left = b.size;
                    std::size_t phase = 0;  // keeps the pattern continuous across blocks
                    while (left > 0) {
                        // Leaving room for one pattern keeps phase + n inside the block for any
                        // phase. With "abc" the first slice has 65533 bytes and ends in "a"; the
                        // phase becomes 65533 % 3 = 1, so the next slice starts at "b".
                        const std::size_t n = std::size_t(std::min<std::uint64_t>(left, 65536 - b.pattern.size()));
                        if (!emit(std::string_view(block).substr(phase, n))) return false;
                        phase = (phase + n) % b.pattern.size();
                        left -= n;
                    }
                    break;
                }
                case BodyAction::Kind::Sleep: {
                    const auto until = std::chrono::steady_clock::now() + b.duration;
                    for (;;) {
                        // Works out the remaining time on each pass, because data from the client
                        // ends a wait early. That data is dropped and the sleep goes on; only a
                        // closed connection or a stop cuts it short.
                        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                        if (left.count() <= 0) break;
                        if (wait_readable(fd, int(left.count()))) {
                            if (peer_closed(fd)) {
                                client_gone = true;
                                return false;
                            }
                        } else if (stopped()) {
                            return false;
                        }
                    }
                    break;
                }
                case BodyAction::Kind::Stall:
                    hold_until_gone(fd, client_gone);
                    return false;
                case BodyAction::Kind::Gate:
                    if (!wait_for_gate(fd, b.gate, client_gone)) return false;
                    break;
                case BodyAction::Kind::Close:
                    return false;
                case BodyAction::Kind::Abort: {
                    // With a linger time of 0, the close in serve() discards unsent data and
                    // resets the connection.
                    linger l{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                    return false;
                }
            }
        }
        // Reached only when the actions ran to their end. A stall, close or abort returns earlier
        // and leaves a chunked body without its last chunk, which a client can tell from a
        // complete one.
        if (chunked && !send_all(fd, "0\r\n\r\n")) {
            client_gone = true;
            return false;
        }
        return keep;
    }

    bool gate_open(const std::string& name) {
        std::lock_guard g(mutex);
        return open_gates.contains(name);
    }

    // Sends nothing until the gate opens (true), the client closes (sets client_gone) or the server
    // stops. Looks at the gate between short waits on the socket.
    bool wait_for_gate(int fd, const std::string& name, bool& client_gone) {
        // A false from wait_readable() means either that 10 ms passed or that the server stops;
        // stopped() tells them apart. Since open_gate() wakes nobody, these short waits are what
        // makes an opened gate noticed.
        while (!gate_open(name)) {
            if (wait_readable(fd, 10)) {
                if (peer_closed(fd)) {
                    client_gone = true;
                    return false;
                }
            } else if (stopped()) {
                return false;
            }
        }
        return true;
    }

    // Sends nothing until the client closes (sets client_gone) or the server stops.
    void hold_until_gone(int fd, bool& client_gone) {
        // A stop ends the loop too but leaves client_gone as it was, so the request is not
        // recorded as closed early by the client.
        while (wait_readable(fd, -1)) {
            if (peer_closed(fd)) {
                client_gone = true;
                return;
            }
        }
    }

    // ---- one connection ----

    void serve(int fd, std::uint64_t connection) {
        // Lives as long as the connection, so that bytes read past one request begin the next.
        std::string pending;
        for (;;) {
            auto p = read_request(fd, pending);
            if (!p) break;
            std::size_t index;
            RouteKey key;
            ScriptedAnswer answer;
            {
                // Recording and choosing share one lock, so queued answers are handed out in the
                // order in which the requests appear in `recorded`, even across connections.
                std::lock_guard g(mutex);
                RecordedRequest r;
                r.method = p->method;
                r.target = p->target;
                r.path = p->path;
                r.query = p->query;
                r.headers = p->headers;
                r.body = p->body;
                // With exceptions turned off, text that is not JSON gives a discarded value; the
                // field is then cleared, as it is for an empty body.
                r.json = Json::parse(p->body, nullptr, false);
                if (r.json->is_discarded()) r.json.reset();
                r.received_at = std::chrono::steady_clock::now();
                r.connection = connection;
                // The index is kept, not a reference: other connections may append while this
                // answer is written, and the vector may then move its elements.
                index = recorded.size();
                recorded.push_back(std::move(r));
                ++unanswered;
                Route* route = route_for(*p);
                key = RouteKey{p->method, p->path, std::nullopt};
                if (route) {
                    // Finds the key the chosen route is stored under, with or without a query, so
                    // that the step after the answer lowers the same counter that is raised here.
                    for (auto& [k, v] : routes)
                        if (&v == route) key = k;
                    route->max_in_flight = std::max(route->max_in_flight, ++route->in_flight);
                }
                answer = choose(route, *p, recorded[index]);
            }
            changed.notify_all();

            bool client_gone = false;
            bool keep = false;
            // For CloseAfterRequest neither branch runs. `keep` stays false there and after
            // NeverAnswer, so the connection ends.
            if (answer.mode == ScriptedAnswer::Mode::NeverAnswer) {
                hold_until_gone(fd, client_gone);
            } else if (answer.mode == ScriptedAnswer::Mode::Answer) {
                keep = write_answer(fd, answer, client_gone);
            }
            {
                // Runs however the answer ended, so a request whose client went away also counts
                // as finished for wait_for_idle().
                std::lock_guard g(mutex);
                recorded[index].answered_at = std::chrono::steady_clock::now();
                recorded[index].client_closed_early = client_gone;
                --unanswered;
                if (const auto it = routes.find(key); it != routes.end()) --it->second.in_flight;
            }
            changed.notify_all();
            if (!keep) break;
        }
        ::shutdown(fd, SHUT_WR);
        // Taking the socket off the list and closing it under one lock keeps the destructor from
        // shutting down a descriptor number that has already been closed and given to something
        // else.
        std::lock_guard g(mutex);
        std::erase(open_sockets, fd);
        ::close(fd);
    }

    void accept_loop() {
        for (;;) {
            if (!wait_readable(listener, -1)) return;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Without Nagle's algorithm small writes, such as the pieces of a split body, go out
            // at once instead of waiting for earlier data to be acknowledged.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard g(mutex);
            // A connection accepted while the destructor held the lock would miss its shutdown of
            // the open sockets, so it is closed here and gets no thread.
            if (stopping) {
                ::close(fd);
                return;
            }
            // Connection numbers start at 1 and are what RecordedRequest shows as `connection`.
            const std::uint64_t id = ++accepted;
            open_sockets.push_back(fd);
            connections.emplace_back([this, fd, id] { serve(fd, id); });
        }
    }
};

ScriptedServer::ScriptedServer(const std::string& host, std::uint16_t port) : state_(std::make_shared<State>()) {
    auto& s = *state_;
    const auto ip = [&]() -> std::optional<std::pair<int, sockaddr_storage>> {
        sockaddr_storage ss{};
        auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
        if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
            if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return std::nullopt;
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            return std::pair{AF_INET, ss};
        }
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
        if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
            if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return std::nullopt;
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            return std::pair{AF_INET6, ss};
        }
        return std::nullopt;
    }();
    // Tests never listen where another machine could reach them.
    if (!ip) throw std::runtime_error("the scripted server listens on loopback addresses only, not " + host);
    s.host = host;
    s.listener = ::socket(ip->first, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(s.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const socklen_t len = ip->first == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // On a throw the state is destroyed with the half-built server, and its destructor closes the
    // listener.
    if (s.listener < 0 || ::bind(s.listener, reinterpret_cast<const sockaddr*>(&ip->second), len) != 0 ||
        ::listen(s.listener, 256) != 0)
        throw std::runtime_error(fmt::format("the scripted server cannot listen on {}: {}", host, std::strerror(errno)));
    // Asks for the bound address because port 0 lets the system choose; port() and base_url() need
    // the real number.
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&bound), &bound_len);
    s.port = ntohs(ip->first == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    // Must exist before the thread starts, as the acceptor's first wait already polls it. Clients
    // can connect even before that thread runs, since the listener queues them.
    s.stop_fd = ::eventfd(0, EFD_CLOEXEC);
    s.acceptor = std::thread([&s] { s.accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
    auto& s = *state_;
    {
        std::lock_guard g(s.mutex);
        // Set before the eventfd is written and under the same lock, so a thread woken by it finds
        // stopped() true.
        s.stopping = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(s.stop_fd, &one, sizeof one);
        // Unblocks a send to a client that stopped reading.
        for (const int fd : s.open_sockets) ::shutdown(fd, SHUT_RDWR);
    }
    // The acceptor goes first: once it has ended, no connection thread can be added after the list
    // is taken below.
    s.acceptor.join();
    std::list<std::thread> threads;
    {
        std::lock_guard g(s.mutex);
        // The threads are joined without the lock, because each needs the mutex to finish serve();
        // joining under it would deadlock.
        threads.swap(s.connections);
    }
    for (auto& t : threads) t.join();
}

std::uint16_t ScriptedServer::port() const { return state_->port; }

std::string ScriptedServer::base_url() const {
    const bool v6 = state_->host.find(':') != std::string::npos;
    if (v6) return fmt::format("http://[{}]:{}/", state_->host, state_->port);
    return fmt::format("http://{}:{}/", state_->host, state_->port);
}

void ScriptedServer::enqueue(const RouteKey& route, ScriptedAnswer answer) {
    std::lock_guard g(state_->mutex);
    // The first use of a key creates its route. Later answers join the end of the queue, also when
    // the server is already running.
    state_->routes[route].queue.push_back(std::move(answer));
}

void ScriptedServer::set_default(const RouteKey& route, ScriptedAnswer answer) {
    std::lock_guard g(state_->mutex);
    state_->routes[route].fallback = std::move(answer);
}

void ScriptedServer::set_responder(const RouteKey& route, Responder responder) {
    std::lock_guard g(state_->mutex);
    state_->routes[route].responder = std::move(responder);
}

void ScriptedServer::load_script(const Json& script) {
    if (!script.is_object() || !script.contains("routes") || !script.at("routes").is_array())
        throw std::runtime_error("bad script: expected an object with a \"routes\" array");
    // Routes are loaded one by one, so an error in a later one leaves the earlier ones in place.
    // Two entries with the same key add to one queue, and the later default replaces the earlier.
    for (const auto& r : script.at("routes")) {
        RouteKey key;
        try {
            key.method = r.value("method", std::string("GET"));
            key.path = r.at("path").get<std::string>();
            // An absent or null query leaves the key open to any query.
            if (r.contains("query") && !r.at("query").is_null()) key.query = r.at("query").get<std::string>();
        } catch (const Json::exception& e) {
            throw std::runtime_error(std::string("bad script: ") + e.what());
        }
        if (r.contains("answers"))
            for (const auto& a : r.at("answers")) enqueue(key, ScriptedAnswer::from_json(a));
        if (r.contains("default")) set_default(key, ScriptedAnswer::from_json(r.at("default")));
    }
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
    std::lock_guard g(state_->mutex);
    // A copy, so the caller can look through it while connections go on recording.
    return state_->recorded;
}

std::uint64_t ScriptedServer::connections() const {
    std::lock_guard g(state_->mutex);
    return state_->accepted;
}

int ScriptedServer::in_flight(const RouteKey& route) const {
    std::lock_guard g(state_->mutex);
    const auto it = state_->routes.find(route);
    // The key must be the one the answers were scripted under, including its query; an unknown key
    // gives 0.
    return it == state_->routes.end() ? 0 : it->second.in_flight;
}

int ScriptedServer::max_in_flight(const RouteKey& route) const {
    std::lock_guard g(state_->mutex);
    const auto it = state_->routes.find(route);
    return it == state_->routes.end() ? 0 : it->second.max_in_flight;
}

void ScriptedServer::open_gate(const std::string& name) {
    std::lock_guard g(state_->mutex);
    // Nothing closes a gate again, so it may be opened before an answer reaches it, and later
    // answers naming it pass straight through.
    state_->open_gates.insert(name);
}

bool ScriptedServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock g(state_->mutex);
    // Counts all requests since the start, whether answered or not; false means that the limit
    // passed first.
    return state_->changed.wait_for(g, limit, [&] { return state_->recorded.size() >= n; });
}

bool ScriptedServer::wait_for_idle(std::chrono::milliseconds limit) const {
    std::unique_lock g(state_->mutex);
    // Also true before the first request has been read, so a test that expects one should wait for
    // it with wait_for_requests() first.
    return state_->changed.wait_for(g, limit, [&] { return state_->unanswered == 0; });
}

}  // namespace tavlen::testing
