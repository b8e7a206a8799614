#pragma once

// workspace_read: a text file of the workspace (or an approved file outside it) rendered for the model,
// at most 2000 lines and 64 KiB of them under a header naming the path and the range. Files up to the
// reader's 2 MiB limit are read whole; larger ones are streamed in 64 KiB chunks, holding one chunk and
// at most 64 KiB of collected text whatever their size, so a range of a file of any size can be read.
// Synchronous; runs on a blocking thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "agent/prepared_call.hpp"
#include "agent/tool_context.hpp"
#include "agent/tool_output.hpp"

namespace tavlen::agent {

inline constexpr std::uint64_t kReadLineLimit = 2000;

// Reads the file the prepared read names. Only a streamed read watches `stop` (after each chunk).
std::expected<ToolOutput, ToolError> run_workspace_read(const ToolContext& context, const ReadAction& read,
                                                        const std::atomic<bool>& stop);

// Renders the lines selected from `start` on (in order, without their line breaks) of a file of `total`
// lines. `cut` says that reading already cut some text short. `result` is the header alone; only the
// whole-file header ends in " line)" or " lines)", which tells a whole read from a partial one.
std::expected<ToolOutput, ToolError> format_read_result(std::string_view shown_path,
                                                        const std::vector<std::string>& lines, std::uint64_t start,
                                                        std::uint64_t total, bool cut);

}  // namespace tavlen::agent
