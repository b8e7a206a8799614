#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/shell.hpp"

namespace tavlen::app {

// A shell without a window: its event loop runs posted closures on the thread that calls run(), a
// message dialog is a line "{title}: {text}" on standard error that counts as closed at once, and the
// window requests do nothing. Payloads for the page go to `page` on the main thread, in order.
class ConsoleShell : public Shell {
  public:
    using PageSink = std::function<void(std::string_view event, const std::string& payload)>;
    explicit ConsoleShell(PageSink page = {});

    bool post_to_main(std::function<void()> fn) override;
    void emit_to_page(std::string_view event, std::string payload) override;
    void show_message_dialog(std::string title, std::string text, DialogKind kind,
                             std::function<void()> on_closed) override;
    void hide_main_window() override {}
    void load_blank_page() override {}
    void quit(int exit_code) override;
    // A page of its own that never leaves, so calls made for the window run headless.
    std::optional<MainPage> main_page() const override;

    // Runs the event loop on the calling thread, which becomes the main thread, until quit(); gives the
    // exit code. Closures still queued stay queued.
    int run();
    // Runs what is still queued (and what that posts), then refuses every later post.
    void drain_and_close();

  private:
    std::optional<std::function<void()>> next(bool wait);

    PageSink page_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::optional<int> exit_code_;
    bool closed_ = false;
};

}  // namespace tavlen::app
