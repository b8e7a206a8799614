#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace tavlen::app {

// The fixed part of one model request, as the system-prompt builder makes it for one step of a reply.
struct PromptFrame {
    std::string system;                            // may be empty: then no system message is sent
    std::vector<Json> tools;                       // the tool definitions offered in this request
    std::optional<std::string> closing_user_text;  // appended as the last user message
    std::optional<std::uint32_t> num_ctx;          // the context size to ask the server for
};

}  // namespace tavlen::app
