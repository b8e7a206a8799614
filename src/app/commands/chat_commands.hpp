#pragma once

// The chat command family: creating, listing, renaming and configuring chats.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/base/command_error.hpp"
#include "app/commands/command_table.hpp"
#include "storage/chats.hpp"

namespace tavlen::app {

struct AppState;

// Stores a new chat titled "New chat" with approval manual and thinking default, after checking that the
// provider exists (not_found "provider not found") and that a chat without a workspace asks for no tool
// access (invalid_input "tool access needs a workspace"), in that order. The workspace is not looked up: an
// unknown one is refused by the database (storage). Any thread; takes the database lock once.
std::expected<storage::ChatSession, CommandError> create_chat_session(AppState& state,
                                                                      const std::optional<std::string>& workspace_id,
                                                                      const std::string& provider_id,
                                                                      const std::string& model_id,
                                                                      storage::ChatMode mode,
                                                                      storage::AccessMode access,
                                                                      const std::vector<std::string>& skills);

CommandResult list_sessions(App& app, const Args& args);
CommandResult create_session(App& app, const Args& args);
CommandResult rename_session(App& app, const Args& args);
CommandResult set_session_model(App& app, const Args& args);
CommandResult set_session_mode(App& app, const Args& args);
CommandResult set_session_skills(App& app, const Args& args);
// The access and approval setters end a chat's team work that its new settings no longer allow.
CommandResult set_session_access(App& app, const Args& args);
CommandResult set_session_approval(App& app, const Args& args);
CommandResult set_session_thinking(App& app, const Args& args);

}  // namespace tavlen::app
