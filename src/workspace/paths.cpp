/*
 * Turns path text given by a caller into a place beneath the workspace root, or into an error that
 * says why it is refused. The text is first split into names and checked without touching the
 * disk; the names are then walked from an open descriptor of the root. Write paths share one set
 * of text checks, are walked only as far as the file's folder, and have the names the walk arrived
 * at checked again, because a folder link can lead elsewhere than the text says. No state is kept
 * between calls, and failures come back as values.
 */
#include "workspace/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "workspace/secret_files.hpp"

namespace tavlen::workspace {

namespace fs = std::filesystem;

namespace {

// The segments of a "/"-separated text, empty ones dropped ("." and ".." kept).
std::vector<std::string_view> split_segments(std::string_view text) {
    // The views point into `text`, which must outlive them. "a//b/" gives a and b: the empty
    // stretches between the slashes and after the last one have end == start and are skipped.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        // With no slash left, find gives npos and min makes it text.size(), so the last name is
        // still taken and start then passes the size, which ends the loop.
        const std::size_t end = std::min(text.find('/', start), text.size());
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Only A to Z are folded; other bytes, those of non-ASCII letters included, must match exactly.
bool equals_ascii_icase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string join_names(const auto& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += '/';
        out.append(name);
    }
    return out;
}

// The names of an absolute path after the root's, compared component by component; none when the
// path is not under the root. Raw bytes, for the checks.
std::optional<std::vector<std::string_view>> names_under_root(const fs::path& root, const fs::path& absolute) {
    // The names returned are views into `absolute`, so it must outlive them. With the root
    // /srv/app, /srv/app/src/a gives src and a, while /srv/app2 gives none. ".." is compared as a
    // plain name, so both paths should be resolved beforehand.
    const auto root_names = split_segments(root.native());
    auto names = split_segments(absolute.native());
    if (names.size() < root_names.size()) return std::nullopt;
    for (std::size_t i = 0; i < root_names.size(); ++i)
        if (names[i] != root_names[i]) return std::nullopt;
    names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(root_names.size()));
    return names;
}

// The absolute path is refused in every case, even under the root; the work here only finds a
// relative path to suggest. With a root ending in /proj, /workspace/proj/src/a.rs leads to the
// suggestion src/a.rs.
WorkspaceError absolute_path_refusal(const fs::path& root, std::string_view text) {
    const auto root_names = split_segments(root.native());
    auto names = split_segments(text);
    std::vector<std::string_view> candidates;
    bool under_root = names.size() >= root_names.size();
    for (std::size_t i = 0; under_root && i < root_names.size(); ++i) under_root = names[i] == root_names[i];
    if (under_root) {
        candidates.assign(names.begin() + static_cast<std::ptrdiff_t>(root_names.size()), names.end());
    } else {
        candidates = names;
        // The order matters: "workspace" goes first, then the root's own folder name, so
        // /workspace/proj/src and /proj/src both come down to src.
        if (!candidates.empty() && equals_ascii_icase(candidates.front(), "workspace"))
            candidates.erase(candidates.begin());
        if (!candidates.empty() && !root_names.empty() && equals_ascii_icase(candidates.front(), root_names.back()))
            candidates.erase(candidates.begin());
    }
    std::vector<std::string_view> kept;
    for (auto name : candidates) {
        if (name == ".") continue;
        if (name == "..") {
            // A suggestion with ".." in it would be refused by check_relative_path in turn, so the
            // general hint is given instead.
            kept.clear();
            break;
        }
        kept.push_back(name);
    }
    if (kept.empty())
        return WorkspaceError::invalid_path(fmt::format(
            "{}: use a path relative to the workspace root, like src/main.rs, or \"\" for the root", text));
    return WorkspaceError::invalid_path(
        fmt::format("{}: use a path relative to the workspace root: {}", text, join_names(kept)));
}

WorkspaceError protected_error(std::string_view text, std::string_view reason) {
    return WorkspaceError::protected_path(fmt::format("{}: {}", text, reason));
}

// Tests the path as written, before links are followed; check_names_not_protected does the same
// for the names a walk arrived at. `text` serves only the message.
std::expected<void, WorkspaceError> check_secret_rule(std::string_view text, const RelativePath& relative) {
    if (auto reason = protected_path_reason(relative.text())) return std::unexpected(protected_error(text, *reason));
    return {};
}

}  // namespace

std::expected<fs::path, int> canonical_path(const fs::path& p) {
    // Given a null buffer, realpath allocates the result itself, hence the free below. It fails
    // with ENOENT when a part of the path does not exist.
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(errno);
    fs::path out(resolved);
    std::free(resolved);
    return out;
}

// ENOTDIR counts as missing too: when `a` is a file, nothing can exist at a/b.
bool is_missing_error(int error) { return error == ENOENT || error == ENOTDIR; }

std::string RelativePath::text() const { return join_names(names); }

fs::path RelativePath::under(const fs::path& root) const {
    fs::path out = root;
    // /= would replace the whole path if given an absolute name; names from split_segments hold no
    // slash, so each is appended. No names at all gives the root itself.
    for (const auto& name : names) out /= name;
    return out;
}

// Looks at the text alone. "" and "." give no names, which stands for the root; src/../a is
// refused although it would stay inside by its text.
std::expected<RelativePath, WorkspaceError> check_relative_path(const fs::path& root, std::string_view text) {
    if (text.starts_with('/')) return std::unexpected(absolute_path_refusal(root, text));
    RelativePath out;
    for (auto name : split_segments(text)) {
        // "." and ".." must be dealt with before the test for a trailing dot, which both would
        // fail with a misleading message.
        if (name == ".") continue;
        if (name == "..") return std::unexpected(WorkspaceError::outside(std::string(text)));
        if (name.ends_with('.') || name.ends_with(' '))
            return std::unexpected(WorkspaceError::invalid_path(
                fmt::format("{}: file names must not end with a dot or a space", text)));
        // System calls take the name as a C string that ends at the first NUL, so the name they
        // used would be shorter than the one checked.
        if (name.find('\0') != std::string_view::npos) return std::unexpected(nul_in_path(text));
        out.names.emplace_back(name);
    }
    return out;
}

WorkspaceError nul_in_path(std::string_view text) {
    return WorkspaceError::invalid_path(fmt::format("{}: file names must not contain a NUL character", text));
}

// A backslash is an ordinary character in a file name here: src\a.rs would become a single file in
// the root. Only the write checks call this, so resolve_place still accepts an existing name that
// contains one.
std::expected<void, WorkspaceError> check_no_backslash(std::string_view text, const RelativePath& relative) {
    for (const auto& name : relative.names)
        if (name.find('\\') != std::string::npos)
            return std::unexpected(WorkspaceError::invalid_path(
                fmt::format("{}: use / between folders; a \\ here would become part of the file name", text)));
    return {};
}

fs::path path_under(const fs::path& root, const std::vector<std::string>& names) {
    fs::path out = root;
    for (const auto& name : names) out /= name;
    return out;
}

namespace {

WorkspaceError stop_error(const fs::path& root, std::string_view text, const RelativePath& relative,
                          const WalkStop& stop) {
    switch (stop.kind) {
        case WalkStop::Kind::Missing:
        case WalkStop::Kind::NotFolder: return WorkspaceError::does_not_exist(std::string(text));
        case WalkStop::Kind::Outside: return WorkspaceError::outside(std::string(text));
        case WalkStop::Kind::System: break;
    }
    // A system error can also mean that the path is absent, so it gets the same answer as a walk
    // that found a name missing. Other errors are reported with the path as asked for, not as
    // followed.
    if (is_missing_error(stop.error)) return WorkspaceError::does_not_exist(std::string(text));
    return WorkspaceError::cannot_resolve(relative.under(root), stop.error);
}

std::expected<core::UniqueFd, WorkspaceError> open_root_folder(const fs::path& root) {
    auto fd = open_root(root);
    if (!fd) return std::unexpected(WorkspaceError::cannot_resolve(root, fd.error()));
    return std::move(*fd);
}

}  // namespace

std::expected<Place, WorkspaceError> resolve_place(const fs::path& root, std::string_view text, bool follow_last) {
    auto relative = check_relative_path(root, text);
    if (!relative) return std::unexpected(relative.error());
    // The walk is given only the descriptor's number, so root_fd has to stay alive until it
    // returns.
    auto root_fd = open_root_folder(root);
    if (!root_fd) return std::unexpected(root_fd.error());
    // A link that stays inside the workspace is followed; one that leaves it is refused.
    auto place = walk_beneath(root_fd->get(), root, relative->names, follow_last);
    if (!place) return std::unexpected(stop_error(root, text, *relative, place.error()));
    return std::move(*place);
}

std::expected<fs::path, WorkspaceError> resolve_workspace_path(const fs::path& root, std::string_view text) {
    auto place = resolve_place(root, text);
    if (!place) return std::unexpected(place.error());
    // Built from the names the walk arrived at rather than from `text`. The place is dropped on
    // return, so the caller gets a path and no open descriptor.
    return path_under(root, place->names);
}

// A path equal to the root gives an empty text, one outside it none. The comparison is made on the
// raw bytes, and utf8_lossy is applied only to the result.
std::optional<std::string> relative_to_root(const fs::path& root, const fs::path& absolute) {
    auto names = names_under_root(root, absolute);
    if (!names) return std::nullopt;
    return core::utf8_lossy(join_names(*names));
}

std::expected<void, WorkspaceError> refuse_symlinked_path(const fs::path& root, std::string_view text) {
    auto relative = check_relative_path(root, text);
    if (!relative) return std::unexpected(relative.error());
    // Grows by one name at a time because lstat does not follow the last name but does follow
    // those before it; these have been checked by the earlier rounds. The root itself is not
    // examined.
    fs::path current = root;
    for (const auto& name : relative->names) {
        current /= name;
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (is_missing_error(errno)) return {};  // the rest does not exist yet
            return std::unexpected(WorkspaceError::cannot_resolve(current, errno));
        }
        if (S_ISLNK(st.st_mode))
            return std::unexpected(WorkspaceError::protected_path(fmt::format("{}: {} is a symbolic link", text, name)));
    }
    return {};
}

// `target` must be absolute and in the same form as `root`: if one is resolved and the other goes
// through a link, their names differ and the answer is "outside".
std::expected<void, WorkspaceError> check_not_protected(const fs::path& root, std::string_view text,
                                                        const fs::path& target) {
    auto names = names_under_root(root, target);
    if (!names) return std::unexpected(WorkspaceError::outside(std::string(text)));
    if (auto reason = protected_path_reason(join_names(*names))) return std::unexpected(protected_error(text, *reason));
    return {};
}

namespace {

std::expected<void, WorkspaceError> check_names_not_protected(std::string_view text,
                                                              const std::vector<std::string>& names) {
    if (auto reason = protected_path_reason(join_names(names))) return std::unexpected(protected_error(text, *reason));
    return {};
}

// The checks every write shares: the path rules, the secret-file rule as written, no backslash.
std::expected<RelativePath, WorkspaceError> check_write_path(const fs::path& root, std::string_view text) {
    auto relative = check_relative_path(root, text);
    if (!relative) return std::unexpected(relative.error());
    // The secret-file rule comes before the backslash rule, so a path that breaks both is reported
    // as protected.
    if (auto ok = check_secret_rule(text, *relative); !ok) return std::unexpected(ok.error());
    if (auto ok = check_no_backslash(text, *relative); !ok) return std::unexpected(ok.error());
    return relative;
}

// The folder of a file to write, walked from the root, and the file's name in it; the folder may turn
// out to be a file, which the write itself reports.
struct ParentWalk {
    // For link/a.txt where link leads to src, folder.names is src, name is a.txt and names is src,
    // a.txt.
    Place folder;
    std::string name;
    std::vector<std::string> names;
};

std::expected<ParentWalk, WorkspaceError> walk_to_parent(const fs::path& root, std::string_view text) {
    auto relative = check_write_path(root, text);
    if (!relative) return std::unexpected(relative.error());
    // Also guards the size() - 1 and back() below, which need at least one name.
    if (relative->empty()) return std::unexpected(WorkspaceError::invalid_path("a file name is required"));

    auto root_fd = open_root_folder(root);
    if (!root_fd) return std::unexpected(root_fd.error());
    // A view into relative->names, which must stay unchanged while it is used. For a.txt it is
    // empty, so the file's folder is the root.
    const std::span<const std::string> parent_names(relative->names.data(), relative->names.size() - 1);
    auto folder = walk_beneath(root_fd->get(), root, parent_names, true);
    if (!folder) {
        switch (folder.error().kind) {
            case WalkStop::Kind::Missing:
            case WalkStop::Kind::NotFolder:
                // A missing folder is an invalid path here, not "does not exist", since a file
                // about to be written need not exist itself.
                return std::unexpected(WorkspaceError::invalid_path(fmt::format("{}: its folder does not exist", text)));
            case WalkStop::Kind::Outside: return std::unexpected(WorkspaceError::outside(std::string(text)));
            case WalkStop::Kind::System: break;
        }
        const int error = folder.error().error;
        if (is_missing_error(error))
            return std::unexpected(WorkspaceError::invalid_path(fmt::format("{}: its folder does not exist", text)));
        return std::unexpected(
            WorkspaceError::cannot_resolve(RelativePath{{parent_names.begin(), parent_names.end()}}.under(root), error));
    }
    ParentWalk out{std::move(*folder), relative->names.back(), {}};
    // Copied from out.folder, because *folder has already been moved from.
    out.names = out.folder.names;
    out.names.push_back(out.name);
    // A folder link that leads into a secret location is refused even when the given path looks harmless.
    if (auto ok = check_names_not_protected(text, out.names); !ok) return std::unexpected(ok.error());
    // AT_SYMLINK_NOFOLLOW examines the last name itself rather than what it leads to. A failing
    // fstatat, as for a file not made yet, is let through.
    if (out.folder.is_dir()) {
        struct stat st {};
        if (::fstatat(out.folder.self.get(), out.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return std::unexpected(WorkspaceError::protected_path(fmt::format("{}: is a symbolic link", text)));
    }
    return out;
}

}  // namespace

// The path has its folder links followed and its last name as given; the file need not exist, and
// its folder may still turn out to be a file.
std::expected<fs::path, WorkspaceError> resolve_existing_parent(const fs::path& root, std::string_view text) {
    auto parent = walk_to_parent(root, text);
    if (!parent) return std::unexpected(parent.error());
    return path_under(root, parent->names);
}

// Hands the open folder to the caller, who can write relative to the descriptor without looking
// the path up again. That needs a real folder, so a file in its place is refused here with
// ENOTDIR.
std::expected<WriteTarget, WorkspaceError> open_write_target(const fs::path& root, std::string_view text) {
    auto parent = walk_to_parent(root, text);
    if (!parent) return std::unexpected(parent.error());
    if (!parent->folder.is_dir())
        return std::unexpected(WorkspaceError::cannot_resolve(path_under(root, parent->folder.names), ENOTDIR));
    return WriteTarget{std::move(parent->folder.self), std::move(parent->name), std::move(parent->names)};
}

void MadeFolders::remove() const {
    // Goes from the last made to the first, since a folder can be removed only once it is empty.
    // Failures are ignored: a folder that something has been put into meanwhile stays.
    for (std::size_t k = names.size(); k-- > 0;) ::unlinkat(parents[k]->get(), names[k].c_str(), AT_REMOVEDIR);
}

// The three lists share one index and must grow together. The other's folders go last and are thus
// removed first, so `other` should hold those made later.
void MadeFolders::append(MadeFolders&& other) {
    parents.insert(parents.end(), other.parents.begin(), other.parents.end());
    names.insert(names.end(), other.names.begin(), other.names.end());
    paths.insert(paths.end(), other.paths.begin(), other.paths.end());
}

namespace {

// The write target's folders: checked, and with create_folders the missing ones made one at a time,
// each relative to the descriptor of the folder before it.
std::expected<MadeFolders, WorkspaceError> prepare_folders(const fs::path& root, std::string_view text,
                                                           bool create_folders) {
    auto relative = check_write_path(root, text);
    if (!relative) return std::unexpected(relative.error());
    // The root as target needs no folders and is no error here, unlike in walk_to_parent.
    if (relative->empty()) return MadeFolders{};

    auto root_fd = open_root_folder(root);
    if (!root_fd) return std::unexpected(root_fd.error());
    const std::span<const std::string> wanted(relative->names.data(), relative->names.size() - 1);
    auto folder = walk_beneath(root_fd->get(), root, wanted, true);
    const auto part_is_file = [&] {
        return std::unexpected(
            WorkspaceError::invalid_path(fmt::format("{}: part of the path is a file, not a folder", text)));
    };
    std::vector<std::string> names;
    if (folder) {
        names = folder->names;
        names.push_back(relative->names.back());
        // Comes before the folder test, so a protected location is reported as such even when a
        // file stands in the folder's place.
        if (auto ok = check_names_not_protected(text, names); !ok) return std::unexpected(ok.error());
        if (!folder->is_dir()) return part_is_file();
        return MadeFolders{};
    }
    WalkStop& stop = folder.error();
    if (stop.kind == WalkStop::Kind::Outside) return std::unexpected(WorkspaceError::outside(std::string(text)));
    if (stop.kind == WalkStop::Kind::NotFolder) return part_is_file();
    // Folders can be made only from an open descriptor of the last one found; without it, a
    // missing name is reported like a system error.
    if (stop.kind != WalkStop::Kind::Missing || !stop.folder)
        return std::unexpected(
            WorkspaceError::cannot_resolve(RelativePath{{wanted.begin(), wanted.end()}}.under(root), stop.error));
    // For a/b/c.txt with only `a` present, stop.names is a, stop.missing is b, and the full list
    // checked is a, b, c.txt.
    names = stop.names;
    names.insert(names.end(), stop.missing.begin(), stop.missing.end());
    names.push_back(relative->names.back());
    // Must come before the first mkdirat, so that nothing is created in a protected location.
    if (auto ok = check_names_not_protected(text, names); !ok) return std::unexpected(ok.error());
    if (!create_folders) return MadeFolders{};

    MadeFolders made;
    // Shared, because a descriptor serves both as the parent of the next step and, in `made`, for
    // removing the folder again.
    auto parent = std::make_shared<const core::UniqueFd>(std::move(stop.folder));
    fs::path current = path_under(root, stop.names);
    for (const auto& name : stop.missing) {
        current /= name;
        bool made_here = false;
        if (::mkdirat(parent->get(), name.c_str(), 0777) == 0) {
            // Recorded before the folder is opened, so that a failing openat removes this one as
            // well. A folder that already existed is not recorded, and remove() leaves it alone.
            made_here = true;
            made.parents.push_back(parent);
            made.names.push_back(name);
            made.paths.push_back(current);
        } else if (errno != EEXIST) {
            // Saved first, because the calls in remove() can change errno.
            const int error = errno;
            made.remove();
            return std::unexpected(WorkspaceError::cannot_resolve(current, error));
        }
        // O_DIRECTORY with O_NOFOLLOW makes the open fail on a file or a link; O_PATH is enough
        // for a descriptor used only as the base of other calls.
        core::UniqueFd next(::openat(parent->get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Another writer was faster: fine when what it made is a folder (not a link to one).
        if (!next) {
            // If the name was already taken, the useful answer is that something other than a
            // folder holds it, hence EEXIST instead of the error from openat.
            const int error = made_here ? errno : EEXIST;
            made.remove();
            return std::unexpected(WorkspaceError::cannot_resolve(current, error));
        }
        parent = std::make_shared<const core::UniqueFd>(std::move(next));
    }
    return made;
}

}  // namespace

// The result lists only the folders this call made, outermost first, so a caller whose write fails
// later can undo them with remove().
std::expected<MadeFolders, WorkspaceError> make_write_folders(const fs::path& root, std::string_view text) {
    return prepare_folders(root, text, true);
}

std::expected<std::vector<fs::path>, WorkspaceError> resolve_write_target(const fs::path& root, std::string_view text,
                                                                          bool create_folders) {
    auto made = prepare_folders(root, text, create_folders);
    if (!made) return std::unexpected(made.error());
    // Only the paths are passed on; the descriptors needed for removal are closed with `made`.
    // Without create_folders the list is empty, even when folders are missing.
    return std::move(made->paths);
}

}  // namespace tavlen::workspace
