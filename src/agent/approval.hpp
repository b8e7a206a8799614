#pragma once

#include <string_view>

#include "agent/prepared_call.hpp"
#include "storage/chats.hpp"

// Whether a prepared tool call runs at once or waits for the user's answer. Pure: reads no file, takes
// no lock, never fails; safe on any thread. The mode is the chat's (or task's) mode as read for this call.

namespace tavlen::agent {

using storage::ApprovalMode;

// True when the call waits for the user. A call that reaches outside the project always waits.
bool needs_approval(const PreparedCall& call, ApprovalMode mode);

// The decision stored on a tool action that ran without asking: "auto" for reads, otherwise the mode's
// name.
std::string_view approval_decision_word(ToolCategory category, ApprovalMode mode);

}  // namespace tavlen::agent
