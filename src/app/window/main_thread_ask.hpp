#pragma once

// Asking the window shell a question from a command: the shell's services (picker, opener) live on the
// main thread and answer through callbacks, while commands run on the runtime's threads.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/base/app.hpp"
#include "app/base/command_call.hpp"
#include "app/base/shell.hpp"
#include "core/oneshot.hpp"
#include "core/runtime.hpp"

namespace tavlen::app {

// Runs ask(shell, answer) on the main thread, where answer(value) replies, and waits for the reply without
// blocking that thread. None when the shell dropped the question (or its loop had ended).
template <typename T, typename Ask>
core::Task<std::optional<T>> ask_main_thread(App& app, Ask ask) {
    // The callback owns the last reference to the sender, so a callback the shell drops unanswered closes
    // the slot: the answer is then none.
    auto slot = core::make_oneshot<T>();
    auto receiver = std::move(slot.second);
    auto sender = std::make_shared<core::OneshotSender<T>>(std::move(slot.first));
    Shell& shell = app.shell();
    shell.post_to_main([&shell, sender = std::move(sender), ask = std::move(ask)]() mutable {
        ask(shell, [sender = std::move(sender)](T value) { sender->send(std::move(value)); });
    });
    core::CancelToken never;
    auto answer = co_await receiver.receive(std::move(never));
    co_return answer;
}

// What the shell's opener reports: nothing, or the launcher's error text.
using OpenResult = std::expected<void, std::string>;

// The reply of a command that asked the opener: null, or the opener's error text (internal).
inline CommandResult opener_reply(const std::optional<OpenResult>& opened) {
    if (!opened) return std::unexpected(command_error(ErrorCode::Internal, "channel closed"));
    if (!*opened) return std::unexpected(command_error(ErrorCode::Internal, opened->error()));
    return Json(nullptr);
}

}  // namespace tavlen::app
