// A reply of 1 MiB streamed by a scripted model server in 1-byte content pieces, measured where it is
// shown. Through the headless driver (tavlen-invoke): chat_delta events per second at its output and the
// longest gap between two of them. Through the window: events per second reaching the page, the longest
// stall of the page's main thread and of the window's main loop while the reply streams into the open
// chat, and when the page shows the whole reply. The aim is 5,000 events per second with no stall over
// 50 ms. Each side runs three times (RUNS sets another count) and prints every run: a stall is a single
// event that one lucky run can miss. The window runs in a fresh process each time.
//
//   cmake --preset bench && cmake --build --preset bench --target reply_stream_bench
//   export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 GDK_BACKEND=x11
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- build/bench/bench/reply_stream_bench
//   (--invoke or --window runs one side only; the window side needs the display.)

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "app/window/gtk_shell.hpp"
#include "app/program/run.hpp"
#include "testing/gui.hpp"
#include "testing/model_server_presets.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"

#include "bench_process.hpp"
#include "bench_window.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kPieces = 1 << 20;

// The model list, as often as it is asked for, and one streamed answer of kPieces one-byte pieces.
void script_server(tavlen::testing::ScriptedServer& server) {
    server.load_script(tavlen::testing::openai_preset(std::vector<std::string>{"m"}));
    const std::string text = "The function returns early when the list is empty. ";
    std::string body;
    body.reserve(kPieces * 80);
    for (std::size_t i = 0; i < kPieces; ++i) {
        body += R"(data: {"choices":[{"index":0,"delta":{"content":")";
        body += text[i % text.size()];
        body += "\"},\"finish_reason\":null}]}\n\n";
    }
    body += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
    tavlen::testing::ScriptedAnswer answer;
    answer.headers.emplace_back("Content-Type", "text/event-stream");
    answer.framing = tavlen::testing::ScriptedAnswer::Framing::Chunked;
    // Sent in pieces of about 64 KiB, as a server flushing its output would.
    std::vector<std::size_t> cuts;
    for (std::size_t at = 65536; at < body.size(); at += 65536) cuts.push_back(at);
    answer.body.push_back(tavlen::testing::BodyAction::write(std::move(body), std::move(cuts)));
    server.enqueue({"POST", "/v1/chat/completions"}, std::move(answer));
}

struct Measured {
    std::size_t events = 0;
    double seconds = 0;  // from the request to the last event
    double longest_stall_ms = 0;
    std::optional<double> loop_stall_ms;  // the window's main loop, when there is one
    std::size_t long_stalls = 0;          // stalls of the page over 50 ms
    std::optional<double> shown_seconds;  // from the first event until the page shows the whole reply
};

void report(const char* where, const Measured& m) {
    std::printf("%-14s %8zu chat_delta events in %6.2f s: %8.0f events/s, longest stall %6.1f ms", where,
                m.events, m.seconds, m.seconds > 0 ? m.events / m.seconds : 0.0, m.longest_stall_ms);
    if (m.loop_stall_ms) std::printf(" (main loop %.1f ms)", *m.loop_stall_ms);
    if (m.long_stalls > 0) std::printf(", %zu stalls over 50 ms", m.long_stalls);
    if (m.shown_seconds) std::printf(", shown whole %.2f s after the first event", *m.shown_seconds);
    // Pieces that arrive together may leave as one event, so the count can fall a little short of them.
    std::printf("%s\n", m.seconds > 0 && m.events / m.seconds >= 5000 && m.longest_stall_ms <= 50 &&
                                m.loop_stall_ms.value_or(0) <= 50
                            ? ""
                            : "  [below the aim]");
    std::fflush(stdout);
}

// ---- through tavlen-invoke ----

// tavlen-invoke on its own data folder, sent calls as JSON.
class Driver {
  public:
    Driver(const std::string& program, const fs::path& data) : pipe_({program, "--data-dir", data.string()}, environ) {}

    void send(const std::string& name, const json& args) { pipe_.write(name + "\t" + args.dump() + "\n"); }
    // The next reply, past any events.
    json reply() { return json::parse(pipe_.reply()); }
    bool next_line(std::string& line) { return pipe_.next_line(line); }

  private:
    tavlen::bench::LinePipe pipe_;
};

Measured through_invoke(const std::string& base_url) {
    tavlen::testing::TempDir data;
    Driver driver(TAVLEN_INVOKE, data.path());
    driver.send(
        "create_provider",
        {{"input",
          {{"name", "s"}, {"kind", "open_ai_compatible"}, {"base_url", base_url}, {"allow_public", false}}}});
    const std::string provider = driver.reply()["ok"]["id"];
    driver.send("create_session", {{"providerId", provider},
                                   {"modelId", "m"},
                                   {"mode", "chat"},
                                   {"access", "none"},
                                   {"skills", json::array()}});
    const std::string chat = driver.reply()["ok"]["id"];
    const auto requested = Clock::now();
    driver.send("send_message", {{"sessionId", chat}, {"content", "Tell me all of it."}});

    Measured m;
    std::optional<Clock::time_point> first, last;
    std::string line;
    while (driver.next_line(line)) {
        const std::string_view head = std::string_view(line).substr(0, 64);
        if (head.find(R"("type":"chat_delta")") != std::string_view::npos) {
            const auto now = Clock::now();
            if (last)
                m.longest_stall_ms = std::max(m.longest_stall_ms,
                                              std::chrono::duration<double, std::milli>(now - *last).count());
            if (!first) first = now;
            last = now;
            ++m.events;
        } else if (head.find(R"("type":"chat_finished")") != std::string_view::npos &&
                   line.find(R"("role":"assistant")") != std::string::npos) {
            break;
        }
    }
    // From the request, so that a slow start counts too.
    if (first) m.seconds = std::chrono::duration<double>(*last - requested).count();
    return m;
}

// ---- through the window ----

json page(WebKitWebView* view, const std::string& body) {
    return tavlen::testing::gui::page_call(view, body);
}

std::optional<Measured> through_window(const std::string& base_url) {
    if (!tavlen::app::GtkShell::display_available()) {
        std::fprintf(stderr, "no display: run this under xvfb-run for the window's side\n");
        return std::nullopt;
    }
    tavlen::testing::TempDir data;
    const fs::path folder = data.path() / "project";
    fs::create_directories(folder);
    ::setenv("XDG_DATA_HOME", (data.path() / "data").c_str(), 1);
    std::optional<Measured> result;
    tavlen::app::run({
        .after_setup =
            [&](tavlen::app::GtkShell& shell, tavlen::app::App&) {
                tavlen::testing::gui::AtExit end_loop([&] { shell.quit(0); });
                WebKitWebView* view = shell.web_view();
                using tavlen::testing::gui::wait_until;
                if (!wait_until(
                        [&] {
                            return page(view,
                                        "return !!(window.tavlenBridge && "
                                        "document.querySelector('.sidebar'))") == json(true);
                        },
                        60s))
                    return;
                // The reply streams into the open chat, as a person watching it sees it.
                const json made =
                    page(view,
                         "const b = window.tavlenBridge;"
                         "const p = await b.invoke('create_provider', {input: {name: 's', kind: "
                         "'open_ai_compatible', base_url: " +
                             json(base_url).dump() +
                             ", allow_public: false}});"
                             "const w = await b.invoke('open_workspace_path', {path: " +
                             json(folder.string()).dump() +
                             "});"
                             "const c = await b.invoke('create_session', {workspaceId: w.id, providerId: "
                             "p.id, modelId: 'm', mode: 'chat', access: 'none', skills: []});"
                             "location.hash = '#/workspace/' + encodeURIComponent(w.id) + '/chats/' + c.id; "
                             "return c.id");
                if (!made.is_string() ||
                    !wait_until(
                        [&] {
                            return page(view,
                                        "return !!document.querySelector('textarea[aria-label=\"Message to "
                                        "the model\"]')") == json(true);
                        },
                        60s))
                    return;
                // Counts the events and watches the page's own thread with a zero-delay timer, until the
                // page shows the whole reply.
                page(view,
                     "const m = window.__bench = {n: 0, first: 0, last: 0, gap: 0, slow: 0, done: false, "
                     "shown: 0};"
                     "window.tavlenBridge.subscribe(e => {"
                     "  if (e.type === 'chat_delta') { const t = performance.now(); if (!m.n) m.first = t; "
                     "m.last = t; m.n++; }"
                     "  else if (e.type === 'chat_finished' && e.message.role === 'assistant') m.done = "
                     "true; });"
                     "const answer = () => [...document.querySelectorAll('.chat-msg.assistant "
                     ".chat-answer')].pop();"
                     "let prev = performance.now(), looked = 0;"
                     "const tick = () => { const now = performance.now();"
                     "  if (m.n > 0) { m.gap = Math.max(m.gap, now - prev); if (now - prev > 50) m.slow++; }"
                     "  prev = now;"
                     "  if (m.done && now - looked > 20) { looked = now; if (answer()?.textContent.length "
                     "=== " +
                         std::to_string(kPieces) +
                         ") m.shown = now - m.first; }"
                         "  if (!m.shown) setTimeout(tick, 0); };"
                         "tick(); return 1");
                tavlen::bench::LoopWatch loop;
                page(view, "window.tavlenBridge.invoke('send_message', {sessionId: " + made.dump() +
                               ", content: 'Tell me all of it.'}); return 1");
                loop.arm();
                // A window far below the aim would take very long: what reached the page in two minutes
                // is measured then.
                // Polled as it goes, so a page that stops answering still leaves what it had reached; ten
                // times a second, as each look is a task of the page's thread that the reply competes with.
                json last = json::object();
                auto looked = Clock::now();
                const bool done = wait_until(
                    [&] {
                        if (Clock::now() - looked < 100ms) return false;
                        looked = Clock::now();
                        const json now = page(view, "return window.__bench");
                        if (now.contains("n") && now["n"].is_number()) last = now;
                        return last.value("shown", 0.0) > 0;
                    },
                    120s);
                loop.disarm();
                if (!done)
                    std::printf("window: the reply was not shown whole after 120 s; measured so far\n");
                if (!last.contains("n")) {
                    std::fprintf(stderr, "the page never reported its count\n");
                    return;
                }
                result = Measured{static_cast<std::size_t>(last["n"].get<double>()),
                                  (last["last"].get<double>() - last["first"].get<double>()) / 1000,
                                  last["gap"].get<double>(), loop.longest_ms(),
                                  static_cast<std::size_t>(last["slow"].get<double>())};
                if (done) result->shown_seconds = last["shown"].get<double>() / 1000;
            },
    });
    return result;
}

json to_json(const Measured& m) {
    json j = {{"events", m.events}, {"seconds", m.seconds}, {"stall", m.longest_stall_ms}, {"slow", m.long_stalls}};
    if (m.loop_stall_ms) j["loop"] = *m.loop_stall_ms;
    if (m.shown_seconds) j["shown"] = *m.shown_seconds;
    return j;
}

Measured from_json(const json& j) {
    Measured m{j.at("events").get<std::size_t>(), j.at("seconds").get<double>(), j.at("stall").get<double>(),
               std::nullopt, j.at("slow").get<std::size_t>()};
    if (j.contains("loop")) m.loop_stall_ms = j["loop"].get<double>();
    if (j.contains("shown")) m.shown_seconds = j["shown"].get<double>();
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    tavlen::testing::ScriptedServer server;
    script_server(server);
    if (only == "--window-run" && argc == 3) {
        // One run of the window's side, started by the bench itself: its figures go to the file named.
        const auto window = through_window(server.base_url() + "v1");
        if (!window) return 1;
        std::ofstream(argv[2]) << to_json(*window).dump();
        return 0;
    }
    const int runs = std::max(1, std::atoi(std::getenv("RUNS") ? std::getenv("RUNS") : "3"));
    std::printf("load average before: %s\n", tavlen::bench::load_average().c_str());
    if (only != "--window") {
        for (int run = 1; run <= runs; ++run) {
            const std::string where = "tavlen-invoke " + std::to_string(run);
            report(where.c_str(), through_invoke(server.base_url() + "v1"));
            script_server(server);
        }
    }
    int over = 0, measured = 0;
    if (only != "--invoke") {
        if (!tavlen::app::GtkShell::display_available()) {
            std::fprintf(stderr, "no display: run this under xvfb-run for the window's side\n");
            return 1;
        }
        tavlen::testing::TempDir scratch;
        for (int run = 1; run <= runs; ++run) {
            const json got = tavlen::bench::run_self({"--window-run"}, scratch.path() / "run.json");
            const std::string where = "window " + std::to_string(run);
            if (!got.is_object()) {
                std::printf("%-14s the run failed\n", where.c_str());
                continue;
            }
            const Measured m = from_json(got);
            report(where.c_str(), m);
            ++measured;
            if (m.longest_stall_ms > 50 || m.loop_stall_ms.value_or(0) > 50) ++over;
        }
        std::printf("window: %d of %d runs with a stall over 50 ms\n", over, measured);
    }
    std::printf("load average after: %s\n", tavlen::bench::load_average().c_str());
    return measured == runs || only == "--invoke" ? 0 : 1;
}
