#pragma once

// The paths a model writes, in every spelling (backslashes, "./", "~", absolute, through links), turned
// into what the tools work with. Synchronous; runs on the blocking thread of the call's preparation and
// only reads the file system.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/prepare_error.hpp"
#include "agent/tool_context.hpp"
#include "storage/tool_actions.hpp"

namespace tavlen::agent {

// The one text form in which tool paths are compared and used as keys: white space trimmed at both
// ends, "\" as "/", empty and "." segments dropped, a leading "/" kept, ".." kept as written. Pure.
std::string normalize_path_text(std::string_view text);

// The workspace-relative spelling of a path as the file system has it, for a path that need not exist
// yet: the longest existing part is resolved (a folder link inside the workspace becomes its real
// place), the missing rest kept as written. A path that is absolute, holds "..", or resolves outside the
// root comes back normalised and unresolved.
std::string workspace_relative_path(const std::filesystem::path& root, std::string_view text);

// A read or listing of one place outside the project, which the user must approve.
struct OutsideTarget {
    std::filesystem::path folder;  // canonical: the listed folder, or the folder holding the read file
    std::string name;              // the file's name for a read, "" for a listing
    std::string path_text;         // the canonical target as display text
    storage::ActionPreview preview;  // kind outside, with path_text and reason
    std::string reason;              // "{path_text} is outside the project"
};

// The value of an environment variable, or none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
std::optional<std::string> process_env(const char* name);

// For workspace_list (wants_folder) and workspace_read: none when the path is the workspace's business
// (inside, or outside reads are off, or a missing path the workspace rules will answer), else the
// outside target. "~" is the home folder (HOME, else USERPROFILE, from `env`). Outside secret files and
// key folders are refused whatever the user would approve.
std::expected<std::optional<OutsideTarget>, PrepareError> resolve_tool_path(const ToolContext& context,
                                                                            std::string_view text, bool wants_folder,
                                                                            const EnvLookup& env = process_env);

inline constexpr std::uint64_t kToolReadLimitMb = 2;

// The current text of a workspace file that a tool is about to change, without a byte order mark; or
// the refusal for the model (secret, over 2 MiB, not text, or the workspace rules' message).
std::expected<std::string, PrepareError> read_text_for_tool(const std::filesystem::path& root, std::string_view text);

}  // namespace tavlen::agent
