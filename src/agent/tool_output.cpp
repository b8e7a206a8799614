/*
 * Puts workspace failures and overlong texts into the forms tools answer with.
 */
#include "agent/tool_output.hpp"

#include "core/utf8.hpp"

namespace tavlen::agent {

ToolError workspace_failure(const workspace::WorkspaceError& error) {
    return ToolError::failed(workspace::workspace_error_message(error));
}

std::string cut_tool_text(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    text.resize(core::floor_char_boundary(text, limit));
    // Added after the cut, so the result can be longer than `limit`.
    text += "\n… (truncated)";
    return text;
}

}  // namespace tavlen::agent
