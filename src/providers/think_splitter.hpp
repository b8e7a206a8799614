#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/chat_stream.hpp"

namespace tavlen::providers {

// Reads the monotonic clock; tests pass one they move by hand.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Splits the streamed answer text of one reply into content and reasoning, for models that write their
// reasoning inside "<think>" … "</think>" in the answer itself, including servers that drop the opening
// tag. It learns on the way how this model's replies start, so the next reply is split at once.
//
// Text that may still turn out to be the start of a think block is held back: up to 4096 bytes while the
// reply may still open with "<think>", and, when nothing is known of the model, up to 2048 bytes or 10
// seconds while waiting for a "</think>" (each call then gives one `deciding` event). Everything else
// leaves as soon as its kind is known; in a think block at most the 7 bytes that may begin "</think>"
// are kept.
//
// Input is valid UTF-8; cuts fall only on tag and character boundaries. One splitter serves one reply,
// on the one task that reads it; it is never reset or reused. It takes no lock.
class ThinkSplitter {
public:
    // `known_start` is what earlier replies of this model on this server showed; `json_guard` is on when
    // the request asked for a JSON reply and offered no tools.
    ThinkSplitter(ThinkStart known_start, bool json_guard,
                  MonotonicClock clock = [] { return std::chrono::steady_clock::now(); });

    // One piece of answer text as the server sent it; returns the events that can go out now, in order.
    std::vector<StreamEvent> split_think(std::string_view text);

    // Reasoning the server delivered in a field of its own. Ends any holding back and teaches Plain.
    std::optional<StreamEvent> take_reasoning_field(std::string_view text);

    // The reply carries tool calls; releases held text (as content) before the calls' events.
    std::vector<StreamEvent> note_tool_calls();

    // The reply has ended. `complete` is false for a cancelled reply and for the finish reasons "length"
    // and "error". A complete reply taken to open inside a think block that never closed, without tool
    // calls, was an answer after all: its text goes out again as content.
    std::vector<StreamEvent> finish_think_split(bool complete);

    // What this reply showed of how the model starts; none when it showed nothing.
    std::optional<ThinkStart> learned() const { return learned_; }
    ThinkStart known_start() const { return known_start_; }
    bool json_guard() const { return json_guard_; }
    // Some answer text with a non-white-space character has arrived.
    bool saw_text() const { return saw_text_; }

private:
    enum class Step { Continue, Return };
    Step step_undecided();
    Step step_holding(bool call_had_text, std::vector<StreamEvent>& out);
    Step step_thinking(std::vector<StreamEvent>& out);
    void flush(std::vector<StreamEvent>& out);

    std::optional<StreamEvent> emit_split_text(std::string text);
    void watch_late_think_close(std::string_view text);
    // Reasoning that ends a held stretch: leading white space is dropped until reasoning has begun.
    std::optional<StreamEvent> emit_reasoning(std::string_view text);

    MonotonicClock clock_;
    std::string pending_;
    std::string late_tail_;
    std::string open_reasoning_;
    std::optional<std::chrono::steady_clock::time_point> hold_since_;
    bool in_think_ = false;
    bool after_close_ = false;
    bool decided_ = false;
    bool reasoning_started_ = false;
    bool holding_ = false;
    bool watch_late_close_ = false;
    bool saw_text_ = false;
    bool json_guard_ = false;
    bool assumed_open_ = false;
    bool tool_calls_seen_ = false;
    ThinkStart known_start_ = ThinkStart::Unknown;
    std::optional<ThinkStart> learned_;
};

// Removes the first n bytes of `text` and returns them; the rest moves to the front. n falls on a
// character boundary.
std::string take_prefix(std::string& text, std::size_t n);

}  // namespace tavlen::providers
