#pragma once

// Runs a prepared command: one program, no shell, in its own process group with an environment rebuilt
// from a short table, watched for its time limit and the user's stop, its two output streams drained by
// a thread each; whatever it left running is killed before the call returns. Whether it may run at all
// was decided before: nothing here checks the program or its arguments again.

#include <atomic>
#include <expected>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "agent/command_sandbox.hpp"
#include "agent/prepared_call.hpp"
#include "agent/tool_output.hpp"
#include "agent/tool_paths.hpp"

namespace tavlen::agent {

// Where the child's environment comes from.
struct CommandEnvironment {
    std::string path;  // the child's PATH, which is also where the program is looked up
    EnvLookup lookup;  // this program's own environment, for the variables passed on
    CommandSandbox sandbox;  // what a confined command's ruleset is built from
};

// The line a confined command's result and card gain when the kernel refused it something: the run was
// restricted by Landlock, it failed, and its output carries the kernel's refusal (EACCES or EPERM).
inline constexpr std::string_view kKeptInsideText =
    "Tavlen keeps this command inside the project folder (Settings \u2192 Agent)";
// Why a command the user runs once outside the project from its card reaches outside.
inline constexpr std::string_view kRunOutsideOnceText =
    "Run once outside the project: Tavlen kept this command inside the project folder, and it failed there";

// Whether the output of a failed command carries the texts of EACCES or EPERM.
bool output_shows_refusal(std::string_view out, std::string_view err);

// The folders a git-style option names (--git-dir, --work-tree, -C, with the value attached after "=" or
// as the next argument), each joined to the folder the "-C" options before it moved to.
std::vector<std::filesystem::path> named_git_folders(const std::vector<std::string>& args,
                                                     const std::filesystem::path& working_folder);

// This process's environment, login_shell_path() and `sandbox`.
CommandEnvironment process_command_environment(const CommandSandbox& sandbox = process_command_sandbox());

// The child's whole environment, "NAME=value", in the table's order: PATH, TERM, NO_COLOR, the GIT_*
// values, the variables passed on (when set and valid UTF-8), GIT_WORK_TREE inside a repository, and the
// git configuration overrides that keep the repository's own settings from running programs. Blocks
// while git reads the repository's configuration.
std::vector<std::string> command_environment(const CommandAction& command, const CommandEnvironment& env);

// Runs the command. A command with `confined_to` runs, where the kernel offers Landlock, restricted to
// the folders of command_path_rules, with a private temporary folder (TMPDIR, TEMP and TMP) that is
// removed when the call ends. A non-zero exit, a time-out and a stop are results; only a program that
// cannot be started (or confined) is an error (failed). Blocks; meant for a blocking thread; any number at once.
// `started`, when given, is called once on the calling thread with the child's process id, which is also
// its process group's id, and the call's private temporary folder (empty when it has none), as soon as
// the child runs (see started_command_mark).
using CommandStarted = std::function<void(pid_t, const std::filesystem::path&)>;
std::expected<ToolOutput, ToolError> run_command(const CommandAction& command, const std::atomic<bool>& stop,
                                                 const CommandEnvironment& env, const CommandStarted& started = {});
std::expected<ToolOutput, ToolError> run_command(const CommandAction& command, const std::atomic<bool>& stop);

}  // namespace tavlen::agent
