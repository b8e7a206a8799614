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

#include "app/base/command_error.hpp"
#include "core/runtime.hpp"

namespace tavlen::app {

// Runs `work` (returning std::expected<T, E>) on the blocking pool and turns its error into a
// CommandError with `to_command_error`. Work that ends without a result (it threw) fails with code
// internal: "the {what} task ended without a result: {reason}". `what` must outlive the task.
template <typename Fn, typename Map, typename R = std::invoke_result_t<Fn&>>
core::Task<std::expected<typename R::value_type, CommandError>> run_command_work(std::string_view what, Fn work,
                                                                                Map to_command_error) {
    std::optional<R> result;
    std::string failure;
    try {
        result = co_await core::run_blocking(std::move(work));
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
