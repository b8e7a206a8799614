#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/chat_request.hpp"
#include "providers/endpoint.hpp"
#include "storage/compat_report.hpp"

// The small pieces a model compatibility run takes from the provider code: recording a check's outcome
// with the advice for a missing capability, the chat request of a check step, the checks a stopped run
// never reached, the long prompt and the shortening of a reply for a check's detail. Pure, safe on any
// thread.
namespace tavlen::providers {

// The server software a report's advice is written for, in the order of the advice table's columns.
enum class ServerKind { Vllm, LlamaCpp, Ollama, LmStudio, Other };

// The kind a listing's server name stands for: an Ollama provider is Ollama whatever the name; on an
// OpenAI-compatible provider "vLLM", "llama.cpp" and "LM Studio" name theirs and anything else is other.
ServerKind server_kind_of(ProviderKind kind, std::string_view server);

// The detail of a check that has not run.
inline constexpr std::string_view kNotRun = "not run";

struct CheckOutcome {
    storage::CheckState state = storage::CheckState::NotRun;
    std::string detail;
};

// The advice shown for a capability found missing; none for model_listed.
std::optional<std::string_view> check_advice(storage::CheckId check, ServerKind server);

// Records the outcome in the report's entry for the check (state, detail, and the advice, which only a
// missing state carries). A report without that entry is left as it is.
void advice_for_check(storage::CompatReport& report, ServerKind server, storage::CheckId check, CheckOutcome outcome);

// What a compatibility run settled for its model: its id and, on Ollama, the context window to ask for.
struct CompatRun {
    std::string model_id;
    std::optional<std::uint32_t> num_ctx;
};

// The chat request of one check step; with_tool offers the weather tool.
ChatRequest build_compat_request(const CompatRun& run, std::vector<RequestMessage> messages, bool with_tool, bool json);

// Gives every check that has not run, and still carries the placeholder detail, the reason as its
// detail; a detail already written is kept.
void mark_unrun_checks(std::vector<storage::CheckResult>& checks, std::string_view reason);

// A prompt of 3 * target_tokens characters of numbered records behind a random reference, then
// " Reply with the word ok.".
std::string build_long_prompt(std::uint32_t target_tokens);

// The text trimmed of white space; beyond 80 characters, its first 80 and "...".
std::string shorten_text(std::string_view text);

}  // namespace tavlen::providers
