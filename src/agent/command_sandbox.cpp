#include "agent/command_sandbox.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <iterator>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>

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

// The user's git configuration: git refuses to run at all when a file of it exists but cannot be read.
// These hold settings, not passwords (those live in ~/.git-credentials, which stays closed).
constexpr std::string_view kGitConfigFiles[] = {".gitconfig", ".config/git/config", ".config/git/attributes",
                                                ".config/git/ignore"};

constexpr HomeGrant kHomeGrantTable[] = {
    {".cargo/bin", "cargo, rustc's proxies and the programs cargo install put there"},
    {".cargo/registry", "the crates builds downloaded, and their sources"},
    {".cargo/git", "crates builds took from git repositories"},
    {".rustup/toolchains", "the Rust compilers and standard libraries"},
    {".rustup/settings.toml", "which toolchain rustup's proxies run by default"},
    {".m2/repository", "Maven's downloaded artifacts"},
    {".gradle/caches", "Gradle's downloaded dependencies and its build cache"},
    {".gradle/wrapper", "the Gradle versions the wrapper downloaded"},
    {".npm/_cacache", "npm's package cache, which npm ci --offline installs from"},
    {".cache/pip", "pip's downloaded wheels"},
    {".cache/uv", "uv's downloaded packages"},
    {".cache/go-build", "Go's build cache"},
    {".cache/ccache", "ccache's compiled objects"},
    {".ccache", "ccache's compiled objects, where older set-ups keep them"},
    {".cache/yarn", "yarn's package cache"},
    {".cache/node-gyp", "the Node.js headers native npm packages build against"},
    {".cache/bazel", "Bazel's output and repository cache"},
    {"go/pkg/mod", "Go's module cache"},
    {".local/lib", "Python packages installed with pip --user"},
};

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

// What a folder of PATH opens besides itself. A version manager's folder opens whole (pyenv's shims run
// ~/.pyenv/libexec and ~/.pyenv/versions; nvm's node loads its lib/ beside bin/). Any other folder named
// "bin" opens its parent where that is outside the home folder (a system or shared toolchain,
// /usr/local/go, /opt/…) or a Python virtual environment. In the home folder nothing else: a PATH entry
// ~/work/bin opens none of ~/work.
std::optional<fs::path> opened_beside(const fs::path& entry, const fs::path& home) {
    if (!home.empty()) {
        for (std::string_view manager : kVersionManagerFolders)
            if (is_within(entry, home / manager)) return home / manager;
    }
    if (entry.filename() != "bin") return std::nullopt;
    const fs::path parent = entry.parent_path();
    if (home.empty() || !is_within(parent, home)) return parent;
    std::error_code ec;
    if (fs::is_regular_file(parent / "pyvenv.cfg", ec)) return parent;
    return std::nullopt;
}

}  // namespace

const std::span<const HomeGrant> kHomeGrants{kHomeGrantTable};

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
    rules.push_back({fs::path(kSharedMemory), PathAccess::FullButSockets});

    // A folder read through its links (a rule holds what the path leads to), unless it would open the
    // root or the whole home folder: "/" itself, the home folder or any folder holding it.
    const auto add_readable = [&](const fs::path& folder) {
        std::error_code error;
        fs::path real = fs::weakly_canonical(folder, error);
        if (error || !real.is_absolute() || !real.has_relative_path() || opens_home(real, home)) return false;
        rules.push_back({real, PathAccess::ReadRun});
        return true;
    };

    // The folders of the child's PATH, so a program found there can run, and what its programs load
    // beside it where that is a toolchain's own (opened_beside). A relative entry names no fixed folder
    // and is left out, as is every folder that would open the whole home folder (PATH holding ~ or /).
    std::string_view rest = command.child_path;
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const fs::path entry(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (!entry.is_absolute() || !add_readable(entry)) continue;
        if (const auto beside = opened_beside(rules.back().path, home)) add_readable(*beside);
    }

    if (!home.empty()) {
        for (const HomeGrant& grant : kHomeGrants) add_readable(home / grant.path);
        for (std::string_view file : kGitConfigFiles) add_readable(home / file);
    }
    for (const auto& file : command.readable_files) add_readable(file);

    rules.push_back({command.workspace, PathAccess::Full});
    rules.push_back({command.temp_folder, PathAccess::Full});
    for (const auto& folder : command.git_folders) rules.push_back({folder, PathAccess::Full});
    return rules;
}

std::vector<fs::path> environment_files(const std::vector<std::string>& environment) {
    const auto value_of = [&](std::string_view name) -> std::optional<std::string_view> {
        for (std::string_view entry : environment)
            if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
                return entry.substr(name.size() + 1);
        return std::nullopt;
    };
    std::vector<fs::path> files;
    for (std::size_t i = 0;; ++i) {
        const auto key = value_of("GIT_CONFIG_KEY_" + std::to_string(i));
        if (!key) break;
        std::string lower(*key);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto value = value_of("GIT_CONFIG_VALUE_" + std::to_string(i));
        if (lower == "core.attributesfile" && value && value->starts_with("/")) files.emplace_back(std::string(*value));
    }
    return files;
}

void confine_process(core::ProcessRequest& request, const CommandSandbox& sandbox) {
    request.drop_capabilities = true;
    request.refuse_unix_sockets = !core::landlock_confines_unix_sockets(sandbox.landlock_abi);
}

}  // namespace tavlen::agent

namespace tavlen::agent {

std::optional<std::string> started_command_mark(pid_t group, const std::filesystem::path& temp_folder) {
    auto mark = core::process_group_mark(group);
    if (mark && !temp_folder.empty()) *mark += " " + temp_folder.string();
    return mark;
}

std::vector<std::string> owned_shared_memory(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st;
        if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid == ::geteuid()) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// The files of `candidates` that a running process holds open or mapped: those belong to a program still
// running (a browser, another test run), not to a command all of whose processes have ended.
std::set<fs::path> in_use(const std::vector<fs::path>& candidates) {
    std::set<fs::path> used;
    std::error_code ec;
    for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
        const std::string pid = proc->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fd_error;
        for (fs::directory_iterator fd(proc->path() / "fd", fd_error), fd_end; !fd_error && fd != fd_end;
             fd.increment(fd_error)) {
            std::error_code link_error;
            const fs::path target = fs::read_symlink(fd->path(), link_error);
            if (!link_error && std::find(candidates.begin(), candidates.end(), target) != candidates.end())
                used.insert(target);
        }
        std::ifstream maps(proc->path() / "maps");
        for (std::string line; std::getline(maps, line);) {
            const std::size_t at = line.find('/');
            if (at == std::string::npos) continue;
            const fs::path mapped = line.substr(at);
            if (std::find(candidates.begin(), candidates.end(), mapped) != candidates.end()) used.insert(mapped);
        }
    }
    return used;
}

}  // namespace

std::string shared_memory_note(const std::vector<std::string>& before, const std::vector<std::string>& after,
                               const fs::path& folder) {
    std::vector<std::string> left;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(left));
    if (left.empty()) return {};
    std::vector<fs::path> files;
    for (const auto& name : left) files.push_back(folder / name);
    const std::set<fs::path> used = in_use(files);
    std::erase_if(left, [&](const std::string& name) { return used.contains(folder / name); });
    if (left.empty()) return {};
    std::string names;
    for (const auto& name : left) names += (names.empty() ? "" : ", ") + name;
    return "the command left files in /dev/shm: " + names;
}

void settle_started_command(std::string_view mark) {
    core::end_marked_process_group(mark);
    // The folder is all that follows the group's three fields.
    std::size_t at = 0;
    for (int field = 0; field < 3 && at != std::string_view::npos; ++field) {
        at = mark.find(' ', at);
        if (at != std::string_view::npos) ++at;
    }
    if (at == std::string_view::npos || at >= mark.size()) return;
    const fs::path folder{std::string(mark.substr(at))};
    std::error_code ec;
    if (!folder.is_absolute() || !folder.filename().string().starts_with(kCommandTempPrefix) ||
        !fs::is_directory(fs::symlink_status(folder, ec)))
        return;
    fs::remove_all(folder, ec);
}

}  // namespace tavlen::agent
