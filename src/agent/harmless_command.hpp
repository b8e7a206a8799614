#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agent/confine.hpp"
#include "storage/tool_actions.hpp"

// Which run_command calls may run without asking in the auto approval mode: version probes, builds,
// type checks, lints and test runs of known tools with options that change neither what runs nor where
// output goes, and git commands that only read. Everything here is pure: it looks only at the texts,
// reads no file and runs nothing; safe on any thread. Anything not recognised is not harmless.

namespace tavlen::agent {

// Whether the call's preview is a command that may run without asking. Anything but a command preview
// is not harmless. The command is judged as the runner will start it (git's read guard options already
// added).
bool is_harmless_command(const std::optional<storage::ActionPreview>& preview);

// ---- git reads ----

// Pickaxe searches, and long options (or git's accepted abbreviations of them) that write output
// elsewhere, run external diff or text-conversion programs, or read outside the repository.
bool git_args_unsafe(Args args);

// The index of the first argument from `start` on that asks git log for a line range ("-L...").
std::optional<std::size_t> next_git_log_range(Args args, std::size_t start = 0);

// Options that print binary files as text.
bool git_args_force_text(Args args);

// No revision argument before "--" could name a file's content (an object id, revision:path, ^{...}).
bool are_revision_arguments(Args args);
bool revision_may_show_file(std::string_view piece);

// ---- Shared tests of single arguments ----

// node's options that run code or load modules, and data: URLs anywhere in the argument.
bool node_arg_runs_code(std::string_view arg);

// The last path component of an argument without glob characters; none when it has them or is empty.
std::optional<std::string_view> test_file_name(std::string_view arg);

// Relative, no drive or URL colon, no home folder and no ".." component; "" passes.
bool is_plain_relative_path(std::string_view path);

// A file name a unittest discovery pattern may be: test*, *test.py, *tests.py (ASCII case ignored).
bool is_python_test_file(std::string_view name);

// A module or folder name that reads as a test: test*, *test, *tests (ASCII case ignored).
bool is_test_named(std::string_view part);

}  // namespace tavlen::agent
