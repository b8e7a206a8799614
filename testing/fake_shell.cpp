/*
 * Records what the code under test asks of its window and lets the test play the main thread.
 * Posted closures pass from post_to_main through a queue to run_posted, while page events, dialogs
 * and requests pile up for the test to read as copies. One mutex guards all state, so calls may
 * come from several threads. Posted closures and opener callbacks run with the mutex released,
 * because they may call back into the shell.
 */
#include "testing/fake_shell.hpp"

namespace tavlen::testing {

bool FakeShell::post_to_main(std::function<void()> fn) {
    std::lock_guard g(mutex_);
    // The closure is dropped unrun, and the caller learns of it from the result.
    if (loop_ended_) return false;
    posted_.push_back(std::move(fn));
    return true;
}

void FakeShell::emit_to_page(std::string_view event, std::string payload) {
    std::lock_guard g(mutex_);
    page_events_.push_back({std::string(event), std::move(payload)});
}

void FakeShell::show_message_dialog(std::string title, std::string text, DialogKind kind,
                                    std::function<void()> on_closed) {
    std::lock_guard g(mutex_);
    // on_closed is only stored; a test closes the dialog by calling it on a copy from dialogs().
    dialogs_.push_back({std::move(title), std::move(text), kind, std::move(on_closed)});
}

std::optional<app::Shell::MainPage> FakeShell::main_page() const {
    std::lock_guard g(mutex_);
    return main_page_;
}

void FakeShell::set_main_page(std::optional<MainPage> page) {
    std::lock_guard g(mutex_);
    main_page_ = std::move(page);
}

void FakeShell::hide_main_window() {
    std::lock_guard g(mutex_);
    requests_.emplace_back("hide");
}

void FakeShell::load_blank_page() {
    std::lock_guard g(mutex_);
    requests_.emplace_back("blank");
}

void FakeShell::quit(int exit_code) {
    std::lock_guard g(mutex_);
    requests_.push_back("quit " + std::to_string(exit_code));
    exit_code_ = exit_code;
}

void FakeShell::open_folder(const std::filesystem::path& folder, OpenDone done) {
    answer_opener("open " + folder.string(), std::move(done));
}

void FakeShell::reveal_item(const std::filesystem::path& item, OpenDone done) {
    answer_opener("reveal " + item.string(), std::move(done));
}

// Copies the refusal under the lock and calls done before returning, on the caller's thread.
// Calling it under the lock would deadlock if done used the shell, since std::mutex is not
// recursive.
void FakeShell::answer_opener(std::string request, OpenDone done) {
    std::optional<std::string> error;
    {
        std::lock_guard g(mutex_);
        requests_.push_back(std::move(request));
        error = opener_error_;
    }
    if (error)
        done(std::unexpected(std::move(*error)));
    else
        done({});
}

// Stays in force for later openings until it is replaced; nullopt brings back success.
void FakeShell::refuse_opening(std::optional<std::string> error) {
    std::lock_guard g(mutex_);
    opener_error_ = std::move(error);
}

int FakeShell::run_posted() {
    int ran = 0;
    for (;;) {
        // Takes one closure per round, so a closure may post more: one that posts another gives a
        // result of 2.
        std::function<void()> fn;
        {
            std::lock_guard g(mutex_);
            if (posted_.empty()) return ran;
            fn = std::move(posted_.front());
            posted_.pop_front();
        }
        fn();
        ++ran;
    }
}

std::size_t FakeShell::pending() const {
    std::lock_guard g(mutex_);
    return posted_.size();
}

// Closures still waiting are discarded, so a later run_posted gives 0.
void FakeShell::end_loop() {
    std::lock_guard g(mutex_);
    loop_ended_ = true;
    posted_.clear();
}

std::vector<FakeShell::PageEvent> FakeShell::page_events() const {
    std::lock_guard g(mutex_);
    return page_events_;
}

std::vector<std::string> FakeShell::events() const {
    std::lock_guard g(mutex_);
    std::vector<std::string> out;
    for (const auto& e : page_events_)
        if (e.name == app::kEventName) out.push_back(e.payload);
    return out;
}

void FakeShell::clear_events() {
    std::lock_guard g(mutex_);
    page_events_.clear();
}

std::vector<FakeShell::Dialog> FakeShell::dialogs() const {
    std::lock_guard g(mutex_);
    return dialogs_;
}

std::vector<std::string> FakeShell::requests() const {
    std::lock_guard g(mutex_);
    return requests_;
}

std::optional<int> FakeShell::exit_code() const {
    std::lock_guard g(mutex_);
    return exit_code_;
}

}  // namespace tavlen::testing
