/*
 * Turns the prompt counts a server reports into a bytes-per-token ratio for each chat, held in the
 * context_use cache and in the database. One path runs before a turn and reshapes the history to
 * match an earlier count; the other runs after an answer and uses the request just sent. Both save
 * through set_token_rate, which updates memory first and the database second.
 */
#include "app/chat/token_rate.hpp"

#include <algorithm>
#include <limits>

#include "app/base/app_state.hpp"
#include "app/chat/provider_lookup.hpp"
#include "app/base/write_failure.hpp"

namespace tavlen::app {
namespace {

// Both learning paths return early when the reported count is below this.
constexpr std::uint32_t kLeastCountToLearnFrom = 1000;

// Rounds up without forming a + b - 1, which could overflow: 7 by 3 gives 2 + 1 = 3. b must not be
// zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

std::uint64_t clamp_u32(std::uint64_t v) { return std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()); }

bool within_rate_range(float ratio) { return ratio >= 1.0f && ratio <= 3.0f; }

}  // namespace

void set_token_rate(AppState& state, const std::string& session_id, std::optional<float> rate) {
    bool store = false;
    {
        auto cache = state.context_use.lock();
        TokenRateSlot& slot = (*cache)[session_id].token_rate;
        // A slot never loaded says nothing about the stored value, so it is written even when the
        // new rate is none.
        store = !slot.loaded || slot.rate != rate;
        slot = {true, rate};
    }
    if (!store) return;
    auto db = state.db.lock();
    std::optional<double> stored;
    if (rate) stored = static_cast<double>(*rate);
    check_write(storage::write_token_rate(db->connection, session_id, stored), "store the token rate of chat {}",
                session_id);
}

void learn_token_rate(const storage::ChatSession& chat, AppState& state, std::span<const storage::ChatMessage> messages,
                      std::span<const storage::ToolReplay> replays, std::string_view message_id,
                      const PromptFrame& frame, std::optional<std::uint32_t> window) {
    const auto rate = load_token_rate(state, chat.id);
    {
        auto cache = state.context_use.lock();
        ContextUse& use = (*cache)[chat.id];
        const bool checked = use.rate_checked;
        // Set before anything is learned, so a failed attempt is not repeated, nor is one made
        // after a known rate is cleared later.
        use.rate_checked = true;
        if (checked || rate) return;
    }
    auto shaped = shape_history(chat, state, messages, replays, message_id, frame, window);
    if (!shaped || !shaped->measured || shaped->left_out || shaped->measured_prompt_tokens < kLeastCountToLearnFrom)
        return;
    // Bytes added after the count were not part of it and come off: 12000 bytes with 3000 added
    // since and 4000 tokens give 9000 / 4000 = 2.25. The guard avoids unsigned wrap-around; its 0
    // gives a ratio below 1, which is not stored.
    const std::uint64_t bytes =
        shaped->request_bytes > shaped->bytes_since_measure ? shaped->request_bytes - shaped->bytes_since_measure : 0;
    const float ratio = static_cast<float>(bytes) / static_cast<float>(shaped->measured_prompt_tokens);
    if (within_rate_range(ratio)) set_token_rate(state, chat.id, ratio);
}

void learn_rate_after_answer(AppState& state, const std::string& session_id, const ShapedHistory& sent,
                             std::optional<std::uint32_t> prompt_tokens) {
    if (!prompt_tokens || *prompt_tokens < kLeastCountToLearnFrom) return;
    const std::uint64_t prompt = *prompt_tokens;
    const auto rate = load_token_rate(state, session_id);
    const std::uint64_t since = sent.measured ? sent.bytes_since_measure : 0;
    const std::uint64_t request = sent.request_bytes;
    // The count covers this whole request, so nothing is subtracted here, and a ratio in range
    // replaces a rate already known.
    const float ratio = static_cast<float>(request) / static_cast<float>(prompt);
    if (within_rate_range(ratio)) {
        set_token_rate(state, session_id, ratio);
        return;
    }
    // The server counted far fewer tokens than the stored rate claims for what came since its last count:
    // the rate misleads, so drop it.
    const std::uint64_t since_estimate = estimate_tokens(since, rate);
    if (2 * prompt >= clamp_u32(ceil_div(request, 3)) && ratio > 3.0f && 2 * since_estimate < prompt)
        set_token_rate(state, session_id, std::nullopt);
}

}  // namespace tavlen::app
