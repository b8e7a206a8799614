// Opening and scrolling a chat of a thousand messages in the program's own window (GTK and WebKitGTK
// under Xvfb), the same chat as bench/long_chat_bench.mjs draws in Chromium: answers with code blocks,
// every fourth with a diff card, written into the database by web/tests/long_chat.mjs. Each of SAMPLES
// runs (5 by default, at least 5) is a fresh window in a process of its own, on a data folder of its
// own: it starts on the home page, opens the chat and times it from the route's change to the first
// frame drawn with the newest answer in it, and weighs what opening it added: the proportional set size
// of the web process and of all the window's processes, each after the page has sat two seconds. The
// last run then loads every older page and scrolls the whole chat by the mouse wheel, top to bottom and
// back, and gives the longest stall of the page's own thread and of the window's main loop meanwhile.
// Median and spread (smallest-largest) of each figure; the load average beside them.
// Aims: opening under 300 ms, at most 30 MiB added, no stall over 50 ms.
//
//   cmake --preset bench && cmake --build --preset bench --target window_long_chat_bench
//   export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 GDK_BACKEND=x11
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- build/bench/bench/window_long_chat_bench

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "app/program/run.hpp"
#include "app/window/gtk_shell.hpp"
#include "testing/gui.hpp"
#include "testing/model_server_presets.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"

#include "bench_window.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace gui = tavlen::testing::gui;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kTurns = 500;
constexpr double kMiB = 1024.0 * 1024.0;

json page(WebKitWebView* view, const std::string& body) { return gui::page_call(view, body); }

bool page_holds(WebKitWebView* view, const std::string& condition) {
    return gui::wait_until([&] { return page(view, "return !!(" + condition + ")") == json(true); }, 60s);
}

// The proportional set size of this process and each process below it (the WebKit web and network
// processes), in bytes, by kind: "web", "all", and the web process's private memory, "web_private",
// which unlike its PSS does not move with what other programs map of the same libraries.
std::map<std::string, double> window_pss() {
    std::map<int, std::vector<int>> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int parent = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2)
            children[parent].push_back(std::stoi(name));
    }
    std::map<std::string, double> out{{"web", 0}, {"all", 0}, {"web_private", 0}};
    std::vector<int> queue{static_cast<int>(::getpid())};
    while (!queue.empty()) {
        const int pid = queue.back();
        queue.pop_back();
        for (const int c : children[pid]) queue.push_back(c);
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        double kib = 0, private_kib = 0;
        for (std::string line; std::getline(rollup, line);) {
            if (line.starts_with("Pss:")) kib = std::stod(line.substr(4));
            if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:"))
                private_kib += std::stod(line.substr(line.find(':') + 1));
        }
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with("WebKitWebProces")) {
            out["web"] += kib * 1024;
            out["web_private"] += private_kib * 1024;
        }
        out["all"] += kib * 1024;
    }
    return out;
}

// Lets the page draw twice and sit a while, so that a figure of memory is not the garbage of the step
// before: WebKitGTK gives a program no way to collect the page's script garbage, so the page's own
// collector is given the time to run on its timers.
void settle(WebKitWebView* view) {
    page(view,
         "await new Promise(d => requestAnimationFrame(() => requestAnimationFrame(d)));"
         "await new Promise(d => setTimeout(d, 2000)); return 1");
}

// Writes the long chat into the database with the same script the browser's bench uses.
bool seed(const std::string& database, const std::string& session) {
    const std::string script = "import { seedLongChat } from " +
                               json(std::string(TAVLEN_SOURCE_DIR) + "/web/tests/long_chat.mjs").dump() +
                               "; seedLongChat(process.argv[1], process.argv[2], " + std::to_string(kTurns) + ");";
    std::vector<std::string> args{"node", "--input-type=module", "-e", script, database, session};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "node", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "0042": a turn as the seeded message ids spell it.
std::string fmt_turn(int turn) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d", turn);
    return text;
}

// Loads every older page of the open chat, then scrolls the list by the wheel from its top to its end
// and back, a turn of 400 pixels at a time, each turn followed by two drawn frames, until three turns in
// a row move nothing (a smooth scroll may still be on its way after one). Gives the turns and the
// longest stalls meanwhile, or null when the list could not be scrolled.
json scroll_through(WebKitWebView* view) {
    const json pages = page(view,
                            "const log = document.querySelector('.chat-messages'); let n = 0;"
                            "for (; n < 100; n++) {"
                            "  const b = [...log.querySelectorAll('button')].find(b => b.textContent.trim() === "
                            "'Show older messages');"
                            "  if (!b) break;"
                            "  log.scrollTop = 0; b.click(); await new Promise(d => setTimeout(d, 300)); }"
                            "log.scrollTop = 0; await new Promise(d => setTimeout(d, 300)); return n");
    if (!pages.is_number() || !page_holds(view, "document.querySelector('[data-message=\"long-0000-q\"]')")) {
        std::fprintf(stderr, "the older pages did not load: %s\n", pages.dump().c_str());
        return nullptr;
    }
    // The middle of the list, in the view's own pixels.
    const json box = page(view,
                          "const r = document.querySelector('.chat-messages').getBoundingClientRect();"
                          "return [r.left + r.width / 2, r.top + r.height / 2]");
    if (!box.is_array()) return nullptr;
    const double zoom = webkit_web_view_get_zoom_level(view);
    const double x = box[0].get<double>() * zoom, y = box[1].get<double>() * zoom;

    page(view, std::string(tavlen::bench::kPageStallWatch) + "return 1");
    tavlen::bench::LoopWatch loop;
    page(view, "window.__stalls.armed = true; return 1");
    loop.arm();
    int turns = 0;
    double travelled = 0;
    for (const double direction : {1.0, -1.0}) {
        double before = page(view, "return document.querySelector('.chat-messages').scrollTop").get<double>();
        for (int still = 0, steps = 0; still < 3 && steps < 5000; ++steps, ++turns) {
            gui::scroll_wheel(view, x, y, direction * 10);
            const json now = page(view,
                                  "await new Promise(d => requestAnimationFrame(() => requestAnimationFrame(d)));"
                                  "return document.querySelector('.chat-messages').scrollTop");
            if (!now.is_number()) return nullptr;
            still = now.get<double>() == before ? still + 1 : 0;
            travelled += std::abs(now.get<double>() - before);
            before = now.get<double>();
        }
    }
    loop.disarm();
    const json stalls = page(view, "const s = window.__stalls; s.armed = false; s.stop = true; return s");
    if (!stalls.is_object() || travelled == 0) {
        std::fprintf(stderr, "the wheel did not scroll the list\n");
        return nullptr;
    }
    return {{"pages", pages}, {"turns", turns}, {"travelled", travelled}, {"page_stall", stalls["gap"]},
            {"page_slow", stalls["slow"]}, {"loop_stall", loop.longest_ms()}};
}

// One run in this process: the figures, or null when the window failed on the way.
json one_run(bool scroll) {
    tavlen::testing::ScriptedServer server;
    server.load_script(tavlen::testing::openai_preset(std::vector<std::string>{"coder"}));
    tavlen::testing::TempDir data;
    const fs::path folder = data.path() / "project";
    fs::create_directories(folder);
    ::setenv("XDG_DATA_HOME", (data.path() / "data").c_str(), 1);
    json result;
    tavlen::app::run({
        .after_setup =
            [&](tavlen::app::GtkShell& shell, tavlen::app::App&) {
                gui::AtExit end_loop([&] { shell.quit(0); });
                WebKitWebView* view = shell.web_view();
                if (!page_holds(view, "window.tavlenBridge && document.querySelector('.sidebar')")) {
                    std::fprintf(stderr, "the page did not start\n");
                    return;
                }
                const json made = page(
                    view, "const b = window.tavlenBridge;"
                          "const p = await b.invoke('create_provider', {input: {name: 's', kind: "
                          "'open_ai_compatible', base_url: " +
                              json(server.base_url() + "v1").dump() +
                              ", allow_public: false}});"
                              "const w = await b.invoke('open_workspace_path', {path: " +
                              json(folder.string()).dump() +
                              "});"
                              "const c = await b.invoke('create_session', {workspaceId: w.id, providerId: p.id, "
                              "modelId: 'coder', mode: 'chat', access: 'none', skills: []});"
                              "const info = await b.invoke('app_info');"
                              "return {chat: '#/workspace/' + encodeURIComponent(w.id) + '/chats/' + "
                              "encodeURIComponent(c.id), session: c.id, data: info.data_dir}");
                if (!made.contains("session") ||
                    !seed((fs::path(made["data"].get<std::string>()) / "tavlen.sqlite").string(), made["session"])) {
                    std::fprintf(stderr, "the chat could not be made: %s\n", made.dump().c_str());
                    return;
                }
                // The home page, with no chat drawn.
                page(view, "location.hash = '#/'; return 1");
                if (!page_holds(view, "document.querySelector('h1, h2, h3, [role=heading]') && "
                                      "!document.querySelector('[data-message]')")) {
                    std::fprintf(stderr, "the home page did not show\n");
                    return;
                }
                settle(view);
                const auto before = window_pss();
                const std::string newest = "long-" + fmt_turn(kTurns - 1) + "-a";
                const json opened = page(
                    view, "return await new Promise(done => { const start = performance.now();"
                          "location.hash = " +
                              made["chat"].dump() +
                              ";"
                              "const look = () => { const m = document.querySelector('[data-message=\"" +
                              newest +
                              "\"]');"
                              "  if (m && m.textContent.includes('ends here.'))"
                              "    requestAnimationFrame(() => done(performance.now() - start));"
                              "  else requestAnimationFrame(look); };"
                              "requestAnimationFrame(look); })");
                if (!opened.is_number()) {
                    std::fprintf(stderr, "the chat did not open: %s\n", opened.dump().c_str());
                    return;
                }
                settle(view);
                const auto after = window_pss();
                result = {{"open_ms", opened},
                          {"web_added", after.at("web") - before.at("web")},
                          {"web_private_added", after.at("web_private") - before.at("web_private")},
                          {"all_added", after.at("all") - before.at("all")}};
                if (scroll) {
                    const json scrolled = scroll_through(view);
                    if (!scrolled.is_object()) {
                        result = nullptr;
                        return;
                    }
                    result["scroll"] = scrolled;
                }
            },
    });
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && (std::string_view(argv[1]) == "--run" || std::string_view(argv[1]) == "--run-and-scroll")) {
        // One run, started by the bench itself: its figures go to the file named.
        const json got = one_run(std::string_view(argv[1]) == "--run-and-scroll");
        if (got.is_null()) return 1;
        std::ofstream(argv[2]) << got.dump();
        return 0;
    }
    if (!tavlen::app::GtkShell::display_available()) {
        std::fprintf(stderr, "no display: run this under xvfb-run\n");
        return 1;
    }
    const int samples = std::max(5, std::atoi(std::getenv("SAMPLES") ? std::getenv("SAMPLES") : "5"));
    std::printf("a chat of %d messages in the window (WebKitGTK), %d runs; load average before: %s\n", 2 * kTurns,
                samples, tavlen::bench::load_average().c_str());
    std::fflush(stdout);
    tavlen::testing::TempDir scratch;
    std::vector<double> opens, web, web_private, all;
    json scrolled;
    for (int run = 0; run < samples; ++run) {
        const bool last = run == samples - 1;
        const json got = tavlen::bench::run_self({last ? "--run-and-scroll" : "--run"}, scratch.path() / "run.json");
        if (!got.is_object()) {
            std::fprintf(stderr, "run %d failed\n", run + 1);
            return 1;
        }
        opens.push_back(got["open_ms"].get<double>());
        web.push_back(got["web_added"].get<double>() / kMiB);
        web_private.push_back(got["web_private_added"].get<double>() / kMiB);
        all.push_back(got["all_added"].get<double>() / kMiB);
        if (last) scrolled = got["scroll"];
    }
    using tavlen::bench::median_text;
    std::printf("open: median %s ms   aim: under 300 ms\n", median_text(opens, "%.0f").c_str());
    std::printf("memory added (web process PSS): median %s MiB   aim: at most 30 MiB\n", median_text(web).c_str());
    std::printf("memory added (web process private): median %s MiB\n", median_text(web_private).c_str());
    std::printf("memory added (all the window's processes' PSS): median %s MiB\n", median_text(all).c_str());
    std::printf("full scroll by the wheel (%d older pages loaded, %d turns, %.0f px): longest stall of the page's "
                "thread %.1f ms (%d over 50 ms), of the window's main loop %.1f ms   aim: none over 50 ms\n",
                scrolled["pages"].get<int>(), scrolled["turns"].get<int>(), scrolled["travelled"].get<double>(),
                scrolled["page_stall"].get<double>(), scrolled["page_slow"].get<int>(),
                scrolled["loop_stall"].get<double>());
    std::printf("load average after: %s\n", tavlen::bench::load_average().c_str());
    return 0;
}
