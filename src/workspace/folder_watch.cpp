#include "workspace/folder_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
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
// The root tells its own end as well: deleted, moved away or unmounted.
constexpr std::uint32_t kRootMask = kFolderMask | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kSelfGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
// While the root is gone, the nearest folder above it that exists tells what is made in it.
constexpr std::uint32_t kAboveMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Git's refs live a few folders deep ("refs/heads/task/x"); deeper ones are left alone.
constexpr int kRefDepth = 6;

std::string join_relative(const std::string& folder, std::string_view name) {
    return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

// A folder itself, not a link to one: a link made where the root was is not followed.
bool is_folder(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::shared_ptr<WatchBudget> WatchBudget::quarter_of_user_limit(const fs::path& limits_file) {
    std::size_t limit = 8192;
    std::ifstream in(limits_file);
    if (std::size_t read = 0; in >> read && read > 0) limit = read;
    return std::make_shared<WatchBudget>(limit / 4);
}

bool WatchBudget::take() {
    std::size_t left = left_.load();
    while (left > 0)
        if (left_.compare_exchange_weak(left, left - 1)) return true;
    return false;
}

struct FolderWatch::Impl {
    fs::path root;
    Listener listener;
    FolderWatchTiming timing;
    std::shared_ptr<WatchBudget> budget;
    core::UniqueFd inotify;
    core::UniqueFd stop;
    std::atomic<bool> stopping = false;
    std::thread thread;

    // What each watch descriptor stands for: a folder of the workspace relative to the root, or one of
    // the repository's folders; `walk` is the number of the last walk that met it.
    struct Watched {
        std::string relative;
        bool git = false;
        unsigned walk = 0;
    };
    std::map<int, Watched> watches;
    unsigned walk = 0;
    int root_wd = -1;
    // While the root is gone: the watch on the nearest folder above it that exists, and that folder.
    int above_wd = -1;
    fs::path above;
    bool limit_told = false;
    // A walk after dropped events is under way: it meets folders watched already.
    bool rewalking = false;

    mutable std::mutex ready_mutex;
    mutable std::condition_variable ready_changed;
    bool ready = false;  // guarded by ready_mutex

    // What one batch of events asks for once it has been read.
    bool walk_needed = false;
    bool root_lost = false;
    bool look_for_root = false;

    FolderChanges pending;
    std::set<std::string> pending_paths;
    std::optional<Clock::time_point> first_pending;
    Clock::time_point last_event;

    void changed() {
        last_event = Clock::now();
        if (!first_pending) first_pending = last_event;
    }

    void tell_limit() {
        if (limit_told) return;
        limit_told = true;
        pending.limited = true;
        changed();
    }

    // Watches `folder`; its watch descriptor, or the error as a negative errno.
    int add_watch(const fs::path& folder, const std::string& relative, bool git, std::uint32_t mask = kFolderMask) {
        const bool taken = !budget || budget->take();
        // Only a walk after dropped events meets folders watched already, which keep their watch whatever
        // the budget says; any other walk meets new folders, which the spent budget refuses outright.
        if (!taken && !rewalking) {
            tell_limit();
            return -ENOSPC;
        }
        const int wd = inotify_add_watch(inotify.get(), folder.c_str(), mask);
        if (wd < 0) {
            // ENOENT: gone since it was listed.
            const int error = errno;
            if (taken && budget) budget->give_back();
            if (error == ENOSPC) tell_limit();
            return -error;
        }
        // A folder watched already keeps its descriptor and its share; only its name may be new (moved
        // while events were dropped).
        auto [it, added] = watches.try_emplace(wd);
        if (!added && taken && budget) budget->give_back();
        if (added && !taken) {
            watches.erase(it);
            inotify_rm_watch(inotify.get(), wd);
            tell_limit();
            return -ENOSPC;
        }
        it->second = Watched{relative, git, walk};
        return wd;
    }

    // Forgets a watch; `remove` when the kernel still holds it.
    std::map<int, Watched>::iterator drop(std::map<int, Watched>::iterator it, bool remove = true) {
        if (remove) inotify_rm_watch(inotify.get(), it->first);
        if (budget) budget->give_back();
        return watches.erase(it);
    }

    // Watches every folder below `folder` that the walker keeps (the caller watches `folder` itself). A
    // folder is watched before the walk reads it, so nothing made in it afterwards is missed; with
    // `tell_found` the entries met are told as changed, since a folder that just appeared may already hold
    // files written before its watch was in place.
    void add_below(const fs::path& folder, bool tell_found) {
        Walk walk_below = workspace_walker(root, folder).run();
        while (auto item = walk_below.next()) {
            if (stopping) return;
            // The start folder comes first, at depth 0.
            if (!*item || (*item)->depth == 0) continue;
            const WalkEntry& entry = **item;
            std::string relative = entry.path.lexically_relative(root).generic_string();
            // Once the budget is spent, a first walk has nothing left to do: every folder further on is
            // new and would be refused as well.
            if (entry.is_dir() && add_watch(entry.path, relative, false) == -ENOSPC && !tell_found && !rewalking) return;
            if (tell_found) pending_paths.insert(std::move(relative));
        }
    }

    // A folder that appeared in the watched folder `parent`: followed when the walker keeps it.
    void folder_appeared(const std::string& parent, std::string_view name) {
        const fs::path parent_path = parent.empty() ? root : root / parent;
        WorkspaceWalker walker = workspace_walker(root, parent_path);
        walker.set_max_depth(1);
        Walk walk_parent = walker.run();
        while (auto item = walk_parent.next()) {
            if (*item && (*item)->depth == 1 && (*item)->is_dir() && (*item)->path.filename() == name) {
                if (add_watch((*item)->path, join_relative(parent, name), false) >= 0) add_below((*item)->path, true);
                return;
            }
        }
    }

    void add_git_tree(const fs::path& folder, const std::string& relative, int depth) {
        if (stopping) return;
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
            if (!it->second.git && (it->second.relative == relative || it->second.relative.starts_with(prefix)))
                it = drop(it);
            else
                ++it;
        }
    }

    // Walks the whole tree and watches every folder it keeps; inotify gives a folder watched already its
    // own descriptor again, and the watches of folders this walk no longer meets (deleted or moved away
    // while events were dropped) are removed. 0, or the errno of the root's own watch.
    int watch_all() {
        ++walk;
        const int wd = add_watch(root, "", false, kRootMask);
        if (wd < 0) return -wd;
        root_wd = wd;
        add_below(root, false);
        // Of the repository's folder only ".git" itself (index, HEAD, packed refs) and its refs matter.
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(root / ".git", ec))) {
            add_watch(root / ".git", ".git", true);
            if (fs::is_directory(fs::symlink_status(root / ".git" / "refs", ec)))
                add_git_tree(root / ".git" / "refs", ".git/refs", 0);
        }
        if (stopping) return 0;
        for (auto it = watches.begin(); it != watches.end();) it = it->second.walk == walk ? std::next(it) : drop(it);
        return 0;
    }

    // The root was deleted or moved away: its watches go, and the folder above it waits for its return.
    void lose_root() {
        for (auto it = watches.begin(); it != watches.end();) it = drop(it);
        root_wd = -1;
        pending.root_gone = true;
        pending.git = true;
        changed();
        wait_for_root();
    }

    // While the root is gone: follows it anew when a folder is at its path again, else watches the nearest
    // folder above it that exists, whose events bring this back.
    void wait_for_root() {
        // Each round ends unless the root came or went between a look and a watch; a few such races in a
        // row leave the folder above watched (or nothing, when that went too), and its next event looks again.
        for (int attempt = 0; attempt < 8; ++attempt) {
            if (above_wd >= 0) inotify_rm_watch(inotify.get(), std::exchange(above_wd, -1));
            if (is_folder(root)) {
                const int error = watch_all();
                if (error == 0) {
                    pending.everything = true;
                    pending.git = true;
                    changed();
                    return;
                }
                // Any failure but the root gone again at once is not mended by waiting.
                if (error != ENOENT && error != ENOTDIR) {
                    if (error != ENOSPC)
                        std::fprintf(stderr, "workspace watch %s: the folder is back but cannot be watched: %s\n",
                                     root.c_str(), std::generic_category().message(error).c_str());
                    return;
                }
            }
            above = root.parent_path();
            while (!is_folder(above) && above.has_relative_path()) above = above.parent_path();
            above_wd = inotify_add_watch(inotify.get(), above.c_str(), kAboveMask);
            if (above_wd < 0 && errno != ENOENT && errno != ENOTDIR) {
                std::fprintf(stderr, "workspace watch %s: the folder is gone, and its return cannot be followed: %s\n",
                             root.c_str(), std::generic_category().message(errno).c_str());
                return;
            }
            // The root may have come back between the look and the watch: the loop looks again.
            if (above_wd >= 0 && !is_folder(root)) return;
        }
    }

    void note(const inotify_event& ev) {
        if (ev.mask & IN_Q_OVERFLOW) {
            pending.everything = true;
            pending.git = true;
            walk_needed = true;
            return;
        }
        const std::string_view name = ev.len > 0 ? std::string_view(ev.name) : std::string_view();
        if (above_wd >= 0 && ev.wd == above_wd) {
            // Only the name on the way down to the root, or the folder's own end, matter.
            const auto below = root.lexically_relative(above);
            if ((ev.mask & kSelfGone) || (!below.empty() && name == below.begin()->native())) look_for_root = true;
            return;
        }
        if (root_lost) return;
        auto found = watches.find(ev.wd);
        if (found == watches.end()) return;
        if (ev.wd == root_wd && (ev.mask & kSelfGone)) {
            root_lost = true;
            return;
        }
        if (ev.mask & IN_IGNORED) {
            drop(found, false);
            return;
        }
        const Watched watched = found->second;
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

    // What a batch of events asked for, once all of it is read.
    void settle_batch() {
        if (root_lost) {
            lose_root();
        } else if (walk_needed && root_wd >= 0) {
            rewalking = true;
            const int error = watch_all();
            rewalking = false;
            if (error == ENOENT || error == ENOTDIR) lose_root();
        } else if ((walk_needed || look_for_root) && root_wd < 0) {
            wait_for_root();
        }
        walk_needed = root_lost = look_for_root = false;
    }

    void flush() {
        if (!pending.everything) pending.paths.assign(pending_paths.begin(), pending_paths.end());
        FolderChanges told = std::exchange(pending, FolderChanges{});
        pending_paths.clear();
        first_pending.reset();
        if (!told.paths.empty() || told.git || told.everything || told.root_gone || told.limited)
            listener(std::move(told));
    }

    void run() {
        // A root missing now is followed once it is made.
        if (const int error = watch_all(); error == ENOENT || error == ENOTDIR) wait_for_root();
        {
            std::lock_guard lock(ready_mutex);
            ready = true;
        }
        ready_changed.notify_all();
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
            const int polled = ::poll(fds, 2, timeout);
            if (polled < 0 && errno != EINTR) {
                std::fprintf(stderr, "workspace watch %s: poll failed, changes are no longer followed\n", root.c_str());
                return;
            }
            if (fds[1].revents || stopping) return;
            if (polled <= 0 || !(fds[0].revents & POLLIN)) continue;
            const ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
            if (n <= 0) continue;
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
                note(*ev);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
            settle_batch();
            changed();
        }
    }
};

std::expected<std::unique_ptr<FolderWatch>, std::error_code> FolderWatch::start(fs::path root, Listener listener,
                                                                                FolderWatchTiming timing,
                                                                                std::shared_ptr<WatchBudget> budget) {
    auto impl = std::make_unique<Impl>();
    impl->root = std::move(root);
    impl->listener = std::move(listener);
    impl->timing = timing;
    impl->budget = std::move(budget);
    impl->inotify = core::UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!impl->inotify) return std::unexpected(std::error_code(errno, std::system_category()));
    impl->stop = core::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl->stop) return std::unexpected(std::error_code(errno, std::system_category()));
    // The walk that puts the watches in place runs on the watch's own thread: a workspace of many
    // folders takes seconds, which the caller (the window's thread) must not wait for.
    try {
        Impl* raw = impl.get();
        impl->thread = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(e.code());
    }
    return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(impl)));
}

FolderWatch::FolderWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void FolderWatch::wait_until_watching() const {
    std::unique_lock lock(impl_->ready_mutex);
    impl_->ready_changed.wait(lock, [&] { return impl_->ready; });
}

FolderWatch::~FolderWatch() {
    impl_->stopping = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(impl_->stop.get(), &one, sizeof one);
    if (impl_->thread.joinable()) impl_->thread.join();
    // The budget gets back what this watch held.
    if (impl_->budget) impl_->budget->give_back(impl_->watches.size());
}

}  // namespace tavlen::workspace
