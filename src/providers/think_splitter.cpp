/*
 * Sorts streamed answer text into content and reasoning with a small state machine over pending_,
 * the text not yet sent. Each piece is appended there, and steps run until one needs more input: a
 * reply starts undecided, then goes into a think block, into holding, or straight through as
 * content. A reasoning field, tool calls or the end of the reply also end holding. Beside the
 * events, learned_ records what the reply showed about its start, partly by watching text already
 * sent as content for a late close. finish_think_split comes last, since it empties the buffer.
 */
#include "providers/think_splitter.hpp"

#include "core/unicode_text.hpp"

#include <algorithm>
#include <utility>

namespace tavlen::providers {

namespace {

constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";
// The line feed is part of the match, so a closing tag in the middle of a line of sent content
// teaches nothing.
constexpr std::string_view kLateClose = "\n</think>";
constexpr std::size_t kUndecidedLimit = 4096;
constexpr std::size_t kHoldLimit = 2048;
constexpr auto kHoldTime = std::chrono::seconds(10);
// Enough of the content's end to find a "\n</think>" cut between two pieces.
constexpr std::size_t kLateTailBytes = kLateClose.size() - 1;

bool has_visible_char(std::string_view text) { return !core::trim_leading_white_space(text).empty(); }

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The position of the first "<think>", or the text's length without one.
std::size_t open_tag_or_end(std::string_view text) {
    const std::size_t at = text.find(kOpenTag);
    return at == std::string_view::npos ? text.size() : at;
}

// The longest end of `text` (shorter than the tag) that the closing tag could go on from.
std::size_t partial_close_at_end(std::string_view text) {
    // Tries the longest candidate first, so "ideas</th" gives 4 and the whole "</th" is kept back.
    // A full tag is never looked for here; the caller has already searched for it.
    for (std::size_t k = std::min(text.size(), kCloseTag.size() - 1); k > 0; --k)
        if (text.ends_with(kCloseTag.substr(0, k))) return k;
    return 0;
}

}  // namespace

std::string take_prefix(std::string& text, std::size_t n) {
    std::string head = text.substr(0, n);
    text.erase(0, n);
    return head;
}

ThinkSplitter::ThinkSplitter(ThinkStart known_start, bool json_guard, MonotonicClock clock)
    : clock_(std::move(clock)), json_guard_(json_guard), known_start_(known_start) {}

// One call may pass through several states: "<think>a</think>b" drops the opening tag, gives "a"
// as reasoning, then flushes "b" as content. The order of the tests matters, because decided_ is
// already true while holding or thinking.
std::vector<StreamEvent> ThinkSplitter::split_think(std::string_view text) {
    std::vector<StreamEvent> out;
    pending_.append(text);
    if (has_visible_char(text)) saw_text_ = true;
    for (;;) {
        Step step;
        if (holding_)
            step = step_holding(!text.empty(), out);
        else if (in_think_)
            step = step_thinking(out);
        else if (!decided_)
            step = step_undecided();
        else {
            flush(out);
            step = Step::Return;
        }
        if (step == Step::Return) return out;
    }
}

ThinkSplitter::Step ThinkSplitter::step_undecided() {
    const std::string_view t = core::trim_leading_white_space(pending_);
    if (t.starts_with(kOpenTag)) {
        // Drops the leading white space along with the tag: for "  <think>a" that is 10 - 8 + 7 =
        // 9 bytes. The view t must not be read after this erase.
        pending_.erase(0, pending_.size() - t.size() + kOpenTag.size());
        in_think_ = decided_ = true;
        learned_ = ThinkStart::Plain;
        return Step::Continue;
    }
    // Empty text is a prefix of the tag too, so white space alone keeps waiting. The limit counts
    // that white space, as it is measured on pending_ and not on t.
    if (t.size() < kOpenTag.size() && kOpenTag.starts_with(t) && pending_.size() <= kUndecidedLimit)
        return Step::Return;
    decided_ = true;
    // Neither in_think_ nor holding_ is set, so the next turn of the loop flushes the JSON as
    // content.
    if (json_guard_ && !t.empty() && (t.front() == '[' || t.front() == '{')) return Step::Continue;
    switch (known_start_) {
        case ThinkStart::Unknown:
            holding_ = true;
            hold_since_ = clock_();
            break;
        case ThinkStart::Open:
            // assumed_open_ marks a block entered without seeing its tag. Only such a block is
            // copied to open_reasoning_ and may be turned back into content at the end.
            in_think_ = assumed_open_ = true;
            break;
        case ThinkStart::Plain:
            watch_late_close_ = !learned_.has_value();
            break;
    }
    return Step::Continue;
}

// Looks for a close first, then for an opening tag, then at the limits. The time limit is only
// noticed when a piece arrives, since nothing here runs between calls.
ThinkSplitter::Step ThinkSplitter::step_holding(bool call_had_text, std::vector<StreamEvent>& out) {
    // A "</think>" ends held text as reasoning only where a reply that opened inside a think block would
    // put it: at the very start, or after a line break or white space alone, and before any "<think>".
    const std::size_t open_at = open_tag_or_end(pending_);
    std::optional<std::size_t> close_at;
    for (std::size_t p = pending_.find(kCloseTag); p != std::string::npos; p = pending_.find(kCloseTag, p + 1)) {
        if (p == 0) {
            close_at = p;
            break;
        }
        if (p >= open_at) break;
        // In "plan\n</think>" the tag at 5 follows a line feed and counts; in "a</think>b" it does
        // not, and the search goes on behind it.
        if (pending_[p - 1] == '\n' || !has_visible_char(std::string_view(pending_).substr(0, p))) {
            close_at = p;
            break;
        }
    }
    if (close_at) {
        const std::string reasoning = take_prefix(pending_, *close_at);
        pending_.erase(0, kCloseTag.size());
        if (auto event = emit_reasoning(reasoning)) out.push_back(std::move(*event));
        holding_ = false;
        after_close_ = true;
        learned_ = ThinkStart::Open;
        return Step::Continue;
    }
    if (open_at < pending_.size()) {
        // An opening tag after other text shows that the reply did not start inside a block. All
        // of it goes out as content, tag included, and no late close is watched for.
        holding_ = false;
        flush(out);
        return Step::Return;
    }
    // A clock that reads earlier than the start of holding counts as no time passed.
    if (pending_.size() <= kHoldLimit && (!hold_since_ || clock_() - *hold_since_ < kHoldTime)) {
        if (call_had_text) out.push_back(StreamEvent::deciding());
        return Step::Return;
    }
    holding_ = false;
    watch_late_close_ = true;
    flush(out);
    return Step::Return;
}

ThinkSplitter::Step ThinkSplitter::step_thinking(std::vector<StreamEvent>& out) {
    const std::size_t close_at = pending_.find(kCloseTag);
    if (close_at != std::string::npos) {
        std::string reasoning = take_prefix(pending_, close_at);
        pending_.erase(0, kCloseTag.size());
        // Must run while in_think_ is still true, or the text would go out as content.
        if (auto event = emit_split_text(std::move(reasoning))) out.push_back(std::move(*event));
        in_think_ = false;
        assumed_open_ = false;
        // The close confirms the assumed start, so the copy kept for sending again is no longer
        // needed.
        open_reasoning_.clear();
        after_close_ = true;
        // A block opened by a real tag has already taught Plain, which stays.
        if (!learned_) learned_ = ThinkStart::Open;
        return Step::Continue;
    }
    // Keep back only what may be the start of a "</think>" cut between pieces; the tag is ASCII, so
    // the cut falls on a character boundary.
    std::string reasoning = take_prefix(pending_, pending_.size() - partial_close_at_end(pending_));
    if (assumed_open_) open_reasoning_ += reasoning;
    if (auto event = emit_split_text(std::move(reasoning))) out.push_back(std::move(*event));
    return Step::Return;
}

void ThinkSplitter::flush(std::vector<StreamEvent>& out) {
    std::string text = std::exchange(pending_, {});
    // Looks at the text before it is moved into the event.
    watch_late_think_close(text);
    if (auto event = emit_split_text(std::move(text))) out.push_back(std::move(*event));
}

std::optional<StreamEvent> ThinkSplitter::emit_reasoning(std::string_view text) {
    if (!reasoning_started_) text = core::trim_leading_white_space(text);
    if (text.empty()) return std::nullopt;
    reasoning_started_ = true;
    return StreamEvent::reasoning(std::string(text));
}

std::optional<StreamEvent> ThinkSplitter::emit_split_text(std::string text) {
    // After a close, white space is swallowed across pieces until something visible arrives;
    // after_close_ stays set until then.
    if (after_close_ && !in_think_) {
        const std::string_view rest = core::trim_leading_white_space(text);
        if (rest.empty()) return std::nullopt;
        after_close_ = false;
        return StreamEvent::content(std::string(rest));
    }
    if (text.empty()) return std::nullopt;
    if (in_think_) return emit_reasoning(text);
    return StreamEvent::content(std::move(text));
}

void ThinkSplitter::watch_late_think_close(std::string_view text) {
    if (!watch_late_close_) return;
    std::string s = late_tail_;
    s.append(text);
    const std::size_t open_at = open_tag_or_end(s);
    const std::size_t close_at = s.find(kLateClose);
    if (close_at != std::string::npos && close_at < open_at) {
        learned_ = ThinkStart::Open;
        watch_late_close_ = false;
    } else if (open_at < s.size()) {
        watch_late_close_ = false;
    }
    // Keeps the last 8 bytes, moved back to a character start. "ééééé\n</" has 13 bytes, so the
    // cut at 5 falls inside the third "é" and moves to 4.
    std::size_t tail_from = s.size() > kLateTailBytes ? s.size() - kLateTailBytes : 0;
    while (tail_from > 0 && is_continuation_byte(s[tail_from])) --tail_from;
    late_tail_ = s.substr(tail_from);
}

std::optional<StreamEvent> ThinkSplitter::take_reasoning_field(std::string_view text) {
    // Answer text that follows is then treated as a plain start instead of being held. Text
    // already held stays in pending_ and leaves with the next piece or at the end.
    if (!decided_) known_start_ = ThinkStart::Plain;
    holding_ = false;
    watch_late_close_ = false;
    learned_ = ThinkStart::Plain;
    return emit_reasoning(text);
}

std::vector<StreamEvent> ThinkSplitter::note_tool_calls() {
    std::vector<StreamEvent> out;
    tool_calls_seen_ = true;
    if (holding_) {
        holding_ = false;
        watch_late_close_ = true;
        if (auto event = emit_split_text(std::exchange(pending_, {}))) out.push_back(std::move(*event));
    }
    return out;
}

std::vector<StreamEvent> ThinkSplitter::finish_think_split(bool complete) {
    std::vector<StreamEvent> out;
    holding_ = false;
    std::string text = std::exchange(pending_, {});
    // Without the close, the assumption of an open start was wrong. After "abc" and " def" went
    // out as reasoning, "abc def" goes out once more as content.
    if (complete && assumed_open_ && !tool_calls_seen_) {
        // Cleared first so that emit_split_text makes content.
        in_think_ = false;
        // pending_ may still hold a partial tag such as "</th"; it follows the copied text to keep
        // the order.
        text = std::exchange(open_reasoning_, {}) + text;
        if (auto event = emit_split_text(std::move(text))) out.push_back(std::move(*event));
        return out;
    }
    watch_late_think_close(text);
    if (auto event = emit_split_text(std::move(text))) out.push_back(std::move(*event));
    return out;
}

}  // namespace tavlen::providers
