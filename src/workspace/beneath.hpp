#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"

// Race-free resolution of workspace paths. A path is walked once from the descriptor of the workspace
// root, one name at a time relative to the folder reached before it and never following a link by
// name: the walk reads each link itself and goes on only while the link's target stays under the root.
// Whatever is later read, created or renamed goes through the descriptors the walk produced, so a
// folder swapped for a link to somewhere else after the walk cannot redirect it.
namespace tavlen::workspace {

// Where a walk arrived: an existing file, folder or (unfollowed) link under the root.
struct Place {
    core::UniqueFd folder;           // the folder that holds the entry (O_PATH); the root for the root itself
    std::string name;                // the entry's name in that folder; "." for the root itself
    core::UniqueFd self;             // the entry itself (O_PATH, a link not followed)
    struct stat st {};               // the entry's metadata, read from `self`
    std::vector<std::string> names;  // the entry's names below the root, links resolved ("" for the root)

    bool is_dir() const { return S_ISDIR(st.st_mode); }
};

// Why a walk stopped short of a place.
struct WalkStop {
    enum class Kind {
        Missing,    // a name on the way does not exist (the place can be made from `folder`)
        NotFolder,  // a name that must be a folder is a file
        Outside,    // a link or ".." leads out of the root
        System,     // any other failure; `error` holds the errno value
    };
    Kind kind = Kind::System;
    int error = 0;
    // For Missing: the deepest existing folder reached, its names below the root and the names still missing.
    core::UniqueFd folder;
    std::vector<std::string> names;
    std::vector<std::string> missing;
};

// Opens the workspace root (its canonical path) for walks.
std::expected<core::UniqueFd, int> open_root(const std::filesystem::path& root);

// Walks `names` (each one name, none empty, "." or "..") from the root's descriptor. Links on the way
// are followed while they stay under the root (`root` is its canonical path, for absolute link
// targets); with follow_last false a final link is the place itself.
std::expected<Place, WalkStop> walk_beneath(int root_fd, const std::filesystem::path& root,
                                            std::span<const std::string> names, bool follow_last);

// Opens the place for use (flags such as O_RDONLY): a folder through its own descriptor; anything else
// by its name in its folder without following a link, refused with ESTALE unless it is still the entry
// the walk found.
std::expected<core::UniqueFd, int> reopen(const Place& place, int flags);

}  // namespace tavlen::workspace
