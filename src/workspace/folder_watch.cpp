#include "workspace/folder_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "core/unique_fd.hpp"
#include "workspace/walker.hpp"

namespace tavlen::workspace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// Git's refs live a few folders deep ("refs/heads/task/x"); deeper ones are left alone.
constexpr int kRefDepth = 6;

std::string join_relative(const std::string& folder, std::string_view name) {
    return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

}  // namespace

struct FolderWatch::Impl {
    fs::path root;
    Listener listener;
    FolderWatchTiming timing;
    core::UniqueFd inotify;
    core::UniqueFd stop;
    // What each watch descriptor stands for: a folder of the workspace relative to the root, or one of
    // the repository's folders.
    struct Watched {
        std::string relative;
        bool git = false;
    };
    std::map<int, Watched> watches;
    bool limit_told = false;
    std::thread thread;

    FolderChanges pending;
    std::set<std::string> pending_paths;
    std::optional<Clock::time_point> first_pending;
    Clock::time_point last_event;

    void add_watch(const fs::path& folder, std::string relative, bool git) {
        const int wd = inotify_add_watch(inotify.get(), folder.c_str(), kFolderMask);
        if (wd < 0) {
            // ENOENT: gone since it was listed. The watch limit is told once; the rest still works.
            if (errno == ENOSPC && !limit_told) {
                limit_told = true;
                std::fprintf(stderr, "workspace watch %s: the inotify watch limit is reached; some folders are not followed\n",
                             root.c_str());
            }
            return;
        }
        watches[wd] = Watched{std::move(relative), git};
    }

    // Watches `folder` (kept by the walker, relative `relative`) and every folder below it the walker keeps.
    void add_tree(const fs::path& folder, const std::string& relative) {
        add_watch(folder, relative, false);
        Walk walk = workspace_walker(root, folder).run();
        while (auto item = walk.next()) {
            // The start folder comes first, at depth 0; it is watched above.
            if (!*item || !(*item)->is_dir() || (*item)->depth == 0) continue;
            const auto& path = (*item)->path;
            add_watch(path, path.lexically_relative(root).generic_string(), false);
        }
    }

    // A folder that appeared in the watched folder `parent`: followed when the walker keeps it.
    void folder_appeared(const std::string& parent, std::string_view name) {
        const fs::path parent_path = parent.empty() ? root : root / parent;
        WorkspaceWalker walker = workspace_walker(root, parent_path);
        walker.set_max_depth(1);
        Walk walk = walker.run();
        while (auto item = walk.next()) {
            if (*item && (*item)->depth == 1 && (*item)->is_dir() && (*item)->path.filename() == name) {
                add_tree((*item)->path, join_relative(parent, name));
                return;
            }
        }
    }

    void add_git_tree(const fs::path& folder, const std::string& relative, int depth) {
        add_watch(folder, relative, true);
        if (depth >= kRefDepth) return;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec))
                add_git_tree(it->path(), relative + "/" + it->path().filename().string(), depth + 1);
        }
    }

    void forget_below(const std::string& relative) {
        const std::string prefix = relative + "/";
        for (auto it = watches.begin(); it != watches.end();) {
            if (!it->second.git && (it->second.relative == relative || it->second.relative.starts_with(prefix))) {
                inotify_rm_watch(inotify.get(), it->first);
                it = watches.erase(it);
            } else {
                ++it;
            }
        }
    }

    void note(const inotify_event& ev) {
        if (ev.mask & IN_Q_OVERFLOW) {
            pending.overflowed = true;
            return;
        }
        auto found = watches.find(ev.wd);
        if (found == watches.end()) return;
        if (ev.mask & IN_IGNORED) {
            watches.erase(found);
            return;
        }
        const Watched watched = found->second;
        const std::string_view name = ev.len > 0 ? std::string_view(ev.name) : std::string_view();
        if (watched.git) {
            pending.git = true;
            // A new branch folder ("refs/heads/task") is followed too.
            if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO)) && watched.relative.starts_with(".git/refs"))
                add_git_tree(root / watched.relative / name, watched.relative + "/" + std::string(name), 1);
            return;
        }
        if (name.empty()) return;
        const std::string relative = join_relative(watched.relative, name);
        pending_paths.insert(relative);
        if (ev.mask & IN_ISDIR) {
            if (ev.mask & (IN_CREATE | IN_MOVED_TO)) folder_appeared(watched.relative, name);
            if (ev.mask & IN_MOVED_FROM) forget_below(relative);
        }
    }

    void flush() {
        pending.paths.assign(pending_paths.begin(), pending_paths.end());
        if (pending.overflowed) pending.paths.clear();
        FolderChanges told = std::exchange(pending, FolderChanges{});
        pending_paths.clear();
        first_pending.reset();
        if (!told.paths.empty() || told.git || told.overflowed) listener(std::move(told));
    }

    void run() {
        alignas(inotify_event) char buffer[16 * 1024];
        for (;;) {
            int timeout = -1;
            if (first_pending) {
                const auto due = std::min(last_event + timing.quiet, *first_pending + timing.longest);
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
                if (left <= 0) {
                    flush();
                    continue;
                }
                timeout = static_cast<int>(left);
            }
            pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, timeout);
            if (ready < 0 && errno != EINTR) {
                std::fprintf(stderr, "workspace watch %s: poll failed, changes are no longer followed\n", root.c_str());
                return;
            }
            if (fds[1].revents) return;
            if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;
            const ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
            if (n <= 0) continue;
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
                note(*ev);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
            last_event = Clock::now();
            if (!first_pending) first_pending = last_event;
        }
    }
};

std::expected<std::unique_ptr<FolderWatch>, std::error_code> FolderWatch::start(fs::path root, Listener listener,
                                                                                FolderWatchTiming timing) {
    auto impl = std::make_unique<Impl>();
    impl->root = std::move(root);
    impl->listener = std::move(listener);
    impl->timing = timing;
    impl->inotify = core::UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!impl->inotify) return std::unexpected(std::error_code(errno, std::system_category()));
    impl->stop = core::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl->stop) return std::unexpected(std::error_code(errno, std::system_category()));
    // Watches are in place before start returns, so a change made right after is seen.
    impl->add_tree(impl->root, "");
    // Of the repository's folder only ".git" itself (index, HEAD, packed refs) and its refs matter.
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(impl->root / ".git", ec))) {
        impl->add_watch(impl->root / ".git", ".git", true);
        if (fs::is_directory(fs::symlink_status(impl->root / ".git" / "refs", ec)))
            impl->add_git_tree(impl->root / ".git" / "refs", ".git/refs", 0);
    }
    try {
        Impl* raw = impl.get();
        impl->thread = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(e.code());
    }
    return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(impl)));
}

FolderWatch::FolderWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FolderWatch::~FolderWatch() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(impl_->stop.get(), &one, sizeof one);
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace tavlen::workspace
