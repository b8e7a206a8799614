#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

typedef struct _WebKitWebView WebKitWebView;

namespace tavlen::testing::gui {

using namespace std::chrono_literals;

// Runs the default main context until check() holds or the time is up; gives check()'s last answer.
// Main thread. Other GLib sources (replies, events, D-Bus) keep running meanwhile.
bool wait_until(const std::function<bool()>& check, std::chrono::milliseconds limit);

// Runs body as an async function in the page (it may await) and gives its result as JSON; a thrown
// error or a failed call gives {"error": text}. Main thread.
nlohmann::json page_call(WebKitWebView* view, const std::string& body);

// Presses and releases one key on the view as the keyboard does (a GDK key event through the toolkit,
// so the page gets it like a typed key); `modifiers` is a GdkModifierType mask. Main thread.
void press_key(WebKitWebView* view, unsigned keyval, unsigned modifiers = 0);

// Turns the mouse wheel over the point (x, y) of the view, in the view's pixels, as the toolkit delivers
// a smooth scroll: WebKit scrolls 40 pixels for each unit of `dy` (positive is down). Main thread.
void scroll_wheel(WebKitWebView* view, double x, double y, double dy);

// Writes what the view shows now as a PNG. Main thread.
void save_snapshot(WebKitWebView* view, const std::filesystem::path& file);

// Where GUI tests keep pictures: $TAVLEN_ARTIFACTS, else "test-artifacts" in the working folder.
std::filesystem::path artifacts_dir();

// Top-level windows of the X display that are mapped, with their titles and the process id the
// toolkit recorded (_NET_WM_PID, 0 when absent).
struct XWindow {
    unsigned long id = 0;
    std::string title;
    long pid = 0;
    bool dialog = false;  // _NET_WM_WINDOW_TYPE is DIALOG
};
std::vector<XWindow> mapped_windows();
// Asks the window to close, as a window manager's close button does (WM_DELETE_WINDOW).
void close_window(unsigned long id);

// A child process watched by the main loop (main thread); killed when dropped still running.
struct Child {
    int pid = 0;
    bool ended = false;
    int status = 0;
    std::string start_error;  // why it could not be started; it then counts as ended

    // args[0] is looked up on PATH; env, when given, is the child's whole environment.
    explicit Child(std::vector<std::string> args, const std::vector<std::string>* env = nullptr);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // The exit code, or -1 when it ended by a signal.
    int exit_code() const;
};

// Runs fn when the scope ends, however it ends (a failed ASSERT returns early).
class AtExit {
public:
    explicit AtExit(std::function<void()> fn) : fn_(std::move(fn)) {}
    ~AtExit() { fn_(); }
    AtExit(const AtExit&) = delete;
    AtExit& operator=(const AtExit&) = delete;

private:
    std::function<void()> fn_;
};

}  // namespace tavlen::testing::gui
