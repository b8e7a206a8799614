#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_reader.hpp"
#include "storage/enum_text.hpp"

// The stored compatibility report of one model on one model server, and its one JSON form (the stored
// text and the form the commands return).

namespace tavlen::storage {

// The twelve checks, in report order.
enum class CheckId {
    ModelListed,
    ToolCalls,
    ToolResults,
    StreamedToolCalls,
    TokenCounts,
    JsonReplies,
    Reasoning,
    ContextWindow,
    LongPrompt,
    PrefixCache,
    LongRun,
    Speed,
};
template <>
struct EnumNames<CheckId> {
    static constexpr std::array<std::string_view, 12> names = {
        "model_listed", "tool_calls",     "tool_results", "streamed_tool_calls", "token_counts", "json_replies",
        "reasoning",    "context_window", "long_prompt",  "prefix_cache",        "long_run",     "speed"};
};

enum class CheckState { Ok, Missing, Unknown, NotRun };
template <>
struct EnumNames<CheckState> {
    static constexpr std::array<std::string_view, 4> names = {"ok", "missing", "unknown", "not_run"};
};

struct CheckResult {
    CheckId id = CheckId::ModelListed;
    CheckState state = CheckState::NotRun;
    std::string detail;
    std::optional<std::string> advice;
    bool operator==(const CheckResult&) const = default;
};

struct CompatReport {
    std::string server;
    std::optional<float> prompt_tokens_per_s;
    std::optional<float> output_tokens_per_s;
    std::vector<CheckResult> checks;
    std::string tested_at;
    bool operator==(const CompatReport&) const = default;
};

// {"server","prompt_tokens_per_s","output_tokens_per_s","checks","tested_at"}, every key present; a
// speed that is absent or not finite is null, else the shortest number that reads back as the same
// 32-bit float; each check {"id","state","detail","advice"} with advice null when absent.
nlohmann::ordered_json serialize_compat_report(const CompatReport& r);
void to_json(nlohmann::ordered_json& j, const CompatReport& r);
// The compact text of serialize_compat_report.
std::string compat_report_text(const CompatReport& r);

// Reads a stored report strictly: keys in any order, unknown keys ignored, a repeated key, a missing
// required key (server, checks, tested_at; id, state, detail in a check), a value of the wrong type or
// a check id or state that is not one of the names fails the whole text. Speeds and advice may be
// missing or null.
core::json::ReadResult<CompatReport> read_compat_report(std::string_view text);

}  // namespace tavlen::storage
