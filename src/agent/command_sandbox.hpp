#pragma once

// The kernel's half of keeping commands inside the project. The rule checks (confine.hpp and its kin)
// refuse the command lines they know with a clear text; beneath them the child of run_command is
// restricted by Landlock before its program starts, so a command line the rules miss still cannot write
// outside the workspace nor read the user's other files. Which folders the child may reach is decided
// here, in one place.

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/landlock.hpp"

namespace tavlen::agent {

// What the ruleset is built from besides the workspace. Test seams: the shipped program always uses
// process_command_sandbox().
struct CommandSandbox {
    // The user's home folder. Of it only the toolchain folders below (and folders on the child's PATH)
    // may be read; empty when no home is known.
    std::filesystem::path home;
    // The Landlock ABI the ruleset is built for; 0 when the kernel does not confine commands, which then
    // run under the rule checks alone.
    int landlock_abi = 0;
};

// HOME (else the password database's home folder) and the kernel's own Landlock ABI, clamped to the
// newest this program knows. Any thread.
CommandSandbox process_command_sandbox();

// The folders of a user's home that language toolchains install their compilers, packages and caches
// in: a build reads them, so they stay readable. Written relative to the home folder.
inline constexpr std::string_view kHomeToolchainFolders[] = {".cargo", ".rustup", ".npm",   ".cache",
                                                             ".local/lib", ".m2", ".gradle", "go"};

// Where a confined command runs: the folders its ruleset is built from.
struct ConfinedCommand {
    std::filesystem::path workspace;    // canonical workspace root: read, write, run
    std::filesystem::path temp_folder;  // the call's private temporary folder: read, write, run
    std::string_view child_path;        // the child's PATH, ":"-separated
    // The repository's git folders when they lie outside the workspace (a workspace in a sub-folder of
    // its repository, a linked work tree): git in the workspace must read and write them.
    std::vector<std::filesystem::path> git_folders;
};

// Every path rule of a confined command's ruleset, for `sandbox.home`. Paths that do not exist are left
// in; building the ruleset skips them.
std::vector<core::PathRule> command_path_rules(const ConfinedCommand& command, const CommandSandbox& sandbox);

}  // namespace tavlen::agent
