#pragma once

// Writes of the program's own bookkeeping that nobody waits on (a chat's token rate, a job's notes): a
// failure has nobody to answer, but it is never dropped either.

#include <cstdio>
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "storage/store_error.hpp"

namespace tavlen::app {

// One line on standard error, "could not {what}: {error}", where `what` names the object. Any thread.
inline void report_write_failure(const std::string& what, const storage::StoreError& error) {
    fmt::print(stderr, "could not {}: {}\n", what, error.text());
    std::fflush(stderr);
}

// Reports the write's failure; true when it succeeded. `what` is formatted only on failure.
template <typename T, typename... Args>
bool check_write(const std::expected<T, storage::StoreError>& result, fmt::format_string<Args...> what,
                 Args&&... args) {
    if (result) return true;
    report_write_failure(fmt::format(what, std::forward<Args>(args)...), result.error());
    return false;
}

}  // namespace tavlen::app
