#pragma once

#include <chrono>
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
    // The changed entries relative to the root, "/" between names, each once, sorted. Empty together
    // with `overflowed` when the kernel dropped events and anything may have changed.
    std::vector<std::string> paths;
    // The repository's own folder (".git" at the root) changed: its index, HEAD, refs or packed refs.
    bool git = false;
    bool overflowed = false;
};

// How long a watch lets changes gather before it tells them.
struct FolderWatchTiming {
    std::chrono::milliseconds quiet{100};
    std::chrono::milliseconds longest{400};
};

// Watches a workspace for changes made by anyone (the user's terminal, an editor, a build) with inotify:
// every folder the workspace walker keeps (ignored folders and ".git" are skipped, folders created later
// are added under the same rules) and, when the root holds a ".git" folder, that folder and its refs.
// Changes are coalesced: the listener hears of them once no event came for `quiet`, or once they have
// waited `longest`, whichever is first, so a burst (a checkout, a build) is told once.
class FolderWatch {
public:
    using Listener = std::function<void(FolderChanges)>;

    // Starts watching `root` (absolute and canonical) on a thread of its own, which calls `listener`.
    // Fails only when inotify or the thread cannot be had; folders that cannot be watched (the user's
    // watch limit reached, a folder gone meanwhile) are left out with one line on standard error.
    static std::expected<std::unique_ptr<FolderWatch>, std::error_code> start(std::filesystem::path root,
                                                                              Listener listener,
                                                                              FolderWatchTiming timing = FolderWatchTiming());

    // Stops the thread; the listener is not called once this returns. Not from the listener itself.
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

private:
    struct Impl;
    explicit FolderWatch(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavlen::workspace
