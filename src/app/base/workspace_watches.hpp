#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tavlen::workspace {
class FolderWatch;
class WatchBudget;
}

namespace tavlen::app {

class App;

// The open workspaces the window follows on disk: a change made outside (a terminal, an editor) is told
// to the views as files_changed {workspace_id, paths} and, for the repository's own folder, git_changed
// {workspace_id}, so they show it without waiting for the focus or F5. Off until enabled: the window
// turns it on, the headless driver leaves it off. The watches together take at most a quarter of the
// user's inotify watches; folders beyond that show their changes when the window gets the focus, as
// they did before any watch. Every member may be called from any thread and returns without walking
// a workspace: each watch puts its watches in place on its own thread.
class WorkspaceWatches {
public:
    WorkspaceWatches();
    explicit WorkspaceWatches(std::shared_ptr<workspace::WatchBudget> budget);
    ~WorkspaceWatches();
    WorkspaceWatches(const WorkspaceWatches&) = delete;
    WorkspaceWatches& operator=(const WorkspaceWatches&) = delete;

    // Turns following on and follows every workspace open now; the watches stop when the handle ends.
    void enable(App& app);
    // Follows a workspace just opened (again: its watch starts anew); nothing when following is off.
    void follow(App& app, const std::string& workspace_id, const std::filesystem::path& root);
    // Stops following a workspace closed or removed.
    void unfollow(const std::string& workspace_id);

private:
    void stop_all();
    const std::shared_ptr<workspace::WatchBudget> budget_;
    std::mutex mutex_;
    bool enabled_ = false;  // guarded by mutex_
    std::map<std::string, std::unique_ptr<workspace::FolderWatch>> watches_;  // guarded by mutex_
};

}  // namespace tavlen::app
