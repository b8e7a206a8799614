#include "app/window/gtk_shell.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <csignal>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "app/window/web_assets.hpp"
#include "core/json_reader.hpp"
#include "workspace/paths.hpp"
#include "workspace/workspace_error.hpp"

namespace tavlen::app {

namespace {

constexpr const char* kAppId = "com.tavlen.desktop";
constexpr const char* kScheme = "tavlen";
constexpr std::string_view kOrigin = "tavlen://localhost/";
constexpr const char* kStartPage = "tavlen://localhost/index.html";
constexpr const char* kHandlerName = "tavlen";

// Owns one reference of a GObject (or of anything with an unref function).
template <typename T, void (*Unref)(T*)>
struct Ref {
    T* p = nullptr;
    Ref() = default;
    explicit Ref(T* adopt) : p(adopt) {}
    Ref(Ref&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        std::swap(p, o.p);
        return *this;
    }
    ~Ref() {
        if (p) Unref(p);
    }
    T* get() const { return p; }
};

void unref_gobject(void* p) { g_object_unref(p); }
template <typename T>
void unref_object(T* p) {
    unref_gobject(p);
}
using GCharPtr = std::unique_ptr<char, decltype(&g_free)>;
GCharPtr take_string(char* s) { return GCharPtr(s, &g_free); }

using ReplyRef = Ref<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using ContextRef = Ref<JSCContext, unref_object<JSCContext>>;

// A call of the page waiting for its answer. JavaScriptCore is not thread-safe, so this lives in a
// table of the main thread and never inside a closure that another thread may drop: the reply and
// the context its answer is made in are taken, used and released on the main thread only.
struct PendingCall {
    ReplyRef reply;
    ContextRef context;
};

// Heap-held closure for GLib callbacks that take one user-data pointer.
template <typename F>
struct Callback {
    F fn;
    static void destroy(gpointer data) { delete static_cast<Callback*>(data); }
};

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string error_json(std::string_view text) {
    // A plain-string error value, as the bridge gives for calls that reach no command.
    std::string out = "{\"error\":\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"}";
}

}  // namespace

bool opener_allows(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    const auto scheme = lower(url.substr(0, colon));
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

struct GtkShell::Impl {
    GtkShell* self;
    Hooks hooks;
    GtkApplication* app = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool activated = false;
    bool hidden_by_request = false;

    // Lets any thread reach post_to_main for as long as the shell exists: answers of the page's calls
    // can come after it is gone (a task dropped when the runtime ends).
    struct Handle {
        std::mutex mutex;
        GtkShell* shell = nullptr;  // guarded by mutex; null once the shell is gone
    };
    std::shared_ptr<Handle> handle = std::make_shared<Handle>();

    // Calls of the page awaiting an answer, by number; main thread only. Emptied when the view goes.
    std::unordered_map<std::uint64_t, PendingCall> pending_calls;
    std::uint64_t last_call = 0;

    std::mutex queue_mutex;
    std::deque<std::function<void()>> queue;  // guarded by queue_mutex
    // Events reach the page in batches, one script call each: a reply streamed in tiny pieces would
    // otherwise cost one call into the web process per piece and hold the main loop for as long. The
    // next event joins the open batch only while nothing else was posted after it, so the page still
    // sees events and call answers in the order they were posted.
    struct EventBatch {
        std::vector<std::string> names, payloads;
        std::size_t bytes = 0;
    };
    std::shared_ptr<EventBatch> open_batch;  // guarded by queue_mutex
    // Queues a closure and makes sure a drain is coming; the caller holds queue_mutex.
    void push_locked(std::function<void()> fn);
    guint drain_source = 0;                   // guarded by queue_mutex
    bool loop_ended = false;                  // guarded by queue_mutex
    std::atomic<int> exit_code{0};

    // While the page works through one batch, the queue behind it waits (in order, answers included)
    // and the events meanwhile gather into the next batch. Handed batch after batch faster than it
    // gets through them, the page's own thread would do nothing else: it would neither draw nor run
    // its timers until the stream ended. A page that does not answer in time (a modal dialog) holds
    // the queue no longer than that.
    static constexpr guint kBatchPatienceMs = 500;
    std::uint64_t batch_in_flight = 0;  // guarded by queue_mutex; the number of the batch, 0 for none
    std::uint64_t last_batch = 0;       // main thread only
    guint batch_timer = 0;              // guarded by queue_mutex

    void batch_sent() {
        std::lock_guard lock(queue_mutex);
        batch_in_flight = ++last_batch;
        if (batch_timer != 0) g_source_remove(batch_timer);
        batch_timer = g_timeout_add(kBatchPatienceMs, &Impl::batch_overdue, this);
    }
    void batch_answered(std::uint64_t number) {
        std::lock_guard lock(queue_mutex);
        if (batch_in_flight != number) return;
        batch_in_flight = 0;
        if (batch_timer != 0) g_source_remove(batch_timer);
        batch_timer = 0;
        if (!queue.empty() && drain_source == 0 && !loop_ended)
            drain_source = g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
    }
    static gboolean batch_overdue(gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        std::uint64_t number;
        {
            std::lock_guard lock(impl->queue_mutex);
            impl->batch_timer = 0;
            number = impl->batch_in_flight;
        }
        impl->batch_answered(number);
        return G_SOURCE_REMOVE;
    }

    // Runs the posted closures in order, one at a time; closures posted meanwhile run in this pass too.
    static gboolean drain(gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(impl->queue_mutex);
                if (impl->queue.empty() || impl->batch_in_flight != 0) {
                    impl->drain_source = 0;
                    return G_SOURCE_REMOVE;
                }
                fn = std::move(impl->queue.front());
                impl->queue.pop_front();
            }
            fn();
        }
    }

    void build_window() {
        window = gtk_application_window_new(app);
        gtk_window_set_title(GTK_WINDOW(window), "Tavlen");
        gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
        GdkGeometry min{};
        min.min_width = 900;
        min.min_height = 600;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &min, GDK_HINT_MIN_SIZE);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        g_signal_connect(content, "script-message-with-reply-received::tavlen", G_CALLBACK(on_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);

        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
        g_object_unref(content);  // the view holds it

        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
        // Composited drawing keeps layer buffers in the web process (under Xvfb, software ones of about
        // a hundred megabytes) that one plain page does not need.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

        WebKitWebContext* context = webkit_web_view_get_context(view);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
        webkit_web_context_register_uri_scheme(context, kScheme, serve_file, nullptr, nullptr);

        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), this);

        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        webkit_web_view_load_uri(view, kStartPage);
    }

    // A quit signal (logout, a service manager, Ctrl-C) ends the loop as closing the window does; the
    // running work is then stopped the way Stop stops it.
    static gboolean on_quit_signal(gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (impl->app) g_application_quit(G_APPLICATION(impl->app));
        return G_SOURCE_CONTINUE;
    }

    static void on_window_destroyed(GtkWidget*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        impl->window = nullptr;
        impl->view = nullptr;
        impl->drop_pending_calls();
    }

    // The page that made these calls is gone: each is closed without making a JavaScript value.
    void drop_pending_calls() {
        auto calls = std::move(pending_calls);
        pending_calls.clear();
        for (auto& [id, call] : calls)
            webkit_script_message_reply_return_error_message(call.reply.get(), "the window was closed");
    }

    // Answers call `id` with a JSON text; main thread. A call that is no longer pending (its view is
    // gone) is left alone.
    void answer_call(std::uint64_t id, const std::string& text) {
        const auto it = pending_calls.find(id);
        if (it == pending_calls.end()) return;
        PendingCall call = std::move(it->second);
        pending_calls.erase(it);
        // The text goes back as a string value that the page parses: never as script source.
        JSCValue* result = jsc_value_new_string(call.context.get(), text.c_str());
        webkit_script_message_reply_return_value(call.reply.get(), result);
        g_object_unref(result);
    }

    static void on_startup(GApplication*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        impl->build_window();
        gtk_widget_show_all(impl->window);
        if (impl->hooks.on_setup) impl->hooks.on_setup();
    }

    static void on_activate(GApplication*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // The first activation is this launch's own; every later one is a launch handing over.
        if (!impl->activated) {
            impl->activated = true;
            return;
        }
        if (impl->hooks.on_second_launch) impl->hooks.on_second_launch();
    }

    // Serves the embedded interface files on tavlen://localhost/<path>, each under the window's policy.
    static void serve_file(WebKitURISchemeRequest* request, gpointer) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        const WebAsset* asset = path ? find_web_asset(path) : nullptr;
        std::expected<std::string, std::string> bytes =
            asset ? decompress_web_asset(*asset) : std::unexpected(std::string("not found"));
        if (!bytes) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: %s", path ? path : "", bytes.error().c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        auto* owned = new std::string(std::move(*bytes));
        GBytes* body = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                  [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
        const std::string mime(asset->mime);
        webkit_uri_scheme_response_set_content_type(response, mime.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        const auto policy = window_content_security_policy(new_csp_nonce());
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
        soup_message_headers_append(headers, "Content-Type", mime.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(body);
    }

    // Keeps the view on our own pages. A link elsewhere goes to the opener instead.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string_view target = uri ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            (target.starts_with(kOrigin) || target == "about:blank")) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        const bool by_user = webkit_navigation_action_is_user_gesture(action) ||
                             webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        if (by_user && opener_allows(target)) impl->self->open_url(std::string(target), [](auto) {});
        return TRUE;
    }

    // One call of the page: {cmd: name, args: JSON text}, answered through `reply` with a JSON text.
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        ReplyRef held(webkit_script_message_reply_ref(reply));
        // Only our own page may call the core: a document from anywhere else is refused.
        const auto page = impl->self->main_page();
        if (!page || !page->own) {
            webkit_script_message_reply_return_error_message(reply, std::string(kForeignPageRefusal).c_str());
            return TRUE;
        }
        std::string name;
        std::string args = "{}";
        if (jsc_value_is_object(value)) {
            Ref<JSCValue, unref_object<JSCValue>> cmd(jsc_value_object_get_property(value, "cmd"));
            Ref<JSCValue, unref_object<JSCValue>> arg(jsc_value_object_get_property(value, "args"));
            if (jsc_value_is_string(cmd.get())) name = take_string(jsc_value_to_string(cmd.get())).get();
            if (jsc_value_is_string(arg.get())) args = take_string(jsc_value_to_string(arg.get())).get();
        }
        if (name.empty()) {
            webkit_script_message_reply_return_error_message(reply, "a call needs a command name");
            return TRUE;
        }
        const std::uint64_t id = ++impl->last_call;
        impl->pending_calls.emplace(
            id, PendingCall{std::move(held), ContextRef(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))))});
        // The answer may come from any thread and may outlive the shell, so it carries nothing of
        // JavaScriptCore: only the call's number.
        auto answer = [handle = impl->handle, impl, id](std::string reply_json) {
            std::lock_guard lock(handle->mutex);
            if (handle->shell == nullptr) return;
            // Posted closures run only while the loop runs, and the shell (with impl) outlives it.
            handle->shell->post_to_main([impl, id, text = std::move(reply_json)] { impl->answer_call(id, text); });
        };
        if (name.starts_with("plugin:")) {
            impl->plugin_call(name, args, std::move(answer));
            return TRUE;
        }
        if (impl->hooks.on_call) {
            impl->hooks.on_call(std::move(name), std::move(args), std::move(answer));
        } else {
            answer(error_json("Command " + name + " not found"));
        }
        return TRUE;
    }

    // Calls of the shell's own plug-ins, "plugin:<plug-in>|<command>": the opener's open_url, and the
    // view's set_zoom (the page keeps the chosen level and hands it over at every start).
    void plugin_call(const std::string& name, const std::string& args, PageReply answer) {
        const auto rest = std::string_view(name).substr(std::string_view("plugin:").size());
        const auto bar = rest.find('|');
        const auto plugin = rest.substr(0, bar);
        const auto command = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
        if (plugin != "opener" && plugin != "view") {
            answer(error_json("plugin " + std::string(plugin) + " not found"));
            return;
        }
        if (plugin == "view" && command == "set_zoom") {
            const auto level = number_member(args, "level");
            if (!level || !(*level >= kMinZoom && *level <= kMaxZoom)) {
                answer(error_json("invalid args `level` for command `set_zoom`: expected a number from 0.5 to 3"));
                return;
            }
            if (view) webkit_web_view_set_zoom_level(view, *level);
            answer("{\"ok\":null}");
            return;
        }
        if (plugin != "opener" || command != "open_url") {
            answer(error_json("Command " + name + " not found"));
            return;
        }
        auto url = string_member(args, "url");
        if (!url) {
            answer(error_json("invalid args `url` for command `open_url`: expected a string"));
            return;
        }
        self->open_url(std::move(*url), [answer](std::expected<void, std::string> done) {
            answer(done ? std::string("{\"ok\":null}") : error_json(done.error()));
        });
    }

    static constexpr double kMinZoom = 0.5;
    static constexpr double kMaxZoom = 3.0;

    // The number under key in a JSON object text, read by the strict reader: a key given twice gives none.
    static std::optional<double> number_member(const std::string& json, const char* key) {
        const auto object = core::json::parse(json);
        if (!object || object->kind != core::json::Kind::Object || !core::json::refuse_duplicates(*object))
            return std::nullopt;
        const core::json::Value* value = object->find(key);
        if (!value) return std::nullopt;
        auto number = core::json::read_f64(*value);
        if (!number) return std::nullopt;
        return *number;
    }

    // The string under key in a JSON object text, read by the strict reader: a key given twice gives none.
    static std::optional<std::string> string_member(const std::string& json, const char* key) {
        const auto object = core::json::parse(json);
        if (!object || object->kind != core::json::Kind::Object || !core::json::refuse_duplicates(*object))
            return std::nullopt;
        const core::json::Value* value = object->find(key);
        if (!value || value->kind != core::json::Kind::String) return std::nullopt;
        return value->string;
    }
};

GtkShell::GtkShell(Hooks hooks) : impl_(std::make_unique<Impl>()) {
    impl_->self = this;
    impl_->handle->shell = this;
    impl_->hooks = std::move(hooks);
}

GtkShell::~GtkShell() {
    {
        std::lock_guard lock(impl_->handle->mutex);
        impl_->handle->shell = nullptr;
    }
    impl_->drop_pending_calls();
    std::lock_guard lock(impl_->queue_mutex);
    impl_->loop_ended = true;
    if (impl_->drain_source != 0) g_source_remove(impl_->drain_source);
    impl_->drain_source = 0;
    if (impl_->batch_timer != 0) g_source_remove(impl_->batch_timer);
    impl_->batch_timer = 0;
    impl_->queue.clear();
}

bool GtkShell::display_available() { return gtk_init_check(nullptr, nullptr); }

std::expected<int, std::string> GtkShell::run() {
#if GLIB_CHECK_VERSION(2, 74, 0)
    constexpr auto flags = G_APPLICATION_DEFAULT_FLAGS;
#else
    constexpr auto flags = G_APPLICATION_FLAGS_NONE;
#endif
    impl_->app = gtk_application_new(kAppId, flags);
    g_signal_connect(impl_->app, "startup", G_CALLBACK(Impl::on_startup), impl_.get());
    g_signal_connect(impl_->app, "activate", G_CALLBACK(Impl::on_activate), impl_.get());

    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(impl_->app), nullptr, &error)) {
        // Without a session bus there is no guard; the lock on the data folder still keeps a second
        // copy away from it.
        std::fprintf(stderr, "Tavlen could not reach the session bus (%s); running without the single-instance guard\n",
                     error ? error->message : "unknown error");
        g_clear_error(&error);
        g_object_unref(impl_->app);
        impl_->app = gtk_application_new(kAppId, G_APPLICATION_NON_UNIQUE);
        g_signal_connect(impl_->app, "startup", G_CALLBACK(Impl::on_startup), impl_.get());
        g_signal_connect(impl_->app, "activate", G_CALLBACK(Impl::on_activate), impl_.get());
    }
    std::vector<guint> quit_signals;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP})
        quit_signals.push_back(g_unix_signal_add(sig, &Impl::on_quit_signal, impl_.get()));
    const int status = g_application_run(G_APPLICATION(impl_->app), 0, nullptr);
    for (const guint source : quit_signals) g_source_remove(source);
    {
        std::lock_guard lock(impl_->queue_mutex);
        impl_->loop_ended = true;
        impl_->queue.clear();
    }
    if (impl_->window) gtk_widget_destroy(impl_->window);
    g_object_unref(impl_->app);
    impl_->app = nullptr;
    if (status != 0) return std::unexpected("the application ended with status " + std::to_string(status));
    return impl_->exit_code.load();
}

void GtkShell::Impl::push_locked(std::function<void()> fn) {
    queue.push_back(std::move(fn));
    if (drain_source == 0 && batch_in_flight == 0)
        drain_source = g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
}

bool GtkShell::post_to_main(std::function<void()> fn) {
    std::lock_guard lock(impl_->queue_mutex);
    if (impl_->loop_ended) return false;
    impl_->push_locked(std::move(fn));
    impl_->open_batch.reset();
    return true;
}

void GtkShell::emit_to_page(std::string_view event, std::string payload) {
    // A batch is one task of the page's thread: a quarter of a thousand events of a fast reply take it a few
    // milliseconds, where a thousand could hold it past a frame.
    constexpr std::size_t kBatchEvents = 256, kBatchBytes = 256 << 10;
    constexpr char kRecordSeparator = '\x1e';
    using Batch = Impl::EventBatch;
    std::lock_guard lock(impl_->queue_mutex);
    if (impl_->loop_ended) return;
    auto& open = impl_->open_batch;
    // What is not JSON text (no event is) goes alone, so the separator can never split it.
    const bool joinable = payload.find(kRecordSeparator) == std::string::npos;
    if (open && joinable && open->names.size() < kBatchEvents && open->bytes < kBatchBytes) {
        open->bytes += payload.size();
        open->names.emplace_back(event);
        open->payloads.push_back(std::move(payload));
        return;
    }
    auto batch = std::make_shared<Batch>();
    batch->bytes = payload.size();
    batch->names.emplace_back(event);
    batch->payloads.push_back(std::move(payload));
    if (joinable) open = batch;
    else open.reset();
    impl_->push_locked([impl = impl_.get(), batch] {
        {
            std::lock_guard lock(impl->queue_mutex);
            if (impl->open_batch == batch) impl->open_batch.reset();
        }
        if (!impl->view) return;
        // The payloads are arguments of a fixed function body: data, never spliced into source. They go
        // as one text each for names and payloads, split at a record separator, which JSON text (every
        // event's payload) never holds raw; a batch of one is never split.
        std::string names, payloads;
        names.reserve(batch->names.size() * 16);
        payloads.reserve(batch->bytes + batch->payloads.size());
        for (std::size_t i = 0; i < batch->names.size(); ++i) {
            if (i) {
                names += kRecordSeparator;
                payloads += kRecordSeparator;
            }
            names += batch->names[i];
            payloads += batch->payloads[i];
        }
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&args, "{sv}", "names", g_variant_new_string(names.c_str()));
        g_variant_builder_add(&args, "{sv}", "payloads", g_variant_new_string(payloads.c_str()));
        // One event's failing listener must not cost the others; its error still reaches the page.
        static constexpr const char* kBody =
            "const f = window.__tavlenDispatch; if (typeof f !== 'function') return;"
            "const n = names.split('\\x1e'), p = n.length === 1 ? [payloads] : payloads.split('\\x1e');"
            "for (let i = 0; i < n.length; i++) {"
            "  try { f(n[i], p[i]); } catch (e) { setTimeout(() => { throw e; }); }"
            "}";
        impl->batch_sent();
        // The answer may come after the shell is gone (the view going away cancels the call).
        struct Sent {
            std::shared_ptr<Impl::Handle> handle;
            std::uint64_t number;
        };
        webkit_web_view_call_async_javascript_function(
            impl->view, kBody, -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                const std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
                // A page that is gone or not listening drops the event.
                if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
                    g_object_unref(v);
                std::lock_guard lock(sent->handle->mutex);
                if (sent->handle->shell != nullptr) sent->handle->shell->impl_->batch_answered(sent->number);
            },
            new Sent{impl->handle, impl->last_batch});
    });
}

void GtkShell::show_message_dialog(std::string title, std::string text, DialogKind kind,
                                   std::function<void()> on_closed) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                               kind == DialogKind::Error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    if (impl_->app) gtk_application_add_window(impl_->app, GTK_WINDOW(dialog));
    using Closed = Callback<std::function<void()>>;
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
            auto fn = std::move(static_cast<Closed*>(data)->fn);
            gtk_widget_destroy(GTK_WIDGET(d));
            if (fn) fn();
        }),
        new Closed{std::move(on_closed)}, [](gpointer data, GClosure*) { Closed::destroy(data); }, GConnectFlags{});
    gtk_widget_show_all(dialog);
}

void GtkShell::hide_main_window() {
    if (impl_->window) gtk_widget_hide(impl_->window);
}

std::optional<Shell::MainPage> GtkShell::main_page() const {
    if (!impl_->window || !impl_->view) return std::nullopt;
    const char* current = webkit_web_view_get_uri(impl_->view);
    const std::string address = current ? current : "";
    return MainPage{address, address.starts_with(kOrigin)};
}

void GtkShell::load_blank_page() {
    if (impl_->view) webkit_web_view_load_uri(impl_->view, "about:blank");
}

void GtkShell::quit(int exit_code) {
    impl_->exit_code = exit_code;
    post_to_main([impl = impl_.get()] {
        if (impl->app) g_application_quit(G_APPLICATION(impl->app));
    });
}

void GtkShell::present_main_window() {
    if (!impl_->window) return;
    gtk_window_deiconify(GTK_WINDOW(impl_->window));
    gtk_widget_show(impl_->window);
    gtk_window_present(GTK_WINDOW(impl_->window));
}

namespace {

using Done = std::function<void(std::expected<void, std::string>)>;

// `no_handler` replaces GLib's own text when the desktop has no program for the URI at all.
void launch_default(const std::string& uri, Done done, std::string no_handler = {}) {
    struct Launched {
        Done fn;
        std::string no_handler;
    };
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Launched> cb(static_cast<Launched*>(data));
            GError* error = nullptr;
            if (g_app_info_launch_default_for_uri_finish(result, &error)) {
                cb->fn({});
            } else {
                const bool none = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED);
                std::string text = none && !cb->no_handler.empty() ? cb->no_handler
                                   : error                         ? error->message
                                                                   : "the link could not be opened";
                g_clear_error(&error);
                cb->fn(std::unexpected(std::move(text)));
            }
        },
        new Launched{std::move(done), std::move(no_handler)});
}

}  // namespace

void GtkShell::open_url(std::string url, Done done) {
    if (!opener_allows(url)) {
        done(std::unexpected("Tavlen opens only http, https and mailto links"));
        return;
    }
    launch_default(url, std::move(done));
}

namespace {

std::expected<GCharPtr, std::string> file_uri(const std::filesystem::path& path) {
    GError* error = nullptr;
    GCharPtr uri = take_string(g_filename_to_uri(path.c_str(), nullptr, &error));
    if (uri) return uri;
    std::string text = error ? error->message : "not a file path";
    g_clear_error(&error);
    return std::unexpected(std::move(text));
}

void open_folder_uri(const std::filesystem::path& folder, Done done) {
    auto uri = file_uri(folder);
    if (!uri) {
        done(std::unexpected(std::move(uri.error())));
        return;
    }
    launch_default(uri->get(), std::move(done), "No file manager is installed to show this folder.");
}

}  // namespace

void GtkShell::open_folder(const std::filesystem::path& folder, Done done) { open_folder_uri(folder, std::move(done)); }

void GtkShell::reveal_item(const std::filesystem::path& item, Done done) {
    auto resolved = workspace::canonical_path(item);
    if (!resolved) {
        done(std::unexpected(workspace::os_error_text(resolved.error())));
        return;
    }
    auto uri = file_uri(*resolved);
    GDBusConnection* bus = impl_->app ? g_application_get_dbus_connection(G_APPLICATION(impl_->app)) : nullptr;
    if (!uri || !bus) {
        open_folder_uri(resolved->parent_path(), std::move(done));
        return;
    }
    // The file manager's common interface selects the item in its folder; a desktop without one gets
    // the folder opened instead, which still leads the user to the item.
    struct Pending {
        std::filesystem::path item;
        Done done;
    };
    const gchar* uris[] = {uri->get(), nullptr};
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply) {
                g_variant_unref(reply);
                pending->done({});
                return;
            }
            g_clear_error(&error);
            open_folder_uri(pending->item.parent_path(), std::move(pending->done));
        },
        new Pending{std::move(*resolved), std::move(done)});
}

void GtkShell::pick_folder(std::string title, std::function<void(std::optional<std::filesystem::path>)> done) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), impl_->window ? GTK_WINDOW(impl_->window) : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        "_Open", "_Cancel");
    using Picked = Callback<std::function<void(std::optional<std::filesystem::path>)>>;
    g_signal_connect_data(
        chooser, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
            auto fn = std::move(static_cast<Picked*>(data)->fn);
            std::optional<std::filesystem::path> chosen;
            if (response == GTK_RESPONSE_ACCEPT) {
                GCharPtr path = take_string(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
                if (path) chosen = path.get();
            }
            g_object_unref(d);
            if (fn) fn(std::move(chosen));
        }),
        new Picked{std::move(done)}, [](gpointer data, GClosure*) { Picked::destroy(data); }, GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

WebKitWebView* GtkShell::web_view() const { return impl_->view; }

void run_when_idle(std::function<void()> fn) {
    using Idle = Callback<std::function<void()>>;
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            static_cast<Idle*>(data)->fn();
            return G_SOURCE_REMOVE;
        },
        new Idle{std::move(fn)}, &Idle::destroy);
}

}  // namespace tavlen::app
