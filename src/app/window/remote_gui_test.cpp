// Remote access into the real window under Xvfb: a call on the command route waits for the window's main
// loop, runs as the window's own page would run it (the page follows the change), and stops running once
// the window shows a page that is not Tavlen's.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/window/gtk_shell.hpp"
#include "app/window/gui_page_fixture.hpp"
#include "app/remote/remote.hpp"
#include "app/program/run.hpp"
#include "testing/gui.hpp"
#include "testing/peer_client.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::gui::page_call;
using testing::gui::wait_until;

// A call on the route from another thread, so the main loop can run meanwhile.
struct RemoteGuiCall {
    explicit RemoteGuiCall(std::uint16_t port, std::string command, std::string body)
        : thread([this, port, command = std::move(command), body = std::move(body)] {
              tavlen::testing::PeerClient client("127.0.0.8", "127.0.0.7", port);
              client.send(
                  fmt::format("POST /api/invoke/{} HTTP/1.1\r\nHost: 127.0.0.7:{}\r\nx-tavlen: 1\r\n"
                              "Content-Length: {}\r\n\r\n{}",
                              command, port, body.size(), body));
              const std::string response = client.response();
              const auto body = response.find("\r\n\r\n");
              reply = body == std::string::npos ? "no answer: " + response : response.substr(body + 4);
              done = true;
          }) {}
    ~RemoteGuiCall() { thread.join(); }
    std::atomic<bool> done{false};
    std::string reply;
    std::thread thread;
};

TEST(ProgramRemote, RouteCallsRunThroughTheWindowAndStopWithItsPage) {
    ASSERT_TRUE(GtkShell::display_available()) << "run this test under xvfb-run";
    tavlen::testing::TempDir dir;
    const fs::path steer = dir.path() / "steer", bin = dir.path() / "bin";
    fs::create_directories(steer);
    fs::create_directories(bin);
    tavlen::testing::write_text_file(bin / "tailscale", "#!/bin/sh\nTAVLEN_STANDIN_DIR='" + steer.string() +
                                                            "' exec '" TAVLEN_TAILSCALE_STANDIN "' \"$@\"\n");
    fs::permissions(bin / "tailscale", fs::perms::owner_all);
    tavlen::testing::write_text_file(
        steer / "status.stdout",
        R"({"BackendState":"Running","Self":{"TailscaleIPs":["127.0.0.7"],"UserID":42,"DNSName":"box.tailnet.test."}})");
    tavlen::testing::write_text_file(steer / "whois-127.0.0.8.stdout",
                                     R"({"Node":{"Tags":null},"UserProfile":{"ID":42}})");
    auto options = std::make_shared<RemoteOptions>(*RemoteOptions::defaults());
    options->tailnet_ranges.push_back(*parse_address_range("127.0.0.0/8"));
    options->tailscale = discovery::TailscaleCandidates{{"tailscale"}, bin.string(), 5000ms};
    const std::uint16_t port = tavlen::testing::free_port("127.0.0.7");

    const int code = gui_page::run_window(dir.path() / "data", [&](GtkShell& shell, App& app) {
        // Remote access stops before the window's loop ends.
        testing::gui::AtExit end([&] { restart_remote_server(app, port, false); });
        WebKitWebView* view = shell.web_view();
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(wait_until(
            [&] {
                return page_call(view, "return document.querySelector('.status') !== null") == true;
            },
            30s));
        // Switched on as the user does, so the stored settings keep it on through later changes.
        page_call(view, fmt::format("await window.tavlenBridge.invoke('update_settings', "
                                    "{{patch: {{remote_access: true, remote_port: {}}}}}); return 1",
                                    port));
        ASSERT_TRUE(
            wait_until([&] { return app.remote()->current_status.lock()->url.has_value(); }, 15s));

        // The call waits for the main loop: while this thread keeps it from running, no answer comes.
        {
            RemoteGuiCall call(port, "update_settings", R"({"patch":{"theme":"dark"}})");
            std::this_thread::sleep_for(700ms);
            EXPECT_FALSE(call.done);
            ASSERT_TRUE(wait_until([&] { return call.done.load(); }, 30s));
            EXPECT_TRUE(call.reply.starts_with(R"({"ok":{)")) << call.reply;
        }
        EXPECT_TRUE(wait_until(
            [&] {
                return page_call(view, "return document.documentElement.dataset.theme") == "dark";
            },
            10s));
        testing::gui::save_snapshot(view, testing::gui::artifacts_dir() / "remote-window-dark.png");

        shell.load_blank_page();
        ASSERT_TRUE(wait_until(
            [&] { return shell.main_page() && shell.main_page()->address == "about:blank"; }, 10s));
        RemoteGuiCall refused(port, "app_info", "");
        ASSERT_TRUE(wait_until([&] { return refused.done.load(); }, 30s));
        EXPECT_EQ(refused.reply, R"({"error":"calls are accepted only from Tavlen's own page"})");
    }, {
        .remote_options = options,
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tavlen::app
