#pragma once

// Making one kind of database write fail on the real database, as a full disk or a broken file would:
// a trigger that raises, installed by the test and dropped again.

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace tavlen::testing {

inline constexpr const char* kRefusalText = "refused by the test";

// The statement that makes every write `guarded` names ("UPDATE OF token_rate ON chat_sessions", with a
// WHEN clause where only one row should fail) raise kRefusalText.
inline std::string refusing_trigger(const std::string& guarded) {
    return "CREATE TRIGGER refuse BEFORE " + guarded + " BEGIN SELECT RAISE(ABORT, '" + kRefusalText +
           "'); END";
}
inline constexpr const char* kDropRefusal = "DROP TRIGGER refuse";

// Whether standard error holds exactly one line, "{start}: " and then the refusal's text.
inline ::testing::AssertionResult one_refusal_line(const std::string& err, const std::string& start) {
    if (std::count(err.begin(), err.end(), '\n') == 1 && err.starts_with(start + ": ") &&
        err.find(kRefusalText) != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "wanted one line starting \"" << start << ": \", got:\n" << err;
}

}  // namespace tavlen::testing
