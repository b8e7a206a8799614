#pragma once

// The kernel's half of keeping commands inside the project. The rule checks (confine.hpp and its kin)
// refuse the command lines they know with a clear text; beneath them the child of run_command is
// restricted by Landlock before its program starts, so a command line the rules miss still cannot write
// outside the workspace nor read the user's other files. Which folders the child may reach is decided
// here, in one place.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/landlock.hpp"
#include "core/process.hpp"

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

// One place in the user's home that a build reads, relative to the home folder, and why. Only what
// toolchains install and what package managers download may be read: never the folders beside them that
// hold the user's tokens and settings with passwords (~/.cargo/credentials.toml, ~/.cargo/config.toml,
// ~/.m2/settings.xml, ~/.gradle/gradle.properties, ~/.npmrc, ~/.cache/huggingface/token and the like).
struct HomeGrant {
    std::string_view path;
    std::string_view why;
};

// Every such place (command_sandbox.cpp).
extern const std::span<const HomeGrant> kHomeGrants;

// The version managers' folders of a user's home: a PATH entry inside one opens it whole, since they
// keep the interpreters, libraries and packages their programs load beside their `bin` (pyenv's shims
// run ~/.pyenv/libexec and ~/.pyenv/versions). Any other `bin` in the home folder opens only itself, so
// a PATH entry ~/work/bin opens none of ~/work.
inline constexpr std::string_view kVersionManagerFolders[] = {
    ".pyenv", ".nvm", ".rbenv", ".sdkman", ".asdf", ".volta", ".goenv", ".jenv", ".nodenv", ".local/share/mise",
    ".bun",
    // npm's and yarn's global prefixes as their guides set them up: their bin holds links into lib.
    ".npm-global", ".yarn"};

// Where a confined command runs: the folders its ruleset is built from.
struct ConfinedCommand {
    std::filesystem::path workspace;    // canonical workspace root: read, write, run
    std::filesystem::path temp_folder;  // the call's private temporary folder: read, write, run
    std::string_view child_path;        // the child's PATH, ":"-separated
    // The repository's git folders when they lie outside the workspace (a workspace in a sub-folder of
    // its repository, a linked work tree): git in the workspace must read and write them.
    std::vector<std::filesystem::path> git_folders;
    // Files the child reads besides: the attributes file Tavlen generates for git (it marks the files
    // that may hold secrets so git shows no diff of them).
    std::vector<std::filesystem::path> readable_files;
};

// Every path rule of a confined command's ruleset, for `sandbox.home`. Paths that do not exist are left
// in; building the ruleset skips them.
std::vector<core::PathRule> command_path_rules(const ConfinedCommand& command, const CommandSandbox& sandbox);

// The files of the child's environment it must read: the value of a git configuration override
// core.attributesFile (GIT_CONFIG_KEY_n / GIT_CONFIG_VALUE_n), when there is one.
std::vector<std::filesystem::path> environment_files(const std::vector<std::string>& environment);

// The name every call's private temporary folder starts with, in the system's temporary folder.
inline constexpr std::string_view kCommandTempPrefix = "tavlen-command-";

// What a later start of the program needs to settle a command that was still running when the program
// ended (killed outright, say): its process group's mark (core::process_group_mark) followed by the
// call's private temporary folder. None when the group is gone already.
std::optional<std::string> started_command_mark(pid_t group, const std::filesystem::path& temp_folder);

// Ends what the marked command left running (core::end_marked_process_group) and removes its private
// temporary folder; a folder whose name is not one of those calls' is never touched.
void settle_started_command(std::string_view mark);

// The names in the shared memory folder (/dev/shm) that this user owns. A confined command may write
// there (test runners' worker pools keep their semaphores and shared memory there) and nothing tells
// its files from other programs' afterwards, so they are listed rather than removed.
std::vector<std::string> owned_shared_memory(const std::filesystem::path& folder = "/dev/shm");

// "the command left files in /dev/shm: {names}" for the names of `after` not in `before` (both sorted)
// that no running process holds open or mapped (another program's), or empty when there are none.
std::string shared_memory_note(const std::vector<std::string>& before, const std::vector<std::string>& after,
                               const std::filesystem::path& folder = "/dev/shm");

// Sets what the kernel holds a confined child to besides its ruleset: no capabilities, and where
// Landlock cannot refuse named unix sockets, no unix socket at all.
void confine_process(core::ProcessRequest& request, const CommandSandbox& sandbox);

}  // namespace tavlen::agent
