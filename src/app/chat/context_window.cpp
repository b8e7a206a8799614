/*
 * Keeps the context window of each provider and model pair in memory, and works out the window to
 * budget with and the one to try after a refusal. Both kinds of window are stored through one
 * helper, learned ones with the time of learning and reported ones without, and the age is judged
 * when an entry is read. The numbers found in a refusal's text serve twice: to learn a window and
 * to correct the byte estimate for the retry.
 */
#include "app/chat/context_window.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "app/base/app_state.hpp"
#include "core/limits.hpp"
#include "core/unicode_text.hpp"

namespace tavlen::app {

namespace {

// Ages are cut to whole seconds before they are compared with this, so 899.999 s is still fresh
// and 900 s is not.
constexpr auto kLearnedWindowLife = std::chrono::seconds(900);

// Takes a word only as a whole: "(+8192" gives 8192, while "-5" and "8,192" fail the digit test.
std::optional<std::uint32_t> count_word(std::string_view word) {
    while (word.starts_with('(')) word.remove_prefix(1);
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty() || !std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // Digits past the 32-bit range, such as 4294967296, end in an error here and are dropped
    // instead of wrapping.
    if (error != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    return value;
}

void store_window(AppState& state, const std::string& provider_id, const std::string& model_id,
                  std::uint32_t window, std::optional<std::chrono::steady_clock::time_point> at) {
    if (window == 0) return;
    // The last write wins whatever its kind, so a learned window also replaces a reported one and
    // gives the entry an age.
    state.context_windows.lock()->insert_or_assign({provider_id, model_id}, LearnedContextWindow{window, at});
}

}  // namespace

std::vector<std::uint32_t> token_counts_in_text(std::string_view text) {
    const std::vector<std::string_view> words = core::split_white_space(text);
    std::vector<std::uint32_t> counts;
    // Starts at the second word, because a count needs a word before "tokens".
    for (std::size_t i = 1; i < words.size(); ++i) {
        std::string_view next = words[i];
        // Punctuation is stripped from "tokens" only; "8192, tokens" gives nothing, as the comma
        // stays on the number.
        while (!next.empty() && (next.back() == ',' || next.back() == '.' || next.back() == ')' || next.back() == ';'))
            next.remove_suffix(1);
        if (next != "tokens") continue;
        if (auto count = count_word(words[i - 1])) counts.push_back(*count);
    }
    return counts;
}

CachedWindow cached_context_window(AppState& state, const std::string& provider_id, const std::string& model_id) {
    const auto now = state.monotonic_now();
    auto windows = state.context_windows.lock();
    const auto it = windows->find({provider_id, model_id});
    if (it == windows->end()) return {};
    const LearnedContextWindow& entry = it->second;
    if (!entry.learned_at) return {true, entry.size};
    // A clock that reads earlier than the learning time keeps the window fresh.
    const bool fresh = now < *entry.learned_at ||
                       std::chrono::duration_cast<std::chrono::seconds>(now - *entry.learned_at) < kLearnedWindowLife;
    return {fresh, entry.size};
}

void cache_context_window(AppState& state, const std::string& provider_id, const std::string& model_id,
                          std::uint32_t window) {
    store_window(state, provider_id, model_id, window, state.monotonic_now());
}

void cache_reported_context_window(AppState& state, const std::string& provider_id, const std::string& model_id,
                                   std::uint32_t window) {
    store_window(state, provider_id, model_id, window, std::nullopt);
}

std::optional<std::uint32_t> learn_window_from_error(AppState& state, const std::string& provider_id,
                                                     const std::string& model_id, std::string_view error_text) {
    const std::vector<std::uint32_t> counts = token_counts_in_text(error_text);
    // Two numbers are read as the limit and the size asked for, the smaller being the limit: 8192
    // and 9000 teach 8192. Equal numbers cannot be told apart.
    if (counts.size() < 2) return std::nullopt;
    const auto [smallest, largest] = std::ranges::minmax(counts);
    if (smallest == largest || smallest == 0) return std::nullopt;
    cache_context_window(state, provider_id, model_id, smallest);
    return smallest;
}

std::optional<std::uint32_t> scaled_window(std::optional<std::uint32_t> window, std::optional<float> rate) {
    // Written as a negated comparison so that a rate that is not a number also leaves the window
    // as it is.
    if (!window || !rate || !(*rate < 3.0f)) return window;
    // 8192 at a rate of 1.5 gives 8192 * 1.5 / 3 = 4096. The clamp keeps the cast to an integer in
    // range.
    const double scaled = std::clamp(static_cast<double>(*rate) * static_cast<double>(*window) / 3.0, 0.0,
                                     static_cast<double>(core::kU32Max));
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(scaled));
}

std::uint32_t retry_window(AppState& state, const std::string& provider_id, const std::string& model_id,
                           std::optional<std::uint32_t> window, std::string_view error_text,
                           std::uint64_t request_bytes) {
    // A known window is used as it is, and then nothing is learned from the text.
    std::optional<std::uint64_t> base = window;
    if (!base) base = learn_window_from_error(state, provider_id, model_id, error_text);
    const std::uint64_t estimate = std::min<std::uint64_t>((request_bytes + 2) / 3, core::kU32Max);
    const std::vector<std::uint32_t> counts = token_counts_in_text(error_text);
    const std::uint64_t b = base.value_or(estimate);
    std::uint64_t retry = 0;
    // A server count above the base shows how far the estimate is off. With base 8192, 30000 bytes
    // estimated as 10000 tokens and a count of 9000, the retry is 8192 * 10000 / 9000 = 9102. Both
    // factors fit 32 bits, so the product fits 64.
    if (!counts.empty() && std::ranges::max(counts) > b)
        retry = std::min<std::uint64_t>(b * estimate / std::ranges::max(counts), core::kU32Max);
    else
        retry = std::min(b, estimate) / 2;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(retry, 1));
}

}  // namespace tavlen::app
