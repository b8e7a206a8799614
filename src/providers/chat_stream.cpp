/*
 * Renders a stream event as short readable text, printing a payload just for the kinds that carry
 * one: the text for content and reasoning, the three counts for prompt progress. Text goes out
 * unescaped, so quotes or newlines in it appear raw.
 */
#include "providers/chat_stream.hpp"

#include <ostream>

namespace tavlen::providers {

void PrintTo(const StreamEvent& event, std::ostream* os) {
    using K = StreamEvent::Kind;
    switch (event.kind) {
        case K::Content: *os << "content(\"" << event.text << "\")"; return;
        case K::Reasoning: *os << "reasoning(\"" << event.text << "\")"; return;
        case K::Accepted: *os << "accepted"; return;
        case K::PromptProgress:
            *os << "prompt_progress(" << event.progress.processed << "/" << event.progress.total << ", cache "
                << event.progress.cache << ")";
            return;
        case K::ToolCall: *os << "tool_call"; return;
        case K::Deciding: *os << "deciding"; return;
    }
}

}  // namespace tavlen::providers
