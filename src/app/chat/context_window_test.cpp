/*
 * Checks how counts are read from refusal texts, how learned and reported windows age, and the
 * arithmetic of the retry and scaled windows. The fixture gives the state a database in a
 * temporary directory and a clock that the test moves by hand, so 900 s pass without waiting.
 * Steps within a fixture test build on each other through the shared window cache, so their order
 * matters.
 */
#include "app/chat/context_window.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "app/base/app_state.hpp"
#include "storage/database.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

TEST(TokenCounts, ReadsNumbersStandingRightBeforeTokens) {
    struct Case {
        const char* text;
        std::vector<std::uint32_t> counts;
    };
    // The rows that give nothing fail at different steps: "8,192" and "-5" at the digit test,
    // 4294967296 at the 32-bit range, "Tokens" at the exact match, "tokens 12" for its word order,
    // and "(" because nothing is left after the bracket.
    const std::vector<Case> cases{
        {"maximum context length is 8192 tokens. However, you requested 9000 tokens.", {8192, 9000}},
        {"the prompt is too long (+8192 tokens)", {8192}},
        {"8192\ttokens; 77 tokens,", {8192, 77}},
        {"8,192 tokens", {}},
        {"-5 tokens", {}},
        {"4294967296 tokens", {}},
        {"4294967295 tokens", {4294967295u}},
        {"8192 Tokens", {}},
        {"tokens 12", {}},
        {"( tokens", {}},
    };
    // The text is added to the message so that a failure names its row.
    for (const Case& c : cases) EXPECT_EQ(token_counts_in_text(c.text), c.counts) << c.text;
}

class ContextWindows : public ::testing::Test {
protected:
    ContextWindows() {
        auto db = storage::open_database(dir_.path() / "tavlen.sqlite");
        EXPECT_TRUE(db);
        state_ = std::make_unique<AppState>(core::UniqueFd(), std::move(*db), dir_.path(), ProviderContext{});
        // Reads the member on each call, so moving it takes effect at the next cache access.
        state_->monotonic_now = [this] { return now_; };
    }

    void advance(std::chrono::milliseconds by) { now_ += by; }

    // Members are destroyed in reverse order: the state goes first, while its directory and the
    // clock it reads still exist.
    testing::TempDir dir_;
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
    std::unique_ptr<AppState> state_;
};

TEST_F(ContextWindows, LearnedWindowsAgeReportedOnesDoNot) {
    AppState& state = *state_;
    EXPECT_FALSE(cached_context_window(state, "p", "m").fresh);

    // Two different numbers teach the smaller; one number, the same twice, or a 0 teach nothing.
    EXPECT_EQ(learn_window_from_error(state, "p", "x", "limit 8192 tokens"), std::nullopt);
    EXPECT_EQ(learn_window_from_error(state, "p", "x", "8192 tokens of 8192 tokens"), std::nullopt);
    EXPECT_EQ(learn_window_from_error(state, "p", "x", "0 tokens of 10 tokens"), std::nullopt);
    // The three refusals above must leave no entry behind, not merely return none.
    EXPECT_FALSE(cached_context_window(state, "p", "x").fresh);
    EXPECT_EQ(learn_window_from_error(state, "p", "m", "is 8192 tokens. you requested 9000 tokens."), 8192u);

    // One millisecond short of the limit: the age is cut to 899 whole seconds, and the next step
    // makes it 900.
    advance(std::chrono::seconds(899) + std::chrono::milliseconds(999));
    const CachedWindow learned = cached_context_window(state, "p", "m");
    EXPECT_TRUE(learned.fresh);
    EXPECT_EQ(learned.window, 8192u);
    advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(cached_context_window(state, "p", "m").fresh);
    // Entries are kept by provider and model together, so another model of the same provider finds
    // nothing.
    EXPECT_FALSE(cached_context_window(state, "p", "other").fresh);

    // A reported window replaces it and never goes stale; 0 is never cached.
    cache_reported_context_window(state, "p", "m", 32768);
    // Must leave the 32768 in place, which the checks after the long wait confirm.
    cache_reported_context_window(state, "p", "m", 0);
    cache_context_window(state, "p", "z", 0);
    advance(std::chrono::hours(1000));
    EXPECT_EQ(cached_context_window(state, "p", "m").window, 32768u);
    EXPECT_TRUE(cached_context_window(state, "p", "m").fresh);
    EXPECT_FALSE(cached_context_window(state, "p", "z").fresh);

    // A clock reading earlier than the learning time keeps the window fresh.
    cache_context_window(state, "p", "back", 4096);
    now_ -= std::chrono::seconds(5);
    EXPECT_TRUE(cached_context_window(state, "p", "back").fresh);
}

TEST_F(ContextWindows, RetryWindowFollowsTheServersCount) {
    AppState& state = *state_;
    // No known window: the refusal teaches 8192 (cached); 30,000 bytes estimate 10,000 tokens and the
    // server counted 9,000.
    EXPECT_EQ(retry_window(state, "p", "m", std::nullopt,
                           "maximum context length is 8192 tokens. However, you requested 9000 tokens.", 30000),
              9102u);
    // The refusal's own limit is cached, not the 9102 of the retry, which fits only that one
    // request.
    EXPECT_EQ(cached_context_window(state, "p", "m").window, 8192u);
    // Nothing to read: half the estimate.
    EXPECT_EQ(retry_window(state, "p", "n", std::nullopt, "the prompt is too long", 30000), 5000u);
    // A known window is the base; without a count above it, half the smaller of window and estimate.
    EXPECT_EQ(retry_window(state, "p", "n", 4000u, "too long", 30000), 2000u);
    // Reaches 2000 by the other branch: the count is above the base, so 4000 * 10000 / 20000.
    EXPECT_EQ(retry_window(state, "p", "n", 4000u, "requested 20000 tokens", 30000), 2000u);
    // The estimate of an empty request is 0, and the lower bound lifts the result to 1.
    EXPECT_EQ(retry_window(state, "p", "n", std::nullopt, "", 0), 1u);
}

TEST(ScaledWindow, RateBelowThreeShrinksTheWindow) {
    // 8192 * 1.5 / 3 = 4096; at exactly 3 the window is no longer scaled.
    EXPECT_EQ(scaled_window(8192u, 1.5f), 4096u);
    EXPECT_EQ(scaled_window(8192u, 3.0f), 8192u);
    EXPECT_EQ(scaled_window(8192u, 3.5f), 8192u);
    EXPECT_EQ(scaled_window(8192u, std::nullopt), 8192u);
    // 2 * 1 / 3 is cut to 0, so this and the next line test the lower bound of 1.
    EXPECT_EQ(scaled_window(2u, 1.0f), 1u);
    EXPECT_EQ(scaled_window(1u, 1.0f), 1u);
    EXPECT_EQ(scaled_window(std::nullopt, 1.5f), std::nullopt);
}

}  // namespace
}  // namespace tavlen::app
