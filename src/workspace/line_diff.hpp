#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "workspace/diff_deadline.hpp"

namespace tavlen::workspace {

// The lines of a text, each with its own ending: a line feed, a carriage return followed by a line
// feed, or a lone carriage return. A last piece without an ending is a line too. The views point
// into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// Which lines an edit script deletes from the old side and inserts from the new side (one flag per
// line, 1 for changed). Unflagged lines of both sides pair up in order.
struct LineChanges {
    std::vector<char> deleted;
    std::vector<char> inserted;
};

// Compares two line lists, endings included. While `deadline` has not passed the script is a
// shortest one; once it has, every stretch still being compared becomes the deletion of all its old
// lines and the insertion of all its new ones. Runs of changes are then slid up and down to join
// neighbouring edits (deleted runs first, then inserted runs), which keeps the script's size.
LineChanges compare_lines(std::span<const std::string_view> old_lines, std::span<const std::string_view> new_lines,
                          const DiffDeadline& deadline);

}  // namespace tavlen::workspace
