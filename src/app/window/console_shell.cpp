/*
 * Queues closures under one mutex and runs them in posting order on the thread inside run() or
 * drain_and_close(), with the lock released so that a closure may itself post or quit.
 */
#include "app/window/console_shell.hpp"

#include <cstdio>

namespace tavlen::app {

ConsoleShell::ConsoleShell(PageSink page) : page_(std::move(page)) {}

bool ConsoleShell::post_to_main(std::function<void()> fn) {
    {
        std::lock_guard g(mutex_);
        if (closed_) return false;
        queue_.push_back(std::move(fn));
    }
    wake_.notify_one();
    return true;
}

void ConsoleShell::emit_to_page(std::string_view event, std::string payload) {
    if (!page_) return;
    // The name is copied because the closure runs later, when the caller's view may be gone.
    post_to_main([this, event = std::string(event), payload = std::move(payload)] { page_(event, payload); });
}

void ConsoleShell::show_message_dialog(std::string title, std::string text, DialogKind,
                                       std::function<void()> on_closed) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    std::fflush(stderr);
    if (on_closed) post_to_main(std::move(on_closed));
}

std::optional<Shell::MainPage> ConsoleShell::main_page() const {
    return MainPage{"tavlen://localhost/index.html", true};
}

void ConsoleShell::quit(int exit_code) {
    {
        std::lock_guard g(mutex_);
        // The first code wins: quit(2) followed by quit(0) makes run() return 2.
        if (!exit_code_) exit_code_ = exit_code;
    }
    wake_.notify_one();
}

std::optional<std::function<void()>> ConsoleShell::next(bool wait) {
    std::unique_lock g(mutex_);
    if (wait) wake_.wait(g, [&] { return !queue_.empty() || exit_code_.has_value(); });
    // A waiting caller stops at the exit code even with closures queued; a non-waiting one ignores
    // the code and stops at an empty queue, so drain_and_close() can run the leftovers after
    // quit().
    if (queue_.empty() || (wait && exit_code_)) return std::nullopt;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    return fn;
}

int ConsoleShell::run() {
    while (auto fn = next(true)) (*fn)();
    std::lock_guard g(mutex_);
    return exit_code_.value_or(0);
}

void ConsoleShell::drain_and_close() {
    while (auto fn = next(false)) (*fn)();
    std::lock_guard g(mutex_);
    closed_ = true;
    queue_.clear();
}

}  // namespace tavlen::app
