#pragma once

// The hand-over of a command's file, git or disk work to the blocking pool, shared by the command
// families whose work returns its own error type.

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "app/base/app_state.hpp"
#include "app/base/command_error.hpp"
#include "core/runtime.hpp"

namespace tavlen::app {

// What a quit does with a command's blocking work.
enum class WorkKind {
    Store,  // reaches AppState (the database above all): ends within kDatabaseWorkBound, the quit waits
    Owned,  // files, git or the credential store, owning what it touches: the quit leaves it running
};

// Runs `work` (returning std::expected<T, E>) on the blocking pool and turns its error into a
// CommandError with `to_command_error`. Work that ends without a result (it threw) fails with code
// internal: "the {what} task ended without a result: {reason}"; work the quit left running fails with
// code cancelled. `what` must outlive the task.
template <typename Fn, typename Map, typename R = std::invoke_result_t<Fn&>>
core::Task<std::expected<typename R::value_type, CommandError>> run_command_work(WorkKind kind, std::string_view what,
                                                                                Fn work, Map to_command_error) {
    core::OnQuit how = kind == WorkKind::Store ? core::OnQuit::finishes_within(kDatabaseWorkBound, std::string(what))
                                               : core::OnQuit::abandoned(std::string(what));
    std::optional<R> result;
    std::string failure;
    try {
        auto handed = co_await core::run_blocking(std::move(how), std::move(work));
        if (!handed)
            co_return std::unexpected(
                command_error(ErrorCode::Cancelled, fmt::format("Tavlen quit before the {} task ended", what)));
        result = std::move(*handed);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    if (!result)
        co_return std::unexpected(
            command_error(ErrorCode::Internal, fmt::format("the {} task ended without a result: {}", what, failure)));
    if (!*result) co_return std::unexpected(to_command_error(std::move(result->error())));
    if constexpr (std::is_void_v<typename R::value_type>) {
        co_return std::expected<void, CommandError>{};
    } else {
        co_return std::move(**result);
    }
}

}  // namespace tavlen::app
