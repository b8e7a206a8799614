// The window shell in a real GTK/WebKit window (run under Xvfb with a private session bus):
// the embedded page loads under its policy and calls commands through the bridge, replies and
// events reach it as data and in order, and the view never leaves our own pages.
#include "app/window/gtk_shell.hpp"

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "storage/settings.hpp"
#include "testing/gui.hpp"

namespace tavlen::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::gui::page_call;
using testing::gui::wait_until;

// Text that would run if it were ever spliced into script source.
constexpr const char* kScriptText = R"(</script><script>window.__pwned = 1</script>"); window.__pwned = 2; ("')";

// Checks the scheme test alone, with no window. The upper-case address must pass, so the scheme is
// compared without regard to letter case.
TEST(Opener, AllowsOnlyWebAndMailLinks) {
    for (const char* url : {"http://example.org/", "https://example.org/a?b", "HTTPS://EXAMPLE.ORG", "mailto:a@b.c"})
        EXPECT_TRUE(opener_allows(url)) << url;
    // Refusal is the default for whatever lacks one of the three schemes. That takes in the
    // program's own tavlen scheme, a relative path, the empty string and the bare word "http",
    // which names a scheme but has no colon after it.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x", "tavlen://localhost/",
                            "ssh://host", "vscode://file/x", "/relative", "", "http"})
        EXPECT_FALSE(opener_allows(url)) << url;
}

// Stands in for the desktop's file manager on the test's private session bus: answers ShowItems and
// keeps the URIs it was asked to show.
class FakeFileManager {
public:
    // Exports the object first and asks for the bus name second, so a caller that finds the name
    // also finds the object behind it. The name is granted asynchronously: after the constructor
    // returns, `owned` is still false until the main loop has run the callback.
    explicit FakeFileManager(GDBusConnection* bus) : bus_(bus) {
        static constexpr const char* kXml =
            "<node><interface name='org.freedesktop.FileManager1'>"
            "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
            "</interface></node>";
        node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
        // GDBus takes plain C function pointers, so the lambda captures nothing (the plus sign
        // converts it) and reaches the object through the user data pointer. The two null entries
        // are the property getter and setter; the XML declares no properties.
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<FakeFileManager*>(data);
                GVariantIter* uris = nullptr;
                const gchar* startup = nullptr;
                // The format mirrors the two input arguments in the XML. "as" allocates an
                // iterator that has to be freed here, while "&s" lends a pointer into `params`
                // that must not be freed.
                g_variant_get(params, "(as&s)", &uris, &startup);
                // Each URI is borrowed from the message as well, so emplace_back copies it into a
                // string that outlives the call.
                const gchar* uri = nullptr;
                while (g_variant_iter_next(uris, "&s", &uri)) self->shown.emplace_back(uri);
                g_variant_iter_free(uris);
                // ShowItems declares no output arguments, so a null value is the complete reply.
                // Without it the caller would be left waiting for its answer.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr, nullptr, {}};
        // GDBus keeps the raw `this` as user data, so the object has to stay at one address until
        // the destructor unregisters it.
        object_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", node_->interfaces[0], &vtable,
                                                    this, nullptr, nullptr);
        // The callback for a granted name is delivered by the main loop. A test therefore has to
        // keep the loop turning before it relies on `owned`.
        name_ = g_bus_own_name_on_connection(bus_, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                             +[](GDBusConnection*, const gchar*, gpointer data) {
                                                 static_cast<FakeFileManager*>(data)->owned = true;
                                             },
                                             nullptr, this, nullptr);
    }
    // Undoes the constructor in reverse: the name goes first so that new callers stop finding the
    // object, then the object, then the interface description it was registered with.
    ~FakeFileManager() {
        g_bus_unown_name(name_);
        g_dbus_connection_unregister_object(bus_, object_);
        g_dbus_node_info_unref(node_);
    }
    // A copy would release the same name and registration a second time, and GDBus would still
    // call the first object's address.
    FakeFileManager(const FakeFileManager&) = delete;
    FakeFileManager& operator=(const FakeFileManager&) = delete;

    bool owned = false;
    // Grows over all ShowItems calls and is not cleared, so its size also shows whether a later
    // request reached the bus.
    std::vector<std::string> shown;

private:
    // Borrowed without a reference of its own: the connection must outlive this object.
    GDBusConnection* bus_;
    GDBusNodeInfo* node_ = nullptr;
    guint object_ = 0;
    guint name_ = 0;
};

// The steps share one window and run in order inside a single idle callback, each starting from
// the page state the previous one left. A failed ASSERT leaves that callback, not the test body,
// and the guard at its top still ends the loop.
TEST(GtkShellWindow, ShowsTheEmbeddedPageAndCarriesCallsAndEventsAsData) {
    ASSERT_TRUE(GtkShell::display_available()) << "run this test under xvfb-run";
    std::vector<std::string> calls;  // main thread only
    // The hooks are arguments of the shell's own constructor, so they cannot name a finished
    // shell. They read this pointer instead, which is set after construction and before run().
    GtkShell* shell_ptr = nullptr;

    // Parsed back from text so that get_settings can nest it in the reply as an object; the
    // serialized string would reach the page as one quoted string.
    const json settings = json::parse(storage::serialize_settings(storage::default_settings()));
    GtkShell shell({
        .on_call =
            [&](std::string name, std::string args, PageReply reply) {
                // Recorded before the answer and for unknown names too, so the length of the list
                // counts the calls that got past the shell. The blank-page step at the end relies
                // on this.
                calls.push_back(name);
                if (name == "app_info")
                    reply(R"({"ok":{"version":"0.3.9","data_dir":"/tmp/tavlen","schema_version":30}})");
                else if (name == "get_settings")
                    reply(json{{"ok", settings}}.dump());
                else if (name == "list_workspaces" || name == "list_crash_reports")
                    reply(R"({"ok":[]})");
                else if (name == "echo")
                    reply(json{{"ok", json::parse(args)}}.dump());
                else if (name == "script_text")
                    reply(json{{"ok", kScriptText}}.dump());
                else
                    reply(json{{"error", "Command " + name + " not found"}}.dump());
            },
        .on_setup =
            [&] {
                // on_setup runs before the event loop, where waiting for the page could not
                // succeed. The idle source starts the steps once the loop is running and lets them
                // wait inside it while replies and events still flow.
                run_when_idle([&] {
                        auto& shell = *shell_ptr;
                        // However the steps end, the loop ends with them.
                        testing::gui::AtExit end_loop([&] { shell.quit(0); });
                        WebKitWebView* view = shell.web_view();
                        ASSERT_NE(view, nullptr);

                        GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));

                        // The page's own start calls app_info through the bridge.
                        ASSERT_TRUE(wait_until([&] { return std::ranges::count(calls, "app_info") > 0; }, 30s))
                            << "the page never called app_info";
                        EXPECT_STREQ(webkit_web_view_get_uri(view), "tavlen://localhost/index.html");
                        ASSERT_TRUE(wait_until([&] {
                            return page_call(view, "return typeof window.tavlenBridge") == json("object");
                        }, 10s));

                        // An unknown command rejects with the router's text; arguments arrive as the page's JSON.
                        EXPECT_EQ(page_call(view, "return await window.tavlenBridge.invoke('nope').then(() => 'resolved', e => e)"),
                                  json("Command nope not found"));
                        // The quote inside the argument would break any text joined without
                        // escaping. It travels from the page as JSON text, is parsed by the echo
                        // branch above and has to come back as the same object.
                        EXPECT_EQ(page_call(view, "return await window.tavlenBridge.invoke('echo', {a: [1, 'x\"y']})"),
                                  json::parse(R"({"a":[1,"x\"y"]})"));

                        // The window's policy holds: an inline script added to the page does not run.
                        EXPECT_EQ(page_call(view, "const s = document.createElement('script');"
                                                  "s.textContent = 'window.__inline = 1'; document.body.appendChild(s);"
                                                  "await new Promise(r => setTimeout(r, 50)); return typeof window.__inline"),
                                  json("undefined"));

                        // A reply holding script text stays data.
                        EXPECT_EQ(page_call(view, "const r = await window.tavlenBridge.invoke('script_text');"
                                                  "return [r, typeof window.__pwned]"),
                                  json::array({kScriptText, "undefined"}));

                        // 1,000 chat_delta events from a worker thread arrive in order, script text as data.
                        page_call(view, "window.__got = []; window.tavlenBridge.subscribe(e => window.__got.push(e)); return 1");
                        // content_at carries the sequence number, and event 500 alone carries the
                        // script text, so both order and content can be checked by index
                        // afterwards.
                        std::thread worker([&] {
                            for (int i = 0; i < 1000; ++i) {
                                json event = {{"type", "chat_delta"}, {"session_id", "s"}, {"message_id", "m"},
                                              {"content", i == 500 ? kScriptText : "x"}, {"reasoning", ""},
                                              {"content_at", i}, {"reasoning_at", 0}};
                                // The event travels in an envelope with a version, yet subscribers
                                // receive the inner event: the checks below read e.type directly.
                                shell.emit_to_page(kEventName, json{{"version", 1}, {"event", event}}.dump());
                            }
                        });
                        // This blocks the main thread until all 1,000 events are handed over.
                        // emit_to_page must therefore not wait for the main thread, or the two
                        // would deadlock.
                        worker.join();
                        ASSERT_TRUE(wait_until([&] { return page_call(view, "return window.__got.length") == json(1000); }, 30s))
                            << page_call(view, "return window.__got.length");
                        // With the length already at 1,000, matching each index to its content_at
                        // rules out lost, repeated and swapped events in one check.
                        EXPECT_EQ(page_call(view, "return window.__got.every((e, i) => e.type === 'chat_delta' && e.content_at === i)"),
                                  json(true));
                        EXPECT_EQ(page_call(view, "return [window.__got[500].content, typeof window.__pwned]"),
                                  json::array({kScriptText, "undefined"}));

                        // The opener refuses what is not a web or mail link; unknown plug-ins are named.
                        EXPECT_EQ(page_call(view, "return await window.webkit.messageHandlers.tavlen.postMessage("
                                                  "{cmd: 'plugin:opener|open_url', args: JSON.stringify({url: 'file:///etc/passwd'})})"),
                                  json(R"({"error":"Tavlen opens only http, https and mailto links"})"));
                        // Posting to the handler directly yields the reply as raw text, so the
                        // expected value is a JSON string that contains an error object. invoke,
                        // used earlier, turns such an error into a rejection.
                        EXPECT_EQ(page_call(view, "return await window.webkit.messageHandlers.tavlen.postMessage("
                                                  "{cmd: 'plugin:dialog|message', args: '{}'})"),
                                  json(R"({"error":"plugin dialog not found"})"));

                        // The view stays on our pages: navigations elsewhere are refused.
                        page_call(view, "location.href = 'https://example.org/'; return 1");
                        page_call(view, "window.open('file:///etc/passwd'); return 1");
                        // The condition can never hold, so this just keeps the loop turning for
                        // half a second, giving a navigation time to happen before the address is
                        // checked. The result is ignored because a timeout is expected.
                        wait_until([] { return false; }, 500ms);
                        EXPECT_STREQ(webkit_web_view_get_uri(view), "tavlen://localhost/index.html");

                        // The settings page in the frame, kept as a picture.
                        page_call(view, "location.hash = '#/settings'; return 1");
                        // A changed hash loads no new document, so there is no load to wait for;
                        // the theme field appearing shows that the settings page has been drawn.
                        ASSERT_TRUE(wait_until([&] {
                            return page_call(view, "return !!document.querySelector('[data-field=\"theme\"] select')") == json(true);
                        }, 10s));
                        testing::gui::save_snapshot(view, testing::gui::artifacts_dir() / "window-settings.png");

                        // Revealing a file asks the file manager to select it, under its resolved path.
                        {
                            // The process id in the name keeps test processes running side by side
                            // out of each other's folder.
                            const auto folder = std::filesystem::temp_directory_path() /
                                                ("tavlen-reveal-" + std::to_string(::getpid()));
                            std::filesystem::create_directories(folder / "sub");
                            // Declared before the fake manager, so it is destroyed after it; the
                            // folder is also removed when an ASSERT below returns early.
                            testing::gui::AtExit cleanup([&] { std::filesystem::remove_all(folder); });
                            { std::ofstream(folder / "sub" / "a b.txt") << "x"; }
                            FakeFileManager manager(g_application_get_dbus_connection(g_application_get_default()));
                            // Asking before the name is granted could find no file manager, and
                            // reveal_item would then open the folder instead of calling ShowItems.
                            ASSERT_TRUE(wait_until([&] { return manager.owned; }, 10s));
                            // Two layers: an empty optional means no answer yet, while the
                            // expected inside it tells success from an error text.
                            std::optional<std::expected<void, std::string>> answer;
                            shell.reveal_item(folder / "sub" / ".." / "sub" / "a b.txt", [&](auto r) { answer = r; });
                            ASSERT_TRUE(wait_until([&] { return answer.has_value(); }, 10s));
                            EXPECT_TRUE(*answer);
                            // The detour through ".." must be gone and the space escaped:
                            // sub/../sub/a b.txt becomes sub/a%20b.txt. canonical() also resolves
                            // the temporary directory itself, which may be a symbolic link.
                            const std::string expected_uri =
                                "file://" + std::filesystem::canonical(folder).string() + "/sub/a%20b.txt";
                            EXPECT_EQ(manager.shown, std::vector<std::string>{expected_uri});
                            // Cleared so that the earlier answer cannot satisfy the next check.
                            answer.reset();
                            shell.reveal_item(folder / "missing", [&](auto r) { answer = r; });
                            ASSERT_TRUE(answer.has_value());  // refused before any call
                            EXPECT_FALSE(*answer);
                            EXPECT_EQ(manager.shown.size(), 1u);
                        }

                        // Hide and present.
                        shell.hide_main_window();
                        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
                        shell.present_main_window();
                        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));

                        // A page that is not ours cannot call the core.
                        shell.load_blank_page();
                        // The address can change before the load is over, so both conditions are
                        // needed; otherwise the next script might run in a document that is about
                        // to be replaced.
                        ASSERT_TRUE(wait_until([&] {
                            return std::string_view(webkit_web_view_get_uri(view)) == "about:blank" &&
                                   !webkit_web_view_is_loading(view);
                        }, 10s));
                        // The page made calls of its own while it was ours, so the comparison is
                        // with this count and not with zero.
                        const auto before = calls.size();
                        EXPECT_EQ(page_call(view, "return await window.webkit.messageHandlers.tavlen.postMessage("
                                                  "{cmd: 'app_info', args: '{}'}).then(() => 'answered', e => e.message)"),
                                  json("calls are accepted only from Tavlen's own page"));
                        // The rejection text alone would not show that the command stayed out of
                        // on_call; the unchanged count does.
                        EXPECT_EQ(calls.size(), before);
                });
            },
    });
    shell_ptr = &shell;
    // Blocks until the guard in the steps calls quit(0), so the lines after it run with the loop
    // already ended.
    EXPECT_EQ(shell.run(), 0);
    // Once the loop has ended, nothing more can be posted.
    EXPECT_FALSE(shell.post_to_main([] {}));
}

}  // namespace
}  // namespace tavlen::app
