#include "workspace/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/guarded.hpp"

namespace tavlen::workspace {
namespace {

// The ignore files of one folder. Nodes form a chain from a folder to its ancestors; the walk owns it.
struct DirNode {
    std::shared_ptr<const DirNode> parent;
    std::string dir;              // absolute, without a trailing "/" (except "/" itself)
    bool has_git = false;         // holds ".git" (only looked for inside a repository)
    bool chain_has_git = false;   // this folder or one above it holds ".git"
    std::shared_ptr<const IgnoreRules> dot_ignore;
    std::shared_ptr<const IgnoreRules> gitignore;
    std::shared_ptr<const IgnoreRules> exclude;  // info/exclude of the repository whose ".git" is here
};

std::string join(std::string_view dir, std::string_view name) {
    std::string out;
    out.reserve(dir.size() + 1 + name.size());
    out += dir;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

// `path` relative to the folder `dir` that contains it.
std::string_view relative_to(std::string_view path, std::string_view dir) {
    if (dir == "/") return path.substr(1);
    return path.substr(dir.size() + 1);
}

bool lies_under(std::string_view path, std::string_view folder) {
    if (folder == "/") return path.starts_with('/');
    return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

std::string_view parent_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return path.size() > 1 ? path.substr(0, 1) : std::string_view{};
    return path.substr(0, slash);
}

std::string_view last_name(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool exists_following_links(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The first line of a small text file without its line end; empty when it cannot be read.
std::string first_line(const std::filesystem::path& path) {
    std::string line;
    if (FILE* f = ::fopen(path.c_str(), "re")) {
        char buf[4096];
        if (::fgets(buf, sizeof buf, f)) line = buf;
        ::fclose(f);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// The info/exclude file of the repository whose ".git" sits in `dir`: inside the ".git" folder, or, for
// a ".git" file (linked worktree, submodule), inside the common folder of the git folder it names.
std::shared_ptr<const IgnoreRules> read_info_exclude(const std::string& dir) {
    const std::string dot_git = join(dir, ".git");
    struct stat st {};
    if (::stat(dot_git.c_str(), &st) != 0) return nullptr;
    std::filesystem::path git_dir = dot_git;
    if (S_ISREG(st.st_mode)) {
        std::string line = first_line(dot_git);
        if (!line.starts_with("gitdir:")) return nullptr;
        std::string_view target = std::string_view(line).substr(7);
        while (!target.empty() && target.front() == ' ') target.remove_prefix(1);
        git_dir = std::filesystem::path(dir) / target;
        if (std::string common = first_line(git_dir / "commondir"); !common.empty()) git_dir /= common;
    } else if (!S_ISDIR(st.st_mode)) {
        return nullptr;
    }
    return read_ignore_file(git_dir / "info" / "exclude");
}

// The ignore files are read through the open folder `fd` when there is one, by path otherwise (the
// start folder's ancestors).
std::shared_ptr<const DirNode> make_node(std::shared_ptr<const DirNode> parent, std::string dir, int fd,
                                         bool has_dot_ignore, bool has_gitignore, bool has_dot_git, bool require_git) {
    auto node = std::make_shared<DirNode>();
    node->parent = std::move(parent);
    node->dir = std::move(dir);
    auto read = [&](const char* name) {
        return fd >= 0 ? read_ignore_file(fd, name) : read_ignore_file(join(node->dir, name));
    };
    if (has_dot_ignore) node->dot_ignore = read(".ignore");
    if (has_gitignore) node->gitignore = read(".gitignore");
    if (has_dot_git) {
        node->exclude = read_info_exclude(node->dir);
        node->has_git = require_git && exists_following_links(join(node->dir, ".git"));
    }
    node->chain_has_git = node->has_git || (node->parent && node->parent->chain_has_git);
    return node;
}

EntryType type_from_mode(mode_t mode) {
    if (S_ISREG(mode)) return EntryType::File;
    if (S_ISDIR(mode)) return EntryType::Folder;
    if (S_ISLNK(mode)) return EntryType::Symlink;
    return EntryType::Other;
}

}  // namespace

struct WalkFilterState {
    std::optional<std::string> fallback_root;  // the workspace root outside a repository
    core::Guarded<std::unordered_map<std::string, std::shared_ptr<const IgnoreRules>>> gitignore_cache;
};

bool walk_entry_filter(WalkFilterState& state, const WalkEntry& entry) {
    const std::string& path = entry.path.native();
    const std::string_view name = last_name(path);
    if (name == ".git" || name == ".DS_Store") return false;
    if (!state.fallback_root) return true;

    const std::string& root = *state.fallback_root;
    auto cache = state.gitignore_cache.lock();
    for (std::string_view folder = parent_of(path); !folder.empty() && lies_under(folder, root);
         folder = parent_of(folder)) {
        auto [it, added] = cache->try_emplace(std::string(folder));
        if (added) it->second = read_ignore_file(join(folder, ".gitignore"));
        if (it->second) {
            switch (it->second->match(relative_to(path, folder), entry.is_dir())) {
                case IgnoreMatch::Ignore: return false;
                case IgnoreMatch::Keep: return true;
                case IgnoreMatch::None: break;
            }
        }
        if (folder == "/") break;
    }
    return true;
}

struct Walk::Impl {
    struct Child {
        std::string name;
        unsigned char d_type;
    };
    struct Frame {
        std::shared_ptr<const DirNode> node;
        std::shared_ptr<const core::UniqueFd> fd;  // the folder itself, open for its children
        std::vector<Child> children;
        std::size_t next = 0;
        std::size_t depth = 0;  // the folder's own depth
    };

    std::string root;
    std::string start;
    int start_fd = -1;
    bool require_git = false;
    std::optional<std::size_t> max_depth;
    std::shared_ptr<WalkFilterState> filter;
    std::shared_ptr<const IgnoreRules> global;
    std::shared_ptr<const DirNode> above_start;  // the chain of the start folder's ancestors, if read

    bool started = false;
    std::vector<Frame> stack;
    static constexpr std::size_t kListingBytes = 32768;
    std::unique_ptr<char[]> listing;  // the entries of the folder being read, as the kernel gives them
    std::optional<std::pair<std::string, std::size_t>> pending;  // a folder to enter next, and its depth

    // Reads a folder's children and ignore files; an error item when the folder cannot be read. A folder
    // below the start is opened by its name in its parent's descriptor (the frame on top of the stack)
    // and never through a link: one that became a link since it was listed is not entered.
    std::optional<WalkError> enter(std::string dir, std::size_t depth) {
        const std::shared_ptr<const DirNode>& parent = stack.empty() ? above_start : stack.back().node;
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        // The last name is the end of `dir`, so it ends in a NUL.
        int fd = depth > 0        ? ::openat(stack.back().fd->get(), last_name(dir).data(), flags | O_NOFOLLOW)
                 : start_fd >= 0 ? ::openat(start_fd, ".", flags)
                                 : ::open(dir.c_str(), flags);
        if (fd < 0) return WalkError{dir, std::error_code(errno, std::generic_category())};
        Frame frame;
        frame.fd = std::make_shared<const core::UniqueFd>(fd);
        frame.depth = depth;
        // The entries are read straight from the open folder: a directory stream would take three more
        // system calls a folder (a second descriptor, its status and its closing), which on a tree of many
        // small folders are a good part of the walk.
        if (!listing) listing = std::make_unique_for_overwrite<char[]>(kListingBytes);
        bool dot_ignore = false, gitignore = false, dot_git = false;
        int err = 0;
        for (;;) {
            const ssize_t got = ::getdents64(fd, listing.get(), kListingBytes);
            if (got < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            if (got == 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const dirent64*>(listing.get() + at);
                at += e->d_reclen;
                std::string_view name = e->d_name;
                // An entry without an inode number is a deleted one, as the C library's reader skips it.
                if (e->d_ino == 0 || name == "." || name == "..") continue;
                if (name == ".ignore") dot_ignore = true;
                if (name == ".gitignore") gitignore = true;
                if (name == ".git") dot_git = true;
                frame.children.push_back({std::string(name), e->d_type});
            }
        }
        frame.node = make_node(parent, std::move(dir), fd, dot_ignore, gitignore, dot_git, require_git);
        std::string failed_dir = frame.node->dir;
        stack.push_back(std::move(frame));
        if (err != 0) return WalkError{failed_dir, std::error_code(err, std::generic_category())};
        return std::nullopt;
    }

    IgnoreMatch decide(const DirNode* parent, std::string_view path, bool is_dir) const {
        IgnoreMatch from_gitignore = IgnoreMatch::None, from_exclude = IgnoreMatch::None;
        const bool any_git = !require_git || parent->chain_has_git;
        bool saw_git = false;
        const DirNode* repository = nullptr;
        for (const DirNode* n = parent; n != nullptr; n = n->parent.get()) {
            const bool have_git_rules = n->gitignore || n->exclude;
            if (!n->dot_ignore && !have_git_rules && !n->has_git) continue;
            const std::string_view relative = relative_to(path, n->dir);
            if (n->dot_ignore) {
                // ".ignore" files outrank every other kind: the nearest one that matches decides.
                IgnoreMatch m = n->dot_ignore->match(relative, is_dir);
                if (m != IgnoreMatch::None) return m;
            }
            if (any_git && !saw_git) {
                if (from_gitignore == IgnoreMatch::None && n->gitignore)
                    from_gitignore = n->gitignore->match(relative, is_dir);
                if (from_exclude == IgnoreMatch::None && n->exclude)
                    from_exclude = n->exclude->match(relative, is_dir);
            }
            if (n->has_git) {
                saw_git = true;
                if (repository == nullptr) repository = n;
            }
        }
        if (from_gitignore != IgnoreMatch::None) return from_gitignore;
        if (from_exclude != IgnoreMatch::None) return from_exclude;
        if (any_git && global) {
            // Global rules read paths from the repository's top folder, or from the root outside one.
            std::string_view base = repository ? std::string_view(repository->dir) : std::string_view(root);
            if (lies_under(path, base) && path != base) return global->match(relative_to(path, base), is_dir);
        }
        return IgnoreMatch::None;
    }

    std::optional<WalkItem> next() {
        if (!started) {
            started = true;
            struct stat st {};
            if ((start_fd >= 0 ? ::fstat(start_fd, &st) : ::stat(start.c_str(), &st)) != 0)
                return WalkItem(std::unexpected(WalkError{start, std::error_code(errno, std::generic_category())}));
            WalkEntry entry{start, type_from_mode(st.st_mode), 0};
            if (entry.is_dir() && (!max_depth || *max_depth > 0)) pending.emplace(start, 0);
            return WalkItem(std::move(entry));
        }
        for (;;) {
            if (pending) {
                auto [dir, depth] = std::move(*pending);
                pending.reset();
                if (auto error = enter(std::move(dir), depth)) return WalkItem(std::unexpected(std::move(*error)));
            }
            if (stack.empty()) return std::nullopt;
            Frame& frame = stack.back();
            if (frame.next == frame.children.size()) {
                stack.pop_back();
                continue;
            }
            const Child& child = frame.children[frame.next++];
            std::string path = join(frame.node->dir, child.name);
            EntryType type;
            switch (child.d_type) {
                case DT_REG: type = EntryType::File; break;
                case DT_DIR: type = EntryType::Folder; break;
                case DT_LNK: type = EntryType::Symlink; break;
                case DT_UNKNOWN: {
                    struct stat st {};
                    if (::fstatat(frame.fd->get(), child.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                        return WalkItem(
                            std::unexpected(WalkError{path, std::error_code(errno, std::generic_category())}));
                    type = type_from_mode(st.st_mode);
                    break;
                }
                default: type = EntryType::Other; break;
            }
            const bool is_dir = type == EntryType::Folder;
            if (decide(frame.node.get(), path, is_dir) == IgnoreMatch::Ignore) continue;
            WalkEntry entry{std::move(path), type, frame.depth + 1, frame.fd};
            if (!walk_entry_filter(*filter, entry)) continue;
            if (is_dir && (!max_depth || entry.depth < *max_depth)) pending.emplace(entry.path.native(), entry.depth);
            return WalkItem(std::move(entry));
        }
    }
};

Walk::Walk(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Walk::Walk(Walk&&) noexcept = default;
Walk& Walk::operator=(Walk&&) noexcept = default;
Walk::~Walk() = default;

std::optional<WalkItem> Walk::next() { return impl_->next(); }

Walk WorkspaceWalker::run() const {
    auto impl = std::make_unique<Walk::Impl>();
    impl->root = root_.native();
    impl->start = start_.native();
    impl->start_fd = start_fd_;
    impl->require_git = inside_repository_;
    impl->max_depth = max_depth_;
    impl->filter = filter_;
    if (auto file = global_excludes_file(git_config_)) impl->global = read_ignore_file(*file);
    if (inside_repository_) {
        // Inside a repository the ignore files of the start folder's ancestors apply too.
        std::vector<std::string> ancestors;
        for (std::string_view dir = parent_of(impl->start); !dir.empty(); dir = parent_of(dir)) {
            ancestors.emplace_back(dir);
            if (dir == "/") break;
        }
        for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
            impl->above_start = make_node(impl->above_start, *it, -1, exists_following_links(join(*it, ".ignore")),
                                          exists_following_links(join(*it, ".gitignore")),
                                          exists_following_links(join(*it, ".git")), true);
        }
    }
    return Walk(std::move(impl));
}

WorkspaceWalker workspace_walker(const std::filesystem::path& root, const std::filesystem::path& start) {
    return workspace_walker(root, start, git_user_config_from_environment());
}

namespace {

// The path without "." segments or trailing separators, so that names join and compare as text.
std::filesystem::path tidy(const std::filesystem::path& path) {
    std::string text = path.lexically_normal().native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

WorkspaceWalker workspace_walker(const std::filesystem::path& root, const std::filesystem::path& start,
                                 const GitUserConfig& git_config) {
    WorkspaceWalker walker;
    walker.root_ = tidy(root);
    walker.start_ = tidy(start);
    walker.git_config_ = git_config;
    for (std::string_view dir = walker.root_.native(); !dir.empty(); dir = parent_of(dir)) {
        if (exists_following_links(join(dir, ".git"))) {
            walker.inside_repository_ = true;
            break;
        }
        if (dir == "/") break;
    }
    walker.filter_ = std::make_shared<WalkFilterState>();
    if (!walker.inside_repository_) walker.filter_->fallback_root = walker.root_.native();
    return walker;
}

}  // namespace tavlen::workspace
