#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace tavlen::workspace {

// What changed in a watched workspace during one quiet spell.
struct FolderChanges {
    // The changed entries relative to the root, "/" between names, each once, sorted. A folder that
    // appeared brings the entries already in it. Empty when `everything` is set.
    std::vector<std::string> paths;
    // The repository's own folder (".git" at the root) changed: its index, HEAD, refs or packed refs.
    // Set with `everything` and `root_gone` too.
    bool git = false;
    // Anything may have changed: the kernel dropped events (the watches are in place again when this is
    // told), or the root came back after it was gone.
    bool everything = false;
    // The root itself was deleted or moved away. Nothing is followed until a folder is at its path again,
    // which is then followed anew and told as `everything`.
    bool root_gone = false;
    // Told once: the watch limit (the shared budget, or the kernel's) left some folders without a watch;
    // changes in those are not told.
    bool limited = false;
};

// How long a watch lets changes gather before it tells them.
struct FolderWatchTiming {
    std::chrono::milliseconds quiet{100};
    std::chrono::milliseconds longest{400};
};

// The inotify watches that every folder watch of the program may hold together: the kernel's limit is
// per user, and a program that takes all of it leaves the user's other programs (editors, build
// watchers) without theirs. Shared by the watches of all open workspaces; any thread.
class WatchBudget {
public:
    explicit WatchBudget(std::size_t limit) : left_(limit) {}
    // A quarter of the user's limit as `limits_file` (the kernel's max_user_watches) gives it; a quarter
    // of 8,192, the kernel's old default, when it cannot be read.
    static std::shared_ptr<WatchBudget> quarter_of_user_limit(
        const std::filesystem::path& limits_file = "/proc/sys/fs/inotify/max_user_watches");

    // Takes one watch; false when none is left.
    bool take();
    void give_back(std::size_t count = 1) { left_.fetch_add(count); }

private:
    std::atomic<std::size_t> left_;
};

// Watches a workspace for changes made by anyone (the user's terminal, an editor, a build) with inotify:
// every folder the workspace walker keeps (ignored folders and ".git" are skipped, folders created later
// are added under the same rules) and, when the root holds a ".git" folder, that folder and its refs.
// Changes are coalesced: the listener hears of them once no event came for `quiet`, or once they have
// waited `longest`, whichever is first, so a burst (a checkout, a build) is told once. When the kernel
// drops events the whole tree is walked again, so folders made meanwhile are followed too.
class FolderWatch {
public:
    using Listener = std::function<void(FolderChanges)>;

    // Starts watching `root` (absolute and canonical) on a thread of its own, which walks the tree to put
    // its watches in place and then calls `listener`; start returns before that walk. Watches beyond
    // what `budget` allows (none: only the kernel's limit) are not taken. Fails only when inotify or the
    // thread cannot be had; a root that does not exist is followed once it does.
    static std::expected<std::unique_ptr<FolderWatch>, std::error_code> start(
        std::filesystem::path root, Listener listener, FolderWatchTiming timing = FolderWatchTiming(),
        std::shared_ptr<WatchBudget> budget = nullptr);

    // Waits until the first walk has put the watches in place: a change made after this is told.
    void wait_until_watching() const;

    // Stops the thread, within a walk too; the listener is not called once this returns. Not from the
    // listener itself.
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

private:
    struct Impl;
    explicit FolderWatch(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavlen::workspace
