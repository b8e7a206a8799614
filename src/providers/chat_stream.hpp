#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

// The values that pass between a caller of a streamed chat request and the code that carries it out:
// what arrives while the answer streams, what is known at its end, and what a line parser reports per
// line. Plain values without behaviour.
namespace tavlen::providers {

// How a model's replies start: inside a think block whose opening tag the server drops (Open), or not
// (Plain). Unknown until a reply has shown it; never stored.
enum class ThinkStart { Unknown = 0, Open = 1, Plain = 2 };

// How much of the prompt the server has read, in tokens.
struct PromptProgress {
    std::uint32_t processed = 0;
    std::uint32_t total = 0;
    std::uint32_t cache = 0;
    bool operator==(const PromptProgress&) const = default;
};

// One event for the caller's callback while a reply streams. Content and Reasoning carry `text`,
// PromptProgress carries `progress`; the others carry nothing.
struct StreamEvent {
    enum class Kind { Content = 0, Reasoning = 1, Accepted = 2, PromptProgress = 3, ToolCall = 4, Deciding = 5 };
    Kind kind = Kind::Content;
    std::string text;
    PromptProgress progress;

    static StreamEvent content(std::string t) { return {Kind::Content, std::move(t), {}}; }
    static StreamEvent reasoning(std::string t) { return {Kind::Reasoning, std::move(t), {}}; }
    static StreamEvent accepted() { return {Kind::Accepted, {}, {}}; }
    static StreamEvent prompt_progress(PromptProgress p) { return {Kind::PromptProgress, {}, p}; }
    static StreamEvent tool_call() { return {Kind::ToolCall, {}, {}}; }
    static StreamEvent deciding() { return {Kind::Deciding, {}, {}}; }

    bool operator==(const StreamEvent&) const = default;
};

// One tool call of a reply. `arguments` is the JSON text exactly as the server sent it, not checked here.
struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;
    bool operator==(const ToolCall&) const = default;
};

struct UsageCounts {
    std::optional<std::uint32_t> prompt_tokens;
    std::optional<std::uint32_t> completion_tokens;
    bool operator==(const UsageCounts&) const = default;
};

// Tokens per second.
struct SpeedReadings {
    std::optional<float> prompt_per_second;
    std::optional<float> predicted_per_second;
    bool operator==(const SpeedReadings&) const = default;
};

// The end result of a streamed chat request. The answer and reasoning texts are not kept here: callers
// collect them from the events. A reply that was cancelled or whose finish reason is "length" or "error"
// is not complete.
struct ChatReply {
    std::vector<ToolCall> tool_calls;
    std::optional<std::string> finish_reason;
    std::optional<UsageCounts> usage;
    std::optional<SpeedReadings> timings;
    bool cancelled = false;
    // The server refused the thinking parameters and the request went out without them.
    bool thinking_dropped = false;
    bool operator==(const ChatReply&) const = default;
};

// What a line parser made of one line: no model output, model output, or the end of the stream.
enum class LineOutcome { Nothing, Output, Done };

// For test failure messages.
void PrintTo(const StreamEvent& event, std::ostream* os);

}  // namespace tavlen::providers
