#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/chats.hpp"
#include "workspace/folder_listing.hpp"

// The texts of the system prompt that depend only on the chat's access, approval mode and workspace: the
// opening, the notes on the root folder, the GitHub link and the mode, and how the pieces are joined.
// Pure; safe on any thread.

namespace tavlen::app {

struct AppState;

using storage::AccessMode;
using storage::ApprovalMode;

inline constexpr std::string_view kPromptPieceSeparator = "\n\n---\n\n";

// The chat's approval mode as stored now; manual when the chat cannot be read. Takes the database lock.
ApprovalMode current_approval_mode(AppState& state, std::string_view session_id);
// The chat's access as stored now, at most `ceiling`; none when the chat cannot be read. Takes the
// database lock.
AccessMode current_access_mode(AppState& state, std::string_view session_id, AccessMode ceiling);

// Plan mode reads only: any access above none becomes ask.
AccessMode effective_access(AccessMode access, ApprovalMode approval);

// The opening of the prompt: who the model is, what it may do and what the user sees first.
// `effective` is never none here.
std::string prompt_opening(std::string_view workspace_name, AccessMode effective, ApprovalMode approval, bool git_on,
                           bool confine_commands);

// The root folder's unprotected entries as the chat began, at most 60 named; none when no entry is left.
std::optional<std::string> root_listing_note(std::span<const workspace::FolderEntry> entries);

// The note on the linked GitHub repository ("owner/name").
std::string github_note(std::string_view repository);

// The note on Auto, Plan or approvals-off mode; `access` is the access before Plan lowers it.
std::optional<std::string> mode_note(ApprovalMode approval, AccessMode access);

// The present pieces in order, with the separator between neighbours; "" when none is present.
std::string join_prompt_pieces(std::span<const std::optional<std::string>> pieces);

}  // namespace tavlen::app
