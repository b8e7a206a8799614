#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/shell.hpp"

// Opaque here so that GTK and WebKit headers stay inside gtk_shell.cpp.
typedef struct _WebKitWebView WebKitWebView;

namespace tavlen::app {

// Answers one call of the page: a JSON text {"ok": result} or {"error": value}. Callable once, from
// any thread; the shell carries the answer to the page on the main thread.
using PageReply = std::function<void(std::string reply_json)>;

// The desktop window shell on GTK 3 and WebKitGTK 4.1: one GtkApplication with the id
// "com.tavlen.desktop" (the single-instance guard on the session bus), the window "main" showing the
// embedded web interface from the "tavlen" scheme under the window's content security policy, the
// page's message bridge, native dialogs, the folder picker and the opener of URLs and folders.
class GtkShell final : public Shell {
public:
    struct Hooks {
        // Every command call of the page (plug-in calls never get here), on the main thread: the
        // command name and its arguments as the page's JSON text.
        std::function<void(std::string name, std::string args_json, PageReply reply)> on_call;
        // Runs once on the main thread after the window "main" exists and before the event loop.
        std::function<void()> on_setup;
        // Another launch handed over to this process; main thread.
        std::function<void()> on_second_launch;
    };

    explicit GtkShell(Hooks hooks);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Whether a display can be opened; run() needs one. Main thread, before run().
    static bool display_available();

    // Runs the application until it ends and gives the process's exit code (the one given to quit, else
    // 0), or the toolkit's complaint when the application itself failed. In a second launch the guard
    // hands over to the running copy and this gives 0 at once, before on_setup. Main thread, once.
    std::expected<int, std::string> run();

    bool post_to_main(std::function<void()> fn) override;
    void emit_to_page(std::string_view event, std::string payload) override;
    void show_message_dialog(std::string title, std::string text, DialogKind kind,
                             std::function<void()> on_closed) override;
    void hide_main_window() override;
    void load_blank_page() override;
    void quit(int exit_code) override;
    // The address the web view shows; its own page is one under tavlen://localhost/.
    std::optional<MainPage> main_page() const override;

    // Unminimizes, shows and focuses the window "main", each step on its own; nothing without a
    // window. Main thread.
    void present_main_window();

    // The opener: http, https and mailto URLs only, with the desktop's default handler; `done` gets
    // the refusal or the launcher's error text. Main thread; `done` runs on the main thread.
    void open_url(std::string url, std::function<void(std::expected<void, std::string>)> done);
    // Opens a folder with the desktop's default handler for folders, naming no program. Main thread.
    void open_folder(const std::filesystem::path& folder, OpenDone done) override;
    // Selects the item in its folder through the file manager's D-Bus interface
    // (org.freedesktop.FileManager1), or opens the folder that holds it where no file manager answers.
    // Main thread.
    void reveal_item(const std::filesystem::path& item, OpenDone done) override;
    // The native folder picker; `done` gets the chosen folder, or nothing when it was cancelled.
    // Main thread.
    void pick_folder(std::string title, std::function<void(std::optional<std::filesystem::path>)> done);

    // The window's web view while the window exists, else null; for diagnostics and GUI tests.
    WebKitWebView* web_view() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs fn once from an idle source of its own on the main loop. Unlike post_to_main, fn may itself run
// the loop (wait inside it) while posted closures, replies and events keep flowing. Main thread.
void run_when_idle(std::function<void()> fn);

// Whether the opener may open this URL: http, https and mailto only, whatever the letter case.
bool opener_allows(std::string_view url);

}  // namespace tavlen::app
