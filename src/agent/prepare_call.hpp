#pragma once

// One tool call of a model turned into a checked PreparedCall, or into the refusal that goes back to the
// model. Nothing runs and nothing is written: preparation reads the file system and, for a git read
// command in approval mode auto, asks git once whether its output could show a secret file.
// Synchronous and stateless; callers run it on a blocking thread, several at a time if they like.

#include <expected>
#include <filesystem>
#include <string_view>

#include "agent/prepare_error.hpp"
#include "agent/prepared_call.hpp"
#include "agent/tool_context.hpp"
#include "storage/chats.hpp"

namespace tavlen::agent {

using storage::ApprovalMode;

// The checks in this order, the first refusal ending the call: the name (byte for byte), the access
// mode, Git for the git tools, team leadership for the team tools, the arguments, then the tool's own
// preparation. `arguments` is the JSON text exactly as the model sent it; `approval` only decides
// whether a git read command is checked for secret files.
std::expected<PreparedCall, PrepareError> prepare_tool_call(const ToolContext& context, std::string_view name,
                                                            std::string_view arguments, AccessMode access,
                                                            ApprovalMode approval);

// The approval flags of a prepared command.
struct CommandFlags {
    bool git_secrets_risk = false;  // auto mode: a git read command whose output may show secret files
    bool cwd_protected = false;     // the working folder lies in a protected place
};

// `cwd` is the command's absolute working folder. Git is asked only in auto mode, and only for a read
// command.
CommandFlags command_flags(const ToolContext& context, std::string_view program, const std::vector<std::string>& args,
                           const std::filesystem::path& cwd, ApprovalMode approval);

}  // namespace tavlen::agent
