#pragma once

// What a chat's model can hold: the context window its server reported or a refusal taught, scaled by
// the chat's learned characters per token, and the window to try after a refusal for size.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlen::app {

struct AppState;

// Every number that stands as a word right before the word "tokens", in text order: "8192 tokens.",
// "(+8192 tokens)"; "8,192 tokens" and "-5 tokens" give nothing.
std::vector<std::uint32_t> token_counts_in_text(std::string_view text);

struct CachedWindow {
    bool fresh = false;
    std::uint32_t window = 0;  // meaningless unless fresh
};

// A reported window is fresh until replaced; a learned one for 900 s of the state's monotonic clock.
CachedWindow cached_context_window(AppState& state, const std::string& provider_id, const std::string& model_id);

// Remembers a window learned from a refusal, timed; 0 is ignored.
void cache_context_window(AppState& state, const std::string& provider_id, const std::string& model_id,
                          std::uint32_t window);

// Remembers the window a server's model information reported, untimed; 0 is ignored.
void cache_reported_context_window(AppState& state, const std::string& provider_id, const std::string& model_id,
                                   std::uint32_t window);

// From a refusal's text: at least two different numbers before "tokens", the smallest not 0, is the
// window (cached for the model). None otherwise.
std::optional<std::uint32_t> learn_window_from_error(AppState& state, const std::string& provider_id,
                                                     const std::string& model_id, std::string_view error_text);

// The window the budgets see: the known window scaled by a rate below 3 characters per token, at least 1.
std::optional<std::uint32_t> scaled_window(std::optional<std::uint32_t> window, std::optional<float> rate);

// The window for the next attempt after the server refused a request of `request_bytes` for its size.
// With no known window the refusal's text may teach one, which is cached for the model.
std::uint32_t retry_window(AppState& state, const std::string& provider_id, const std::string& model_id,
                           std::optional<std::uint32_t> window, std::string_view error_text,
                           std::uint64_t request_bytes);

}  // namespace tavlen::app
