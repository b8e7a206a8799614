#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "core/unique_fd.hpp"
#include "workspace/ignore_rules.hpp"

namespace tavlen::workspace {

// A file type as the directory listing reports it: a symbolic link is a link, never its target.
enum class EntryType { File, Folder, Symlink, Other };

// One entry of a walk.
struct WalkEntry {
    std::filesystem::path path;  // the start folder joined with the names below it
    EntryType type = EntryType::Other;
    std::size_t depth = 0;  // 0 for the start folder
    // The open folder that holds the entry (none for the start folder). Opening the entry by its name
    // in it, without following a link, reaches the entry the walk saw even when a folder on its path
    // was swapped for a link since: every folder of a walk is opened from its parent's descriptor.
    // Shared, so that the entry can still be opened after the walk has moved on.
    std::shared_ptr<const core::UniqueFd> folder;

    bool is_dir() const { return type == EntryType::Folder; }
};

// A failure during a walk: a folder that could not be read, an entry that vanished.
struct WalkError {
    std::filesystem::path path;
    std::error_code error;
};

using WalkItem = std::expected<WalkEntry, WalkError>;

// The state the entry filter shares between its calls during one walk (defined in walker.cpp).
struct WalkFilterState;

// The program's own filter, called for every entry below the start folder that the ignore rules kept,
// before the entry is yielded and before a folder is entered: drops ".git" and ".DS_Store", and outside
// a repository applies the workspace's ".gitignore" files between the root and the entry once more (so
// that a walk starting below the root still honours the root's rules). Answers true to keep.
// Callable from any thread; the state's cache is locked for the whole call.
bool walk_entry_filter(WalkFilterState& state, const WalkEntry& entry);

// A running walk: entries one at a time, depth first, a folder before its contents, the entries of one
// folder in the order the file system lists them. Runs on the caller's thread; not shareable.
class Walk {
public:
    Walk(Walk&&) noexcept;
    Walk& operator=(Walk&&) noexcept;
    ~Walk();

    // The next entry or error item; none when the walk is over.
    std::optional<WalkItem> next();

private:
    friend class WorkspaceWalker;
    struct Impl;
    explicit Walk(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The one way to walk a workspace: ignore files as git reads them (".ignore" first, then ".gitignore",
// the repository's info/exclude and git's global excludes file), hidden entries shown, links yielded but
// never followed, ".git" and ".DS_Store" never shown.
class WorkspaceWalker {
public:
    // Limits the walk to `depth` levels below the start folder (1: its direct children).
    void set_max_depth(std::size_t depth) { max_depth_ = depth; }

    // Reads the start folder through this open descriptor instead of by its path, so that a link swapped
    // in on the path after the caller resolved it cannot redirect the walk. The caller keeps it open
    // for as long as the walk runs.
    void set_start_descriptor(int folder) { start_fd_ = folder; }

    // Whether the repository test found a ".git" at the root or above it.
    bool inside_repository() const { return inside_repository_; }

    // Starts a walk. Every walk of this walker shares its filter's cache.
    Walk run() const;

private:
    friend WorkspaceWalker workspace_walker(const std::filesystem::path&, const std::filesystem::path&,
                                            const GitUserConfig&);
    std::filesystem::path root_;
    std::filesystem::path start_;
    bool inside_repository_ = false;
    std::optional<std::size_t> max_depth_;
    int start_fd_ = -1;
    GitUserConfig git_config_;
    std::shared_ptr<WalkFilterState> filter_;
};

// Builds the walker for the workspace `root` (absolute and canonical) starting at `start` (the root or a
// folder below it). It reads the file system only to test whether the root lies in a git repository and
// cannot fail. The git user configuration comes from the environment unless given.
WorkspaceWalker workspace_walker(const std::filesystem::path& root, const std::filesystem::path& start);
WorkspaceWalker workspace_walker(const std::filesystem::path& root, const std::filesystem::path& start,
                                 const GitUserConfig& git_config);

}  // namespace tavlen::workspace
