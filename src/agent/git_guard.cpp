#include "agent/git_guard.hpp"

#include "core/fd_io.hpp"
#include "core/unique_fd.hpp"
#include "git/runner.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <set>

namespace tavlen::agent {

namespace {

namespace fs = std::filesystem;
using core::UniqueFd;

// A hooks folder holds a dozen files; this only bounds a folder a command filled before we looked.
constexpr std::size_t kMostEntries = 4096;
constexpr int kModulesDepth = 4;

enum class Kind { Absent, File, Link, Folder, Other };

struct Entry {
    std::string path;  // below the anchor folder, "/"-separated
    Kind kind = Kind::Absent;
    mode_t mode = 0;
    std::string data;           // a file's content or a link's target
    bool every_entry = false;   // a folder whose every entry is recorded too (hooks and below)
};

struct Look {
    Kind kind = Kind::Absent;
    struct stat st {};
};

Look look_at(int dir, const std::string& name) {
    Look out;
    if (dir < 0 || ::fstatat(dir, name.c_str(), &out.st, AT_SYMLINK_NOFOLLOW) != 0) return out;
    if (S_ISREG(out.st.st_mode)) {
        out.kind = Kind::File;
    } else if (S_ISLNK(out.st.st_mode)) {
        out.kind = Kind::Link;
    } else if (S_ISDIR(out.st.st_mode)) {
        out.kind = Kind::Folder;
    } else {
        out.kind = Kind::Other;
    }
    return out;
}

UniqueFd open_folder_at(int dir, const std::string& name) {
    return UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<std::string> read_file_at(int dir, const std::string& name) {
    // Non-blocking, so that a pipe planted in a file's place cannot hold the call.
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    std::string out;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string read_link_at(int dir, const std::string& name) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

std::vector<std::string> names_in(int dir) {
    std::vector<std::string> names;
    const int copy = ::dup(dir);
    if (copy < 0) return names;
    DIR* stream = ::fdopendir(copy);
    if (stream == nullptr) {
        ::close(copy);
        return names;
    }
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(stream);
    std::sort(names.begin(), names.end());
    return names;
}

// The folder that holds `path`'s last component, walked one component at a time from `anchor` without
// following links; an invalid descriptor when a component is missing or is not a real folder.
UniqueFd open_parent(int anchor, const std::string& path, std::string& leaf) {
    UniqueFd dir(::dup(anchor));
    std::string_view rest = path;
    for (std::size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
        if (!dir) return dir;
        dir = open_folder_at(dir.get(), std::string(rest.substr(0, slash)));
        rest.remove_prefix(slash + 1);
    }
    leaf = std::string(rest);
    return dir;
}

// Removes the entry and, for a folder, all below it, without following a link; `removed` hears each
// file (or empty folder) below `shown` that went.
void remove_at(int dir, const std::string& name, const std::string& shown,
               const std::function<void(const std::string&)>& removed) {
    const Look found = look_at(dir, name);
    if (found.kind == Kind::Absent) return;
    if (found.kind != Kind::Folder) {
        if (::unlinkat(dir, name.c_str(), 0) == 0) removed(shown);
        return;
    }
    bool reported = false;
    if (UniqueFd sub = open_folder_at(dir, name)) {
        for (const auto& child : names_in(sub.get())) {
            remove_at(sub.get(), child, shown + "/" + child, [&](const std::string& path) {
                reported = true;
                removed(path);
            });
        }
    }
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 && !reported) removed(shown);
}

std::atomic<unsigned> restore_count{0};

// Writes the recorded file or link under a new name beside the entry, then renames it into place, which
// replaces a file or link standing there without following it.
bool write_in_place(int dir, const std::string& leaf, const Entry& entry) {
    const std::string temp = fmt::format(".tavlen-restore-{}-{}", ::getpid(), restore_count.fetch_add(1));
    if (entry.kind == Kind::Link) {
        if (::symlinkat(entry.data.c_str(), dir, temp.c_str()) != 0) return false;
    } else {
        UniqueFd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return false;
        if (!core::write_all(fd.get(), entry.data) || ::fchmod(fd.get(), entry.mode) != 0) {
            ::unlinkat(dir, temp.c_str(), 0);
            return false;
        }
    }
    if (::renameat(dir, temp.c_str(), dir, leaf.c_str()) != 0) {
        ::unlinkat(dir, temp.c_str(), 0);
        return false;
    }
    return true;
}

bool same_as_recorded(int dir, const std::string& leaf, const Entry& entry) {
    const Look found = look_at(dir, leaf);
    if (found.kind != entry.kind) return false;
    switch (entry.kind) {
        case Kind::Absent:
            return true;
        case Kind::Folder:
            return (found.st.st_mode & 07777) == entry.mode;
        case Kind::File:
            return (found.st.st_mode & 07777) == entry.mode && read_file_at(dir, leaf) == entry.data;
        case Kind::Link:
            return read_link_at(dir, leaf) == entry.data;
        case Kind::Other:
            return true;  // a device or pipe the user keeps there: nothing to compare
    }
    return true;
}

// Puts one entry back; `removed` hears what went that the record did not hold.
void put_back(int dir, const std::string& leaf, const Entry& entry, const std::string& shown,
              const std::function<void(const std::string&)>& removed) {
    const Look found = look_at(dir, leaf);
    const auto ignore = [](const std::string&) {};
    switch (entry.kind) {
        case Kind::Absent:
            remove_at(dir, leaf, shown, removed);
            return;
        case Kind::Folder:
            if (found.kind != Kind::Folder) {
                remove_at(dir, leaf, shown, ignore);
                ::mkdirat(dir, leaf.c_str(), 0700);
            }
            ::fchmodat(dir, leaf.c_str(), entry.mode, 0);
            return;
        case Kind::File:
        case Kind::Link:
            if (found.kind == Kind::Folder || found.kind == Kind::Other) remove_at(dir, leaf, shown, ignore);
            write_in_place(dir, leaf, entry);
            return;
        case Kind::Other:
            return;
    }
}

void record_entry(int anchor, const std::string& path, bool every_entry, std::vector<Entry>& out) {
    if (out.size() >= kMostEntries) return;
    Entry entry{path};
    std::string leaf;
    UniqueFd parent = open_parent(anchor, path, leaf);
    const Look found = look_at(parent.get(), leaf);
    entry.kind = found.kind;
    entry.mode = found.st.st_mode & 07777;
    if (found.kind == Kind::File) {
        auto data = read_file_at(parent.get(), leaf);
        if (!data) entry.kind = Kind::Other;  // unreadable: leave it as it stands
        else entry.data = std::move(*data);
    } else if (found.kind == Kind::Link) {
        entry.data = read_link_at(parent.get(), leaf);
    }
    entry.every_entry = every_entry && found.kind == Kind::Folder;
    out.push_back(entry);
    if (!entry.every_entry) return;
    if (UniqueFd folder = open_folder_at(parent.get(), leaf))
        for (const auto& name : names_in(folder.get())) record_entry(anchor, path + "/" + name, true, out);
}

// The files of one git folder that decide what git runs.
std::vector<Entry> record_git_folder(int folder) {
    std::vector<Entry> entries;
    record_entry(folder, "config", false, entries);
    record_entry(folder, "config.worktree", false, entries);
    record_entry(folder, "info", false, entries);
    record_entry(folder, "info/attributes", false, entries);
    record_entry(folder, "hooks", true, entries);
    return entries;
}

// The same paths as a git folder that had none of them: what a new repository must not keep.
std::vector<Entry> absent_git_folder() {
    std::vector<Entry> entries;
    for (const char* path : {"config", "config.worktree", "info/attributes", "hooks"}) entries.push_back(Entry{path});
    return entries;
}

// Puts the entries back below `anchor`; gives the paths (below it) it put back.
std::vector<std::string> restore_entries(int anchor, const std::vector<Entry>& entries) {
    std::vector<std::string> changed;
    const auto note = [&](const std::string& path) {
        if (std::find(changed.begin(), changed.end(), path) == changed.end()) changed.push_back(path);
    };
    std::set<std::string> recorded;
    for (const auto& entry : entries) recorded.insert(entry.path);
    // Below a folder put back in place of something else, every entry is written again: the folder's
    // own line says it.
    std::string quiet_below;
    for (const auto& entry : entries) {
        std::string leaf;
        UniqueFd parent = open_parent(anchor, entry.path, leaf);
        if (!parent) continue;  // its folder is gone and was put back as absent, or never was
        if (!same_as_recorded(parent.get(), leaf, entry)) {
            const bool quiet = !quiet_below.empty() && entry.path.starts_with(quiet_below);
            if (!quiet && entry.kind == Kind::Folder && look_at(parent.get(), leaf).kind != Kind::Folder)
                quiet_below = entry.path + "/";
            bool heard = false;
            put_back(parent.get(), leaf, entry, entry.path, [&](const std::string& path) {
                heard = true;
                if (!quiet) note(path);
            });
            if (!heard && !quiet) note(entry.path);
        }
        if (!entry.every_entry) continue;
        // Entries the command added to a folder recorded whole.
        if (UniqueFd folder = open_folder_at(parent.get(), leaf)) {
            for (const auto& name : names_in(folder.get())) {
                const std::string path = entry.path + "/" + name;
                if (!recorded.contains(path)) remove_at(folder.get(), name, path, note);
            }
        }
    }
    return changed;
}

struct Anchor {
    UniqueFd folder;
    fs::path path;  // canonical, for the paths shown
    std::vector<Entry> entries;
};

// The canonical git folders of the repository `workspace` lies in: its own and the common one, the
// other work trees' and the submodules' folders.
std::vector<fs::path> repository_git_folders(const fs::path& workspace) {
    std::vector<fs::path> folders;
    auto run = git::run_git_plain(workspace, {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"});
    if (!run) return folders;
    const auto add = [&](const fs::path& path) {
        std::error_code ec;
        fs::path folder = fs::canonical(path, ec);
        if (!ec && fs::is_directory(folder, ec) &&
            std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(std::move(folder));
    };
    std::string_view rest = run->stdout_data;
    std::vector<fs::path> named;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty()) named.emplace_back(std::string(line));
    }
    for (const auto& folder : named) add(folder);
    if (named.empty()) return folders;
    const fs::path common = named.back();
    std::error_code ec;
    for (const auto& tree : fs::directory_iterator(common / "worktrees", ec)) add(tree.path());
    // Submodules keep their git folders below modules/, nested ones below their parent's modules/.
    const std::function<void(const fs::path&, int)> modules = [&](const fs::path& folder, int depth) {
        std::error_code walk;
        for (const auto& entry : fs::directory_iterator(folder, walk)) {
            if (!entry.is_directory(walk) || entry.is_symlink(walk)) continue;
            if (fs::exists(entry.path() / "HEAD", walk)) {
                add(entry.path());
                if (depth > 0) modules(entry.path() / "modules", depth - 1);
            } else if (depth > 0) {
                modules(entry.path(), depth - 1);  // a submodule named with a "/"
            }
        }
    };
    modules(common / "modules", kModulesDepth);
    return folders;
}

}  // namespace

struct GitGuard::State {
    fs::path workspace;
    UniqueFd root;          // the workspace folder
    Entry dot_git;          // the workspace's ".git" entry
    struct stat dot_git_st {};
    std::vector<Anchor> folders;
};

GitGuard::GitGuard() = default;
GitGuard::GitGuard(GitGuard&&) noexcept = default;
GitGuard& GitGuard::operator=(GitGuard&&) noexcept = default;
GitGuard::~GitGuard() = default;

GitGuard GitGuard::record(const fs::path& workspace) {
    GitGuard guard;
    auto state = std::make_unique<State>();
    std::error_code ec;
    state->workspace = fs::canonical(workspace, ec);
    if (ec) return guard;
    state->root = UniqueFd(::open(state->workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!state->root) return guard;
    std::vector<Entry> dot_git;
    record_entry(state->root.get(), ".git", false, dot_git);
    state->dot_git = dot_git.front();
    state->dot_git_st = look_at(state->root.get(), ".git").st;
    for (const auto& path : repository_git_folders(state->workspace)) {
        // Canonical, so no component is a link; the last one is opened without following one anyway.
        UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) continue;
        std::vector<Entry> entries = record_git_folder(folder.get());
        state->folders.push_back(Anchor{std::move(folder), path, std::move(entries)});
    }
    guard.state_ = std::move(state);
    return guard;
}

std::vector<std::string> GitGuard::restore() {
    std::vector<std::string> shown;
    if (!state_) return shown;
    State& s = *state_;
    const auto show = [&](const fs::path& path) {
        fs::path relative = path.lexically_relative(s.workspace);
        int climbs = 0;
        for (const auto& part : relative)
            if (part == "..") ++climbs;
        const std::string text = relative.empty() || climbs > 2 ? path.string() : relative.string();
        if (std::find(shown.begin(), shown.end(), text) == shown.end()) shown.push_back(text);
    };

    // The workspace's ".git" first: a command may have moved the git folder away and put a link, a file
    // pointing elsewhere or a new folder in its place.
    const int root = s.root.get();
    const Look now = look_at(root, ".git");
    const bool was_folder = s.dot_git.kind == Kind::Folder;
    const bool same_folder = was_folder && now.kind == Kind::Folder && now.st.st_dev == s.dot_git_st.st_dev &&
                             now.st.st_ino == s.dot_git_st.st_ino;
    if (was_folder && !same_folder) {
        show(s.workspace / ".git");
        const Anchor* original = nullptr;
        bool alive = false;
        for (const auto& anchor : s.folders) {
            struct stat st {};
            if (::fstat(anchor.folder.get(), &st) == 0 && st.st_dev == s.dot_git_st.st_dev &&
                st.st_ino == s.dot_git_st.st_ino) {
                original = &anchor;
                alive = st.st_nlink > 0;
            }
        }
        std::error_code ec;
        const fs::path moved =
            alive ? fs::read_symlink(fmt::format("/proc/self/fd/{}", original->folder.get()), ec) : fs::path();
        const bool moved_back =
            !moved.empty() && moved.is_absolute() &&
            (now.kind == Kind::Absent ? ::renameat(AT_FDCWD, moved.c_str(), root, ".git") == 0
                                      : ::renameat2(AT_FDCWD, moved.c_str(), root, ".git", RENAME_EXCHANGE) == 0);
        // Moved back, what took its place now stands where the command had moved the git folder.
        if (!moved_back && now.kind == Kind::Folder) {
            // The git folder is gone: the folder in its place keeps nothing of what git would run.
            if (UniqueFd folder = open_folder_at(root, ".git"))
                for (const auto& path : restore_entries(folder.get(), original ? original->entries : absent_git_folder()))
                    show(s.workspace / ".git" / path);
        } else if (!moved_back) {
            remove_at(root, ".git", ".git", [](const std::string&) {});
        }
    } else if (!was_folder && !same_as_recorded(root, ".git", s.dot_git)) {
        if (s.dot_git.kind == Kind::Absent && now.kind == Kind::Folder) {
            // A repository the command made: it may stay, but not with hooks or settings of its own.
            if (UniqueFd folder = open_folder_at(root, ".git"))
                for (const auto& path : restore_entries(folder.get(), absent_git_folder()))
                    show(s.workspace / ".git" / path);
        } else {
            put_back(root, ".git", s.dot_git, ".git", [](const std::string&) {});
            show(s.workspace / ".git");
        }
    }

    for (const auto& anchor : s.folders) {
        struct stat st {};
        if (::fstat(anchor.folder.get(), &st) != 0 || st.st_nlink == 0) continue;  // deleted: nothing runs it
        for (const auto& path : restore_entries(anchor.folder.get(), anchor.entries)) show(anchor.path / path);
    }
    state_.reset();
    return shown;
}

std::string undone_change_text(const std::string& path) {
    return fmt::format("the command changed {}; the change was undone", path);
}

}  // namespace tavlen::agent
