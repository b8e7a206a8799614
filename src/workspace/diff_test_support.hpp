#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "workspace/diff_deadline.hpp"

// Deadlines and git oracles shared by the diff tests.
namespace tavlen::workspace::test_support {

DiffDeadline never();
DiffDeadline already_passed();
// A deadline whose clock reads as passed from its `reads`-th reading on.
DiffDeadline passing_after(int reads);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view data);

// Writes `old_text` to dir/name (or removes it: a new file), applies `diff` with `git apply` in dir
// and checks that the file then holds exactly `new_text`.
::testing::AssertionResult git_applies(const std::filesystem::path& dir, const std::string& name,
                                       const std::optional<std::string>& old_text, const std::string& diff,
                                       const std::string& new_text);

// Added and deleted lines of `git diff --no-index --numstat --minimal` between two texts.
std::pair<std::uint32_t, std::uint32_t> git_numstat(const std::filesystem::path& dir, const std::string& old_text,
                                                    const std::string& new_text);

}  // namespace tavlen::workspace::test_support
