/*
 * Drives a GTK window and its web view from a test on the main thread, and watches the X display
 * and child processes around it. The asynchronous work, meaning page scripts, snapshots and child
 * exits, ends in a callback that sets a flag, and wait_until runs the main context until that flag
 * shows. Those callbacks come only while the main context runs, so a test must wait through it and
 * not by sleeping. Key and scroll events are built by hand and given straight to GTK, while window
 * listing and closing use Xlib on GDK's own connection.
 */
#include "testing/gui.hpp"

#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>

#include <cairo.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tavlen::testing::gui {

// The check comes before the clock, so even a limit of 0 tests the condition once, and a condition
// that already holds returns without running the loop.
bool wait_until(const std::function<bool()>& check, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        // Wake at least every 20 ms so the clock is looked at even when nothing happens.
        bool fired = false;
        const guint tick = g_timeout_add(
            20, [](gpointer f) -> gboolean { *static_cast<bool*>(f) = true; return G_SOURCE_REMOVE; }, &fired);
        g_main_context_iteration(nullptr, TRUE);
        // The timer points at the local `fired`, so it must be gone before this turn ends. One
        // that fired has removed itself, and removing it again would make GLib complain.
        if (!fired) g_source_remove(tick);
    }
    return true;
}

namespace {

// An input event for the view as the toolkit would deliver it from `device`; the caller fills in the
// rest and frees it.
GdkEvent* view_event(GtkWidget* widget, GdkEventType type, GdkDevice* device) {
    // gdk_event_new gives a zeroed event, so fields left unset, such as delta_x of a scroll, stay
    // 0. gdk_event_free drops a reference on the window, hence the extra one taken here.
    GdkEvent* event = gdk_event_new(type);
    // Key and scroll events begin alike: the window, whether it was sent, the time.
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->any.send_event = TRUE;
    if (type == GDK_SCROLL) event->scroll.time = GDK_CURRENT_TIME;
    else event->key.time = GDK_CURRENT_TIME;
    gdk_event_set_device(event, device);
    return event;
}

}  // namespace

void press_key(WebKitWebView* view, unsigned keyval, unsigned modifiers) {
    GtkWidget* widget = GTK_WIDGET(view);
    // GTK hands key events to the focused widget of the window, so without the focus another
    // widget would get the key.
    gtk_widget_grab_focus(widget);
    GdkDisplay* display = gtk_widget_get_display(widget);
    for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = view_event(widget, type, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        event->key.state = modifiers;
        event->key.keyval = keyval;
        GdkKeymapKey* keys = nullptr;
        gint count = 0;
        // A key symbol alone does not say which physical key makes it; the first match in the
        // keymap supplies the code and group, and without a match both stay 0. The shift level is
        // not turned into a modifier: for 'A' typed with Shift the caller passes GDK_SHIFT_MASK
        // itself.
        if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) && count > 0) {
            event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
            event->key.group = static_cast<guint8>(keys[0].group);
        }
        g_free(keys);
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
}

void scroll_wheel(WebKitWebView* view, double x, double y, double dy) {
    GtkWidget* widget = GTK_WIDGET(view);
    GdkEvent* event = view_event(widget, GDK_SCROLL,
                                 gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget))));
    event->scroll.x = x;
    event->scroll.y = y;
    // Smooth is the direction for which delta_y is read; a `dy` of 3 comes to 120 pixels down.
    event->scroll.direction = GDK_SCROLL_SMOOTH;
    event->scroll.delta_y = dy;
    gtk_main_do_event(event);
    gdk_event_free(event);
}

// The body is wrapped in an async function whose result is turned to text in the page and parsed
// here: "return 1 + 1" crosses as "2" and gives the number 2. A body that returns nothing gives
// null, since JSON.stringify(undefined) would yield no string.
nlohmann::json page_call(WebKitWebView* view, const std::string& body) {
    struct Outcome {
        bool done = false;
        nlohmann::json value;
    };
    // Shared with the callback, which may come after a time-out (or never, when the page goes away).
    auto outcome = std::make_shared<Outcome>();
    // The script's value crosses as JSON text, so the test compares plain JSON.
    const std::string wrapped = "try { const v = await (async () => { " + body +
                                " })(); return JSON.stringify(v === undefined ? null : v); }"
                                " catch (e) { return JSON.stringify({error: String(e && e.message || e)}); }";
    webkit_web_view_call_async_javascript_function(
        view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // The C callback carries a heap-allocated shared_ptr; taking it over here frees it on
            // every path, and the Outcome lives until the later of the two sides lets go.
            std::unique_ptr<std::shared_ptr<Outcome>> out(static_cast<std::shared_ptr<Outcome>*>(data));
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            // The wrapper answers with a string even when the body throws, so anything else means
            // that the call itself failed. Parsing has exceptions turned off, as none may pass
            // through the C code that calls this.
            if (v && jsc_value_is_string(v)) {
                char* text = jsc_value_to_string(v);
                (*out)->value = nlohmann::json::parse(text, nullptr, false);
                g_free(text);
            } else {
                (*out)->value = {{"error", error ? error->message : "no value"}};
            }
            if (v) g_object_unref(v);
            g_clear_error(&error);
            (*out)->done = true;
        },
        new std::shared_ptr<Outcome>(outcome));
    if (!wait_until([&] { return outcome->done; }, std::chrono::seconds(30)))
        return {{"error", "the page did not answer"}};
    return outcome->value;
}

void save_snapshot(WebKitWebView* view, const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    struct Job {
        std::string path;
        bool done = false;
    };
    // The path is copied into the job because the callback may run after this function has
    // returned, when `file` may be gone.
    auto job = std::make_shared<Job>(Job{file.string()});
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Job>> j(static_cast<std::shared_ptr<Job>*>(data));
            // A failed snapshot gives no surface: no picture is written, but the job still counts
            // as done, so the wait ends at once.
            if (cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
                cairo_surface_write_to_png(surface, (*j)->path.c_str());
                cairo_surface_destroy(surface);
            }
            (*j)->done = true;
        },
        new std::shared_ptr<Job>(job));
    wait_until([&] { return job->done; }, std::chrono::seconds(30));
}

namespace {

// Borrows the connection GDK holds, so the default display must be an X11 one and must not be
// closed here.
Display* x_display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// One property of a window as bytes, or empty.
std::string property(Display* d, Window w, const char* name, Atom type, int* format = nullptr) {
    Atom actual = None;
    int fmt = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, type, &actual, &fmt, &count, &after,
                           &data) == Success &&
        data) {
        // Xlib hands out 32-bit items as C longs, so two atoms take 16 bytes on a 64-bit system,
        // not 8. The request is limited to 1024 units of 4 bytes, so a value is cut after 4096
        // bytes.
        out.assign(reinterpret_cast<char*>(data), count * (fmt == 32 ? sizeof(long) : fmt / 8));
        XFree(data);
    }
    if (format) *format = fmt;
    return out;
}

}  // namespace

std::vector<XWindow> mapped_windows() {
    Display* d = x_display();
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    std::vector<XWindow> out;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return out;
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes attrs;
        // Only direct children of the root window are looked at, and those not viewable now are
        // left out.
        if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
        XWindow w;
        w.id = children[i];
        w.title = property(d, children[i], "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False));
        const auto pid = property(d, children[i], "_NET_WM_PID", XA_CARDINAL);
        // A missing property comes back empty; the size check then leaves pid at 0 instead of
        // reading past the end.
        if (pid.size() >= sizeof(long)) w.pid = *reinterpret_cast<const long*>(pid.data());
        const auto type = property(d, children[i], "_NET_WM_WINDOW_TYPE", XA_ATOM);
        // The property may list several types, so one DIALOG among them is enough.
        for (std::size_t k = 0; k + sizeof(long) <= type.size(); k += sizeof(long))
            if (static_cast<Atom>(*reinterpret_cast<const long*>(type.data() + k)) ==
                XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False))
                w.dialog = true;
        out.push_back(std::move(w));
    }
    if (children) XFree(children);
    return out;
}

void close_window(unsigned long id) {
    Display* d = x_display();
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = id;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the X server sends the message to the client that created the
    // window. That client decides what to do, so the window may still be there afterwards.
    XSendEvent(d, id, False, NoEventMask, &ev);
    // Without the flush the request could sit in Xlib's buffer while the test waits.
    XFlush(d);
}

// argv and envp point into `args` and `env_copy`, which therefore must stay unchanged until the
// spawn call returns.
Child::Child(std::vector<std::string> args, const std::vector<std::string>* env) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env ? *env : std::vector<std::string>();
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    GError* error = nullptr;
    GPid child = 0;
    // A null environment lets the child inherit this process's. The child must be left unreaped,
    // or the watch below could not collect its status.
    if (!g_spawn_async(nullptr, argv.data(), env ? envp.data() : nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH), nullptr, nullptr,
                       &child, &error)) {
        start_error = "cannot start " + args[0] + ": " + (error ? error->message : "?");
        g_clear_error(&error);
        // Counting as ended keeps the destructor from calling kill with pid 0, which would signal
        // this process's whole group.
        ended = true;
        return;
    }
    pid = child;
    // The watch keeps `this`, so the object must stay in place until the callback has run; copying
    // is deleted for the same reason.
    g_child_watch_add(child, [](GPid p, gint st, gpointer data) {
        auto* self = static_cast<Child*>(data);
        self->status = st;
        self->ended = true;
        g_spawn_close_pid(p);
    }, this);
}

Child::~Child() {
    if (!ended) {
        ::kill(pid, SIGKILL);
        // Running the loop lets the watch reap the child and make its last write while the object
        // still exists.
        wait_until([this] { return ended; }, std::chrono::seconds(10));
    }
}

// A wait status of 256 decodes to exit code 1, and 9 (SIGKILL) gives -1. Check `ended` and
// `start_error` first, since the initial status 0 decodes to 0.
int Child::exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::filesystem::path artifacts_dir() {
    const char* dir = std::getenv("TAVLEN_ARTIFACTS");
    // A variable that is set but empty counts as unset.
    return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path("test-artifacts");
}

}  // namespace tavlen::testing::gui
