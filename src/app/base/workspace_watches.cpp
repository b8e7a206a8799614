#include "app/base/workspace_watches.hpp"

#include <cstdio>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/events.hpp"
#include "storage/workspaces.hpp"
#include "workspace/folder_watch.hpp"
#include "workspace/workspace_records.hpp"

namespace tavlen::app {

WorkspaceWatches::WorkspaceWatches() : WorkspaceWatches(workspace::WatchBudget::quarter_of_user_limit()) {}
WorkspaceWatches::WorkspaceWatches(std::shared_ptr<workspace::WatchBudget> budget) : budget_(std::move(budget)) {}
WorkspaceWatches::~WorkspaceWatches() = default;

void WorkspaceWatches::enable(App& app) {
    {
        std::lock_guard lock(mutex_);
        if (enabled_) return;
        enabled_ = true;
    }
    // The watches' threads reach the shell and remote access; they end before those go.
    app.at_end([this] { stop_all(); });
    auto open = [&]() -> storage::StoreResult<std::vector<storage::Workspace>> {
        auto db = app.state()->db.lock();
        auto ids = storage::load_open_workspaces(db->connection);
        if (!ids) return std::unexpected(ids.error());
        return workspace::load_workspaces(db->connection, *ids);
    }();
    if (!open) {
        std::fprintf(stderr, "open workspaces: could not be read to follow them: %s\n", open.error().text().c_str());
        return;
    }
    for (const auto& w : *open) follow(app, w.id, w.root_path);
}

void WorkspaceWatches::follow(App& app, const std::string& workspace_id, const std::filesystem::path& root) {
    {
        std::lock_guard lock(mutex_);
        if (!enabled_) return;
    }
    auto tell = [&app, workspace_id, root](workspace::FolderChanges changes) {
        if (changes.limited)
            std::fprintf(stderr,
                         "workspace %s: not every folder is followed on disk for want of inotify watches (the program "
                         "takes at most a quarter of the user's); changes in the others show when the window gets the "
                         "focus\n",
                         root.c_str());
        // A root gone reads as gone in the views that read it again, as it does when the window gets the
        // focus; empty paths say that anything may have changed.
        if (!changes.paths.empty() || changes.everything || changes.root_gone)
            emit_app_event(app, event::FilesChanged{workspace_id, std::move(changes.paths)});
        if (changes.git) emit_app_event(app, event::GitChanged{workspace_id});
    };
    auto watch = workspace::FolderWatch::start(root, std::move(tell), workspace::FolderWatchTiming(), budget_);
    if (!watch) {
        std::fprintf(stderr, "workspace %s: changes made outside are not followed: %s\n", workspace_id.c_str(),
                     watch.error().message().c_str());
        return;
    }
    std::unique_ptr<workspace::FolderWatch> old;
    std::lock_guard lock(mutex_);
    if (!enabled_) return;  // the handle ended meanwhile; the new watch stops as it goes out of scope
    old = std::exchange(watches_[workspace_id], std::move(*watch));
}

void WorkspaceWatches::unfollow(const std::string& workspace_id) {
    std::unique_ptr<workspace::FolderWatch> gone;
    {
        std::lock_guard lock(mutex_);
        auto it = watches_.find(workspace_id);
        if (it == watches_.end()) return;
        gone = std::move(it->second);
        watches_.erase(it);
    }
    // Stopped outside the lock: its listener may be telling a change right now.
}

void WorkspaceWatches::stop_all() {
    std::map<std::string, std::unique_ptr<workspace::FolderWatch>> all;
    std::lock_guard lock(mutex_);
    enabled_ = false;
    all.swap(watches_);
    // `all` is declared before the lock, so the watches stop after it is released.
}

}  // namespace tavlen::app
