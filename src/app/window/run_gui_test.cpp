// The whole program in its window under Xvfb, with a temporary data folder: its page calls the core,
// events from worker threads reach the page in order, and second launches hand over to it (same
// session bus) or meet the lock on the data folder (another session bus).
#include "app/program/run.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/events.hpp"
#include "app/window/gtk_shell.hpp"
#include "app/window/gui_page_fixture.hpp"
#include "testing/gui.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::gui::page_call;
using testing::gui::wait_until;

using testing::gui::Child;

TEST(ProgramWindow, RunsWithItsPageAndHandsSecondLaunchesOver) {
    ASSERT_TRUE(GtkShell::display_available()) << "run this test under xvfb-run";
    tavlen::testing::TempDir data;
    std::vector<std::string> calls;

    const int code = gui_page::run_window(data.path(), [&](GtkShell& shell, App& app) {
        WebKitWebView* view = shell.web_view();
        ASSERT_NE(view, nullptr);
        ASSERT_NE(app.state(), nullptr);
        EXPECT_EQ(app.state()->data_dir, data.path() / "com.tavlen.desktop");

        GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
        EXPECT_STREQ(gtk_window_get_title(window), "Tavlen");
        int width = 0, height = 0;
        gtk_window_get_size(window, &width, &height);
        EXPECT_EQ(width, 1280);
        EXPECT_EQ(height, 820);

        // The page's own start asks the core where it runs.
        ASSERT_TRUE(wait_until([&] { return std::ranges::count(calls, "app_info") > 0; }, 30s));
        ASSERT_TRUE(wait_until([&] {
            return page_call(view, "return document.querySelector('.status')?.textContent ?? ''")
                .get<std::string>()
                .find("Tavlen 0.3.9") != std::string::npos;
        }, 10s));

        // Chat deltas emitted on a worker thread through the event channel arrive in order.
        page_call(view, "window.__got = []; window.tavlenBridge.subscribe(e => window.__got.push(e)); return 1");
        std::thread worker([&] {
            for (std::uint32_t i = 0; i < 1000; ++i)
                emit_app_event(app, event::ChatDelta{.session_id = "s", .message_id = "m", .content = "x",
                                                     .reasoning = "", .content_at = i, .reasoning_at = 0});
        });
        worker.join();
        ASSERT_TRUE(wait_until([&] { return page_call(view, "return window.__got.length") == json(1000); }, 30s));
        EXPECT_EQ(page_call(view, "return window.__got.every((e, i) => e.type === 'chat_delta' && e.content_at === i)"),
                  json(true));

        // A second launch on the same session bus hands over and ends; this window comes forward.
        shell.hide_main_window();
        {
            Child second({TAVLEN_BINARY});
            ASSERT_EQ(second.start_error, "");
            ASSERT_TRUE(wait_until([&] { return second.ended; }, 30s));
            EXPECT_EQ(second.exit_code(), 0);
        }
        EXPECT_TRUE(wait_until([&] { return gtk_widget_get_visible(GTK_WIDGET(window)); }, 10s));

        // A copy under another session bus finds the data folder locked: it says so and ends
        // with 0 once its dialog is closed.
        {
            Child other({"dbus-run-session", "--", TAVLEN_BINARY});
            ASSERT_EQ(other.start_error, "");
            testing::gui::XWindow dialog;
            ASSERT_TRUE(wait_until([&] {
                for (const auto& w : testing::gui::mapped_windows())
                    if (w.dialog && w.title == "Tavlen" && w.pid != ::getpid()) dialog = w;
                return dialog.id != 0 || other.ended;
            }, 30s));
            ASSERT_NE(dialog.id, 0u) << "the second copy ended without its dialog";
            EXPECT_FALSE(other.ended);
            testing::gui::close_window(dialog.id);
            ASSERT_TRUE(wait_until([&] { return other.ended; }, 30s));
            EXPECT_EQ(other.exit_code(), 0);
        }
        // The frame with the settings page, from the real router and database, kept as a picture.
        page_call(view, "location.hash = '#/settings'; return 1");
        ASSERT_TRUE(wait_until([&] {
            return page_call(view, "return document.querySelector('[data-field=\"discovery.ports\"] input')?.value ?? ''") ==
                   json("11434, 1234, 8000, 8080, 1337");
        }, 10s));
        // A port out of range is refused at its field, saying what it may be, and nothing is stored.
        page_call(view, "const input = document.querySelector('[data-field=\"discovery.ports\"] input');"
                        "input.value = '11434, 80000'; input.dispatchEvent(new Event('input', {bubbles: true}));"
                        "await new Promise(r => setTimeout(r, 50));"
                        "input.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); return 1");
        EXPECT_TRUE(wait_until([&] {
            return page_call(view, "return document.querySelector('[data-field=\"discovery.ports\"] [role=alert]')"
                                   "?.textContent ?? ''") ==
                   json("enter port numbers from 1 to 65535, separated by commas");
        }, 10s));
        EXPECT_EQ(page_call(view, "return (await window.tavlenBridge.invoke('get_settings')).discovery.ports"),
                  json::parse("[11434, 1234, 8000, 8080, 1337]"));
        testing::gui::save_snapshot(view, testing::gui::artifacts_dir() / "program-settings.png");
    }, {
        .on_call = [&](std::string_view name, std::string_view) { calls.emplace_back(name); },
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tavlen::app
