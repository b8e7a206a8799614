/*
 * Turns a refusal's kind into the fixed class name and the wording that the model is given.
 */
#include "agent/prepare_error.hpp"

#include "agent/tool_registry.hpp"

namespace tavlen::agent {

std::string_view PrepareError::class_name() const {
    switch (kind) {
        case Kind::UnknownTool: return "unknown_tool";
        case Kind::InvalidArguments: return "invalid_arguments";
        case Kind::NotAllowed: return "not_allowed";
        case Kind::Failed: return "failed";
    }
    // Covers a kind outside the enum, which would otherwise reach the end without a return.
    return "failed";
}

std::string PrepareError::display() const { return kind == Kind::UnknownTool ? unknown_tool_text(text) : text; }

}  // namespace tavlen::agent
