#include "core/landlock.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tavlen::core {
namespace {

// The system's header may be older than the kernel; the rights and fields it lacks are fixed by the
// kernel's ABI, so they are spelled out here.
constexpr std::uint64_t kExecute = 1ULL << 0;
constexpr std::uint64_t kWriteFile = 1ULL << 1;
constexpr std::uint64_t kReadFile = 1ULL << 2;
constexpr std::uint64_t kReadDir = 1ULL << 3;
constexpr std::uint64_t kRefer = 1ULL << 13;
constexpr std::uint64_t kTruncate = 1ULL << 14;
constexpr std::uint64_t kIoctlDev = 1ULL << 15;
constexpr std::uint64_t kResolveUnix = 1ULL << 16;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr std::uint64_t kScopeSignal = 1ULL << 1;
constexpr unsigned kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

// What each ABI adds, and what of it the ruleset handles:
//   1: run, write, read, list, remove folders and files, make devices, folders, files, sockets, fifos,
//      links (bits 0 to 12): all handled.
//   2: REFER, linking or renaming a file into another folder: handled, so nothing is moved out of the
//      workspace into a place the child may not write.
//   3: TRUNCATE, cutting a file without opening it for writing: handled.
//   4: TCP bind and connect: not handled. The promise is about files; builds fetch packages.
//   5: IOCTL_DEV, requests to device files: handled, allowed on the terminal-like devices only.
//   6: scopes: abstract unix sockets and signals to processes outside the child's own tree: both
//      handled, so a child cannot talk a program outside the ruleset into acting for it, nor signal it.
//   7: logging of refusals: no new rights.
//   8: restricting every thread of a process at once: no new rights.
//   9: RESOLVE_UNIX, connecting to a named unix socket: handled, allowed only where a rule gives Full
//      (the workspace, the call's temporary folder), so the session bus, an SSH agent and any other
//      socket of the user's stay out of reach.
std::uint64_t fs_rights(int abi) {
    std::uint64_t rights = (1ULL << 13) - 1;
    if (abi >= 2) rights |= kRefer;
    if (abi >= 3) rights |= kTruncate;
    if (abi >= 5) rights |= kIoctlDev;
    if (abi >= 9) rights |= kResolveUnix;
    return rights;
}

constexpr std::uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

struct RulesetAttr {
    std::uint64_t handled_access_fs = 0;
    std::uint64_t handled_access_net = 0;
    std::uint64_t scoped = 0;
};

struct PathBeneathAttr {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
} __attribute__((packed));

std::uint64_t rights_of(PathAccess access, std::uint64_t handled) {
    switch (access) {
        case PathAccess::ReadRun:
            return (kExecute | kReadFile | kReadDir) & handled;
        case PathAccess::Full:
            return handled;
        case PathAccess::Device:
            return (kReadFile | kWriteFile | kTruncate | kIoctlDev) & handled;
        case PathAccess::FullButSockets:
            return handled & ~kResolveUnix;
    }
    return 0;
}

}  // namespace

int landlock_abi() {
    static const int abi = [] {
        const long r = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
        return r < 0 ? 0 : static_cast<int>(r);
    }();
    return abi;
}

std::uint64_t landlock_handled_rights(int abi) { return fs_rights(abi); }

std::expected<UniqueFd, int> build_landlock_ruleset(int abi, const std::vector<PathRule>& rules) {
    abi = std::clamp(abi, 1, kNewestKnownLandlockAbi);
    RulesetAttr attr;
    attr.handled_access_fs = fs_rights(abi);
    if (abi >= 6) attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    // A kernel reads only the fields its ABI knows; the size tells it how many are given.
    const std::size_t size = abi >= 6 ? sizeof attr : sizeof attr.handled_access_fs;
    const long made = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0U);
    if (made < 0) return std::unexpected(errno);
    UniqueFd ruleset(static_cast<int>(made));
    ::fcntl(ruleset.get(), F_SETFD, FD_CLOEXEC);

    for (const auto& rule : rules) {
        UniqueFd at(::open(rule.path.c_str(), O_PATH | O_CLOEXEC));
        if (!at) {
            if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP) continue;
            return std::unexpected(errno);
        }
        struct stat st;
        if (::fstat(at.get(), &st) != 0) return std::unexpected(errno);
        std::uint64_t allowed = rights_of(rule.access, attr.handled_access_fs);
        if (!S_ISDIR(st.st_mode)) allowed &= kFileRights;
        if (allowed == 0) continue;
        PathBeneathAttr beneath{allowed, at.get()};
        if (::syscall(SYS_landlock_add_rule, ruleset.get(), kRulePathBeneath, &beneath, 0U) != 0)
            return std::unexpected(errno);
    }
    return ruleset;
}

}  // namespace tavlen::core
