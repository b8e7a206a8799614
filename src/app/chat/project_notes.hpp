#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// The project's notes for contributors (AGENTS.md, else CLAUDE.md at the workspace root), cut to a budget
// that follows the model's window and framed so that the model takes them as conventions, not as orders.

namespace tavlen::app {

inline constexpr std::size_t kProjectNotesMaxBytes = 16384;

// The framed notes, or none when neither file gives text. Never fails: a missing, unreadable, binary,
// protected, too large or blank file moves on to the next name. `window` is the model's scaled window in
// tokens when known; the budget is half of it in bytes, at most 16384. Reads at most two files through
// the workspace's path rules; call it on a blocking thread.
std::optional<std::string> read_project_notes(const std::filesystem::path& root, std::optional<std::uint32_t> window);

}  // namespace tavlen::app
