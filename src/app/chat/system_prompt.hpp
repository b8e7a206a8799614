#pragma once

// The system prompt and the tools offered for one model request of a chat's or task's reply. Built again
// at every model turn, so a change of the chat's access or approval mode during a reply reaches the next
// turn; the root note, the project notes and the team roster are kept in the reply's record so that every
// turn of one reply sends the same text for them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/command_error.hpp"
#include "app/chat/prompt_frame.hpp"
#include "core/runtime.hpp"

namespace tavlen::app {

struct AppState;
struct RunContext;
class TeamLeadership;

struct PromptRequest {
    RunContext& run;
    AppState& state;
    std::optional<std::string> closing_user_text;  // passed through unchanged
    std::optional<std::uint32_t> num_ctx;          // the window as known for this request; passed through
    std::optional<std::string> unreviewed;         // the reply's note on changes the user has not reviewed
    TeamLeadership* team = nullptr;                // null: the process-wide team leadership
};

// The prompt frame of one request. Fails (internal) only when loading the skills ends abnormally. Runs on
// the runtime; the skills, the root listing and the project notes are read on the blocking pool one after
// another, and the database lock is held for one statement group at a time, never across a wait.
core::Task<std::expected<PromptFrame, CommandError>> build_system_prompt(PromptRequest request);

// Keeps the chat's root note for its later replies, for as long as the program runs.
void remember_root_note(AppState& state, std::string_view session_id, std::string text);

// The chat's kept root note, or none.
std::optional<std::string> remembered_root_note(AppState& state, std::string_view session_id);

}  // namespace tavlen::app
