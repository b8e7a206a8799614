#pragma once

// What a leader's team tool (team_wait, team_review) gives back: its two stored texts, or a refusal the
// leader's model reads.

#include <string>

namespace tavlen::app {

// What a leader tool gives instead of a result; the model reads "Error ({code}): {text}".
struct ToolRefusal {
    std::string text;
    std::string code;  // refused, failed, not_found, files_busy, files_changed, cancelled

    bool operator==(const ToolRefusal&) const = default;
};

// The two texts a finished leader tool stores: what the user sees and what the leader's model reads.
struct LeaderToolOutput {
    std::string result;
    std::string model_text;

    bool operator==(const LeaderToolOutput&) const = default;
};

}  // namespace tavlen::app
