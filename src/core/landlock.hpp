#pragma once

// Landlock, the kernel's unprivileged file system confinement: a ruleset is built in this process from
// the folders a child may reach, and the child restricts itself to it between fork and exec (see
// ProcessRequest::landlock_ruleset). Whatever the child starts inherits the restriction and can never
// shed it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "core/unique_fd.hpp"

namespace tavlen::core {

// The highest Landlock ABI this kernel offers, 0 when it offers none (not built in, or not enabled at
// boot). Asked once per process; any thread.
int landlock_abi();

// The newest ABI whose rights this program knows; a newer kernel is used at this level.
inline constexpr int kNewestKnownLandlockAbi = 9;

// What a rule lets the child do beneath its path.
enum class PathAccess {
    // Read files, list folders, run programs.
    ReadRun,
    // Everything the ruleset handles: read, run, create, change, rename into and remove anything.
    Full,
    // A device file the child may read, write and send terminal requests (ioctl) to.
    Device,
    // Everything Full gives but connecting to the unix sockets beneath: a folder shared with the user's
    // other programs (/dev/shm), whose sockets are theirs.
    FullButSockets,
};

struct PathRule {
    std::filesystem::path path;
    PathAccess access = PathAccess::ReadRun;
};

// Whether a ruleset of `abi` refuses connecting to a named unix socket outside its Full rules; below it
// a confined child gets the socket filter of core/socket_filter.hpp instead.
inline bool landlock_confines_unix_sockets(int abi) { return abi >= 9; }

// The file system rights a ruleset of `abi` handles: everything the kernel can refuse at that level.
std::uint64_t landlock_handled_rights(int abi);

// Builds a ruleset of `abi` (1 up to kNewestKnownLandlockAbi; clamp the kernel's answer first) that
// refuses every handled right except those the rules give. A rule whose path does not exist is left out
// (nothing there to reach); a rule on a file gets only the rights a file can have. The ruleset is
// close-on-exec. Fails with the errno of the first system call that failed otherwise. Any thread.
std::expected<UniqueFd, int> build_landlock_ruleset(int abi, const std::vector<PathRule>& rules);

}  // namespace tavlen::core
