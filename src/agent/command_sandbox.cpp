#include "agent/command_sandbox.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace tavlen::agent {
namespace {

namespace fs = std::filesystem;
using core::PathAccess;

// System folders a program needs to start and work: the programs and libraries themselves, their
// configuration (/etc), the kernel's views of processes and devices (/proc, /sys), and /dev for reading
// (random numbers, the devices below). Read and run, never write.
constexpr std::string_view kSystemFolders[] = {
    "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/opt", "/proc", "/sys", "/dev",
    // The programs of a Nix user's PATH are links into the store.
    "/nix/store",
    // /etc/resolv.conf is often a link to the resolver's file here; without it no name resolves.
    "/run/systemd/resolve",
};

// Devices a build writes to: the null sink, zero and full sources and terminals (a test runner may
// open a pseudo-terminal). Terminal requests (ioctl) are allowed on them, on no other device.
constexpr std::string_view kWritableDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty",
                                                 "/dev/ptmx", "/dev/pts"};

// POSIX shared memory and named semaphores (a test runner's worker pool) live in this memory-only
// folder; it holds none of the user's files.
constexpr std::string_view kSharedMemory = "/dev/shm";

bool is_within(const fs::path& inner, const fs::path& outer) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing "/" of the outer folder
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// A folder whose whole reading would open the home folder: "/" and the home folder itself or any
// folder holding it.
bool opens_home(const fs::path& folder, const fs::path& home) {
    return !home.empty() && is_within(home, folder);
}

}  // namespace

CommandSandbox process_command_sandbox() {
    CommandSandbox sandbox;
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        sandbox.home = home;
    } else if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        sandbox.home = entry->pw_dir;
    }
    sandbox.home = sandbox.home.lexically_normal();
    sandbox.landlock_abi = std::min(core::landlock_abi(), core::kNewestKnownLandlockAbi);
    return sandbox;
}

std::vector<core::PathRule> command_path_rules(const ConfinedCommand& command, const CommandSandbox& sandbox) {
    std::vector<core::PathRule> rules;
    std::error_code ec;
    fs::path home = sandbox.home.empty() ? fs::path() : fs::weakly_canonical(sandbox.home, ec);
    if (ec) home = sandbox.home.lexically_normal();
    for (std::string_view folder : kSystemFolders) rules.push_back({fs::path(folder), PathAccess::ReadRun});
    for (std::string_view device : kWritableDevices) rules.push_back({fs::path(device), PathAccess::Device});
    rules.push_back({fs::path(kSharedMemory), PathAccess::Full});

    // A folder read through its links (a rule holds what the path leads to), unless it would open the
    // root or the whole home folder: "/" itself, the home folder or any folder holding it.
    const auto add_readable = [&](const fs::path& folder) {
        std::error_code error;
        fs::path real = fs::weakly_canonical(folder, error);
        if (error || !real.is_absolute() || !real.has_relative_path() || opens_home(real, home)) return false;
        rules.push_back({real, PathAccess::ReadRun});
        return true;
    };

    // The folders of the child's PATH, so a program found there can run: with a folder named "bin" its
    // parent too, where version managers keep what their programs load (lib/, the interpreter's
    // packages, pyenv's versions behind its shims). A relative entry names no fixed folder and is left
    // out, as is every folder that would open the whole home folder (PATH holding ~ or /; the parent of
    // ~/bin is home) and ~/.local, the parent of ~/.local/bin, which holds ~/.local/share.
    std::string_view rest = command.child_path;
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const fs::path entry(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (!entry.is_absolute() || !add_readable(entry)) continue;
        const fs::path real = rules.back().path;
        const fs::path parent = real.parent_path();
        if (real.filename() == "bin" && !(!home.empty() && parent == home / ".local")) add_readable(parent);
    }

    if (!home.empty())
        for (std::string_view folder : kHomeToolchainFolders) add_readable(home / folder);

    rules.push_back({command.workspace, PathAccess::Full});
    rules.push_back({command.temp_folder, PathAccess::Full});
    for (const auto& folder : command.git_folders) rules.push_back({folder, PathAccess::Full});
    return rules;
}

}  // namespace tavlen::agent
