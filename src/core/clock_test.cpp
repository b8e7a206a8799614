/*
 * Checks the time text against fixed instants, then against the running clock.
 */
#include "core/clock.hpp"

#include <gtest/gtest.h>

#include "core/store_time_shape.hpp"

namespace tavlen::core {
namespace {

using namespace std::chrono;

TEST(Clock, FormatsUtcWithThreeFractionDigits) {
    struct Case {
        sys_time<milliseconds> at;
        const char* text;
    };
    // The last instant is 999 ms before the epoch, so it covers the negative remainder that dates
    // after 1970 never produce.
    const Case cases[] = {
        {sys_days{2026y / March / 5} + 14h + 7min + 9s + 123ms, "2026-03-05T14:07:09.123Z"},
        {sys_days{2026y / January / 1} + 0ms, "2026-01-01T00:00:00.000Z"},
        {sys_days{1999y / December / 31} + 23h + 59min + 59s + 999ms, "1999-12-31T23:59:59.999Z"},
        {sys_days{1969y / December / 31} + 23h + 59min + 59s + 1ms, "1969-12-31T23:59:59.001Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_time(c.at), c.text);
}

TEST(Clock, NowTextHasTheStoreShapeAndOrdersAsText) {
    const auto a = now_text();
    ASSERT_TRUE(looks_like_store_time(a)) << a;
    const auto b = now_text();
    // Equality is allowed because both calls can fall within the same millisecond.
    EXPECT_LE(a, b);
}

}  // namespace
}  // namespace tavlen::core
