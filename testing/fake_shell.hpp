#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/base/shell.hpp"

namespace tavlen::testing {

// A Shell for tests: posted closures wait in a queue until the test runs them on its own thread (the
// "main thread"); payloads sent to the page, dialogs and window requests are recorded in call order.
class FakeShell : public app::Shell {
  public:
    struct PageEvent {
        std::string name;
        std::string payload;
    };
    struct Dialog {
        std::string title;
        std::string text;
        DialogKind kind;
        std::function<void()> on_closed;
    };

    bool post_to_main(std::function<void()> fn) override;
    void emit_to_page(std::string_view event, std::string payload) override;
    void show_message_dialog(std::string title, std::string text, DialogKind kind,
                             std::function<void()> on_closed) override;
    void hide_main_window() override;
    void load_blank_page() override;
    void quit(int exit_code) override;
    // The opener records "open <folder>" or "reveal <item>" and answers with the refusal set by
    // refuse_opening, else success.
    void open_folder(const std::filesystem::path& folder, OpenDone done) override;
    void reveal_item(const std::filesystem::path& item, OpenDone done) override;
    void refuse_opening(std::optional<std::string> error);
    // No window until a test gives it one.
    std::optional<MainPage> main_page() const override;
    void set_main_page(std::optional<MainPage> page);

    // Runs the posted closures, including those they post, until the queue is empty; gives how many ran.
    int run_posted();
    // How many posted closures wait to run.
    std::size_t pending() const;
    // Ends the event loop: later posts are refused.
    void end_loop();

    std::vector<PageEvent> page_events() const;
    // The payloads emitted on "tavlen://event", in order.
    std::vector<std::string> events() const;
    void clear_events();
    std::vector<Dialog> dialogs() const;
    // Window requests in order: "hide", "blank", "quit <code>", "open <folder>", "reveal <item>".
    std::vector<std::string> requests() const;
    std::optional<int> exit_code() const;

  private:
    void answer_opener(std::string request, OpenDone done);

    mutable std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
    bool loop_ended_ = false;
    std::vector<PageEvent> page_events_;
    std::vector<Dialog> dialogs_;
    std::vector<std::string> requests_;
    std::optional<int> exit_code_;
    std::optional<std::string> opener_error_;
    std::optional<MainPage> main_page_;
};

}  // namespace tavlen::testing
