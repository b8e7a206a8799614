/*
 * Lists the direct children of one workspace folder and puts them in display order. The caller's
 * text is resolved to a place holding an open descriptor, checked to be a folder outside protected
 * places, and then walked one level deep through that descriptor. Each child's type and size are
 * read relative to the same descriptor, before sort_entries arranges the result.
 */
#include "workspace/folder_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text_case.hpp"
#include "core/utf8.hpp"
#include "workspace/paths.hpp"
#include "workspace/secret_files.hpp"
#include "workspace/walker.hpp"

namespace tavlen::workspace {

void to_json(Json& out, const FolderEntry& e) {
    out = Json{{"name", e.name}, {"path", e.path}, {"is_dir", e.is_dir}, {"size", e.size}, {"protected", e.is_protected}};
}

std::expected<std::vector<FolderEntry>, WorkspaceError> list_workspace_folder(const std::filesystem::path& root,
                                                                              std::string_view text) {
    auto place = resolve_place(root, text);
    if (!place) return std::unexpected(place.error());
    if (!place->is_dir()) return std::unexpected(WorkspaceError::invalid_path(fmt::format("{}: not a folder", text)));
    const std::filesystem::path folder = path_under(root, place->names);

    // A folder is refused when a file in it would be: that covers .git, .ssh, .gnupg and a folder .env.
    const std::string relative = relative_to_root(root, folder).value_or(std::string(text));
    // The probe name "file" is made up: "src" is tested as "src/file", and the root, whose
    // relative path is empty, as plain "file" without a leading slash.
    if (auto reason = protected_path_reason(relative.empty() ? "file" : relative + "/file"))
        return std::unexpected(WorkspaceError::protected_path(fmt::format("{}: {}", text, *reason)));

    // The children are read through the folder the walk reached, whatever its path leads to by now.
    WorkspaceWalker walker = workspace_walker(root, folder);
    walker.set_max_depth(1);
    // The descriptor is still used by fstatat in the loop, so place has to stay alive until the
    // loop ends.
    walker.set_start_descriptor(place->self.get());
    Walk walk = walker.run();
    std::vector<FolderEntry> entries;
    while (auto item = walk.next()) {
        // A child the walk could not read is skipped without failing the listing; depth 0 is the
        // listed folder itself.
        if (!item->has_value() || (*item)->depth == 0) continue;
        const WalkEntry& child = **item;
        auto path = relative_to_root(root, child.path);
        if (!path) continue;
        FolderEntry entry;
        // File names may hold arbitrary bytes, and nlohmann's dump throws on invalid UTF-8 by
        // default.
        entry.name = core::utf8_lossy(child.path.filename().native());
        entry.path = std::move(*path);
        struct stat own {};
        if (::fstatat(place->self.get(), child.path.filename().c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.is_dir = S_ISDIR(own.st_mode);
            entry.size = entry.is_dir ? 0 : static_cast<std::uint64_t>(own.st_size);
        }
        // Needs path and is_dir set above. A child whose fstatat failed counts as no folder, so
        // its path is still checked.
        entry.is_protected = !entry.is_dir && protected_path_reason(entry.path).has_value();
        entries.push_back(std::move(entry));
    }
    sort_entries(entries);
    return entries;
}

// Lower-cases each name once, sorts these keys, then moves the entries into place by index. Files
// "B.txt" and "a.txt" and folder "src", at 0, 1 and 2, end up in the order 2, 1, 0.
void sort_entries(std::vector<FolderEntry>& entries) {
    struct Keyed {
        bool is_dir;
        std::string key;
        std::size_t index;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        keyed.push_back({entries[i].is_dir, core::lowercase(entries[i].name), i});
    // std::string compares char by char as unsigned values, which is the byte order of UTF-8.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        return a.key < b.key;
    });
    std::vector<FolderEntry> sorted;
    sorted.reserve(entries.size());
    // Every index occurs once in keyed, so no entry is moved from twice.
    for (const auto& k : keyed) sorted.push_back(std::move(entries[k.index]));
    entries = std::move(sorted);
}

}  // namespace tavlen::workspace
