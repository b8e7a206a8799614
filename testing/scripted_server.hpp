#pragma once

// A scripted HTTP/1.1 server on a loopback address for tests of everything that talks to model servers.
// It speaks raw HTTP so that it can send what real servers send and malformed bytes too. The script
// format (JSON, also read by the tavlen-scripted-server program) is described in
// testing/scripted_server.md.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavlen::testing {

// One step of writing an answer's body.
struct BodyAction {
    enum class Kind {
        Write,     // send `bytes`, cut into separate sends (chunks, when chunked) at `split_at`
        Generate,  // send `size` bytes repeating `pattern`, produced as they are sent
        Sleep,     // wait `duration` (ends early when the server stops)
        Stall,     // send nothing more until the client closes or the server stops
        Gate,      // send nothing more until the test opens the gate named `gate` (then go on), the client
                   // closes or the server stops
        Close,     // end the connection cleanly (FIN), whatever the framing promised
        Abort,     // end the connection with a reset (RST)
    };
    Kind kind = Kind::Write;
    std::string bytes;
    std::vector<std::size_t> split_at;
    std::uint64_t size = 0;
    std::string pattern = "x";
    std::chrono::milliseconds duration{0};
    std::string gate;

    static BodyAction write(std::string bytes, std::vector<std::size_t> split_at = {});
    static BodyAction generate(std::uint64_t size, std::string pattern = "x");
    static BodyAction sleep(std::chrono::milliseconds d);
    static BodyAction stall();
    static BodyAction wait_gate(std::string name);
    static BodyAction close();
    static BodyAction abort();
};

// One scripted answer.
struct ScriptedAnswer {
    enum class Mode {
        Answer,             // send the answer below
        NeverAnswer,        // read the request and send nothing, until the client closes or the server stops
        CloseAfterRequest,  // read the request and close the connection
    };
    enum class Framing { Length, Chunked, Close };

    Mode mode = Mode::Answer;
    int status = 200;
    // The whole status line without CR LF, when it must differ from "HTTP/1.1 {status} {reason}".
    std::optional<std::string> status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    Framing framing = Framing::Length;
    // Overrides the Content-Length the body's actions add up to (a lying length).
    std::optional<std::uint64_t> content_length;
    std::vector<BodyAction> body;
    // Keep the connection for the next request (framing Length or Chunked only).
    bool keep_alive = true;
    // Chosen only for a request whose body contains this text.
    std::optional<std::string> when_body_contains;
    // Stays in the queue when chosen, so it answers every request that fits.
    bool repeat = false;

    static ScriptedAnswer text(int status, std::string body, std::string content_type = "text/plain");
    static ScriptedAnswer json(int status, const nlohmann::json& body);
    static ScriptedAnswer never_answer();
    static ScriptedAnswer close_after_request();
    static ScriptedAnswer from_json(const nlohmann::json& j);  // throws std::runtime_error on a bad script
};

// An OpenAI-compatible streamed reply: "data: {event}\n\n" per event, then "data: [DONE]\n\n" when
// `done`; text/event-stream, chunked, one chunk per event.
ScriptedAnswer openai_stream_answer(const std::vector<nlohmann::json>& events, bool done = true);
// An Ollama streamed reply: one JSON object per line; application/x-ndjson, chunked, one chunk per line.
ScriptedAnswer ollama_lines_answer(const std::vector<nlohmann::json>& lines);

// The route key: method, path, and the query when the route names one (else any query matches).
struct RouteKey {
    std::string method;
    std::string path;
    std::optional<std::string> query;
    auto operator<=>(const RouteKey&) const = default;
};

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;
    std::string query;  // without "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<nlohmann::json> json;  // the body, when it is JSON
    std::chrono::steady_clock::time_point received_at;
    std::optional<std::chrono::steady_clock::time_point> answered_at;
    // The client closed the connection before the answer was complete.
    bool client_closed_early = false;
    std::uint64_t connection = 0;  // counted from 1 in order of acceptance

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string> header(const std::string& name) const;
    nlohmann::json to_json() const;
};

// Makes the answer of a request from what it asks; none leaves the request to the route's default.
using Responder = std::function<std::optional<ScriptedAnswer>(const RecordedRequest&)>;

class ScriptedServer {
public:
    // Listens on `host` (a loopback address only; port 0 picks a free port). Throws std::runtime_error
    // when it cannot listen.
    explicit ScriptedServer(const std::string& host = "127.0.0.1", std::uint16_t port = 0);
    // Stops: ends every connection and joins its threads.
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const;
    // "http://HOST:PORT/" (IPv6 hosts in brackets).
    std::string base_url() const;

    // Adds an answer to the route's queue (answered in order, each once).
    void enqueue(const RouteKey& route, ScriptedAnswer answer);
    // The answer once the route's queue has nothing that fits.
    void set_default(const RouteKey& route, ScriptedAnswer answer);
    // Answers the route's requests that its queue has nothing for, before its default. Called on the
    // connection's thread under the server's lock: it must be quick and must not call the server.
    void set_responder(const RouteKey& route, Responder responder);
    // Loads a whole script (see scripted_server.md). Throws std::runtime_error on a bad script.
    void load_script(const nlohmann::json& script);

    std::vector<RecordedRequest> requests() const;
    // Connections accepted so far.
    std::uint64_t connections() const;
    // Requests of a route now being answered, and the most there were at once.
    int in_flight(const RouteKey& route) const;
    int max_in_flight(const RouteKey& route) const;
    // Opens the gate: answers waiting at it go on, and later ones pass it at once.
    void open_gate(const std::string& name);
    // Waits until at least `n` requests are recorded (false when `limit` passes first).
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // Waits until every recorded request's answer has ended (written, or the client went away).
    bool wait_for_idle(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tavlen::testing
