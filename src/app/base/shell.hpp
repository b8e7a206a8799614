#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavlen::app {

class App;
struct CommandCall;
struct CommandEntry;

// What the program needs of the window shell. The GTK/WebKit shell implements it for the desktop;
// tests use a fake and the headless driver a console shell. The main thread is the thread that runs the
// shell's event loop.
class Shell {
  public:
    virtual ~Shell() = default;

    // Queues fn to run on the main thread. Closures run one at a time in the order they were posted,
    // from whatever thread. Never blocks and never runs fn on the calling thread. Returns false, and
    // drops fn, once the event loop has ended.
    virtual bool post_to_main(std::function<void()> fn) = 0;

    // Delivers a payload (JSON text) on an event name to every page of the program that listens for
    // it. Any thread may call it; it never waits on the main thread, and payloads reach the page in the
    // order of the calls. A page that is gone or does not listen drops the payload silently.
    virtual void emit_to_page(std::string_view event, std::string payload) = 0;

    enum class DialogKind { Info, Error };

    // Shows a native message dialog with one OK button. Returns at once; on_closed runs on the main
    // thread when the user closes the dialog, whatever the answer. Main thread only.
    virtual void show_message_dialog(std::string title, std::string text, DialogKind kind,
                                     std::function<void()> on_closed) = 0;

    // Hides the window "main"; nothing when there is none. Failures are dropped. Main thread only.
    virtual void hide_main_window() = 0;

    // Points the window "main" at "about:blank", so that no page can call commands. Failures are
    // dropped. Main thread only.
    virtual void load_blank_page() = 0;

    // Ends the event loop; the process then exits with exit_code. Any thread.
    virtual void quit(int exit_code) = 0;

    // What an opener call reports: nothing, or the launcher's error text.
    using OpenDone = std::function<void(std::expected<void, std::string>)>;

    // The native folder picker titled `title`, with no start folder and no filters. Returns at once;
    // `done` runs on the main thread with the chosen folder, or none when the picker was dismissed.
    // A shell without a picker drops `done` unanswered, which its caller sees as a closed channel.
    // Main thread only.
    virtual void pick_folder(std::string title,
                             std::function<void(std::optional<std::filesystem::path>)> done);

    // The opener: opens a folder with the desktop's default handler. A shell without one answers with
    // a refusal. Main thread only; `done` runs on the main thread.
    virtual void open_folder(const std::filesystem::path& folder, OpenDone done);

    // The opener: shows an item selected in its folder in the file manager, its path resolved first.
    // By default it opens the folder that holds the item. Main thread only; `done` runs on the main thread.
    virtual void reveal_item(const std::filesystem::path& item, OpenDone done);

    // The page the window "main" shows in its own web view.
    struct MainPage {
        std::string address;
        bool own = false;  // Tavlen's own page: the only one whose calls may run
    };
    // None when there is no window "main" or it has no web view of its own. Main thread only.
    virtual std::optional<MainPage> main_page() const;

    // The window's command entry for calls made on its page's behalf (remote access): runs the call
    // through `commands` as the page's own calls run, under the same rule, so a page that is not Tavlen's
    // own refuses it, and without a window it answers "Tavlen's window is closed". Main thread only.
    void call_for_window(App& app, CommandCall call, const CommandEntry& commands);
};

// The event name on which the page listens for application events.
inline constexpr std::string_view kEventName = "tavlen://event";

// What a call from a page other than Tavlen's own gets, from the window's bridge and its command entry.
inline constexpr std::string_view kForeignPageRefusal = "calls are accepted only from Tavlen's own page";

}  // namespace tavlen::app
