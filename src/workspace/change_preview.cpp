#include "workspace/change_preview.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "workspace/file_read.hpp"
#include "workspace/paths.hpp"

namespace tavlen::workspace {
namespace {

namespace fs = std::filesystem;

// The existing file a change would replace: its text (none for a new file) and whether the owner's
// write bit is clear.
struct OldFile {
    std::optional<std::string> text;
    bool read_only = false;
};

std::expected<OldFile, WorkspaceError> read_old_file(const fs::path& root, const FileChange& change,
                                                     bool create_folders) {
    const std::string_view text = change.path;
    auto resolved = resolve_change_target(root, text, create_folders);
    if (!resolved) return std::unexpected(resolved.error());
    if (!*resolved) return OldFile{};
    const Place& existing = **resolved;

    OldFile old;
    old.read_only = (existing.st.st_mode & S_IWUSR) == 0;
    auto bytes = read_text_limited(existing, path_under(root, existing.names), text);
    if (!bytes) return std::unexpected(bytes.error());
    if (!core::is_valid_utf8(*bytes))
        return std::unexpected(WorkspaceError::invalid_path(fmt::format("{}: not a text file", text)));
    old.text = std::move(*bytes);
    return old;
}

}  // namespace

std::expected<std::vector<FileDiff>, WorkspaceError> preview_change_set(const fs::path& root,
                                                                      std::span<const FileChange> changes,
                                                                      bool create_folders, DiffDeadline::Now now) {
    if (auto ok = check_change_set(root, changes); !ok) return std::unexpected(ok.error());
    const auto deadline = DiffDeadline::after(kDiffTimeLimit, std::move(now));

    std::vector<FileDiff> previews;
    previews.reserve(changes.size());
    for (const auto& change : changes) {
        auto old = read_old_file(root, change, create_folders);
        if (!old) return std::unexpected(old.error());

        // The mark says nothing about the lines: a file that has it is compared without it on both
        // sides, so only a mark that would newly appear shows, as part of the first line.
        std::optional<std::string_view> old_text = old->text;
        std::string_view new_text = change.new_content;
        if (old_text && old_text->starts_with(kByteOrderMark)) {
            old_text = strip_bom(*old_text);
            new_text = strip_bom(new_text);
        }
        auto preview = unified_diff(change.path, old_text, new_text, deadline);
        preview.read_only = old->read_only;
        previews.push_back(std::move(preview));
    }
    return previews;
}

}  // namespace tavlen::workspace
