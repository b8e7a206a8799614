/*
 * Applies a set of whole-file changes in stages, so that a refusal is found before the disk is
 * touched and a late failure leaves as little behind as possible. apply_change_set checks the set
 * and then each change, makes missing folders if asked, lets prepare write each new content to a
 * temporary file next to its target, and finally has commit re-check and rename them one by one. A
 * PreparedWrite carries the open folder, names and flags from prepare to commit and removes its
 * temporary file if it was never moved. The path helpers give differently spelled paths one key,
 * and resolve_change_target finds the file a change would replace.
 */
#include "workspace/change_set.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fd_io.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "workspace/file_read.hpp"
#include "workspace/paths.hpp"
#include "workspace/secret_files.hpp"

namespace tavlen::workspace {

namespace fs = std::filesystem;

namespace {

constexpr int kTempNameAttempts = 100;

// The name is only likely to be free, not certain; prepare creates the file exclusively and asks
// for another name on a collision.
std::string temp_name() {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread needs no lock when several change sets are applied at once.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // The array holds 62 characters and a closing zero, so sizeof is 63 and the highest index
    // drawn is 61; the zero is never picked.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
    std::string out = ".tmp";
    for (int i = 0; i < 6; ++i) out += kChars[pick(generator)];
    return out;
}

// Copies every extended attribute of the open file `from` onto the open file `to`. An attribute that
// cannot be copied is skipped: keeping them is a courtesy, not a condition.
void copy_extended_attributes(int from, int to) {
    // A call with size 0 only reports how much room the list needs; the second call below fills
    // the buffer.
    const ssize_t list_size = ::flistxattr(from, nullptr, 0);
    if (list_size <= 0) return;
    std::string names(static_cast<std::size_t>(list_size), '\0');
    const ssize_t got = ::flistxattr(from, names.data(), names.size());
    if (got <= 0) return;
    // The list may have shrunk between the two calls, so the unused tail is cut off before it is
    // read as names.
    names.resize(static_cast<std::size_t>(got));
    for (std::size_t start = 0; start < names.size();) {
        // Names stand one after another, each closed by a zero byte. In "user.a\0user.b\0" the
        // first has 6 characters, so the next starts at 7.
        const std::string name = names.c_str() + start;
        start += name.size() + 1;
        const ssize_t value_size = ::fgetxattr(from, name.c_str(), nullptr, 0);
        if (value_size < 0) continue;
        std::string value(static_cast<std::size_t>(value_size), '\0');
        const ssize_t value_got = ::fgetxattr(from, name.c_str(), value.data(), value.size());
        if (value_got < 0) continue;
        ::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(value_got), 0);
    }
}

// One change between preparation and commit. Until it is moved into place it owns its temporary file,
// which is removed when the write is discarded.
struct PreparedWrite {
    // Borrowed from the caller's span, which must outlive this object.
    const FileChange* change = nullptr;
    std::string new_hash;
    fs::path target_path;   // for messages
    core::UniqueFd folder;  // the folder the walk reached: the temporary file and the target live in it
    std::string name;       // the target's name inside folder
    // Stays empty until the file has been created, so the destructor does not remove a name this
    // write never made.
    std::string temp;       // the temporary file's name inside folder
    core::UniqueFd file;
    // The state at preparation, kept so that commit can compare it with the state just before the
    // move.
    bool had_mark = false;
    bool moved = false;

    PreparedWrite() = default;
    // A copy would make two owners of one temporary file, and the first to go would delete it
    // under the other.
    PreparedWrite(const PreparedWrite&) = delete;
    PreparedWrite& operator=(const PreparedWrite&) = delete;
    // The body runs before the members are destroyed, so the folder descriptor is still open for
    // the removal.
    ~PreparedWrite() {
        if (!moved && folder && !temp.empty()) ::unlinkat(folder.get(), temp.c_str(), 0);
    }
};

// A failure to make a file is a write failure when the file system is full or out of quota, else the
// path's own failure.
WorkspaceError write_error(const fs::path& p, int error) {
    // A full disk (ENOSPC) is thus reported as a failed write, while a folder without write
    // permission (EACCES) falls through to the path error below.
    if (error == ENOSPC || error == EDQUOT || error == EFBIG || error == EIO || error == EROFS)
        return WorkspaceError::write_failed(p, error);
    return WorkspaceError::cannot_resolve(p, error);
}

WorkspaceError read_only(std::string_view text) {
    return WorkspaceError::protected_path(fmt::format("{}: the file is read-only; make it writable to change it", text));
}

// Looks at the mode bit instead of asking whether this process may write, so the answer is the
// same for root. Mode 0464 counts as read-only although the group may write.
bool owner_cannot_write(const struct stat& st) { return (st.st_mode & S_IWUSR) == 0; }

// Every check of one change before anything is written or created.
std::expected<void, WorkspaceError> check_change(const fs::path& root, const FileChange& change, bool create_folders) {
    const std::string_view text = change.path;
    auto resolved = resolve_change_target(root, text, create_folders);
    if (!resolved) return std::unexpected(resolved.error());
    if (!*resolved) {
        // A hash promises an existing file, so its absence is a conflict; without a hash, absence
        // is just what a new file needs.
        if (change.expected_hash)
            return std::unexpected(WorkspaceError::conflict(fmt::format("{} no longer exists", text)));
        return {};
    }
    const Place& existing = **resolved;
    // Reading comes first, so a file that is both too large and read-only is refused for its size.
    auto bytes = read_text_limited(existing, path_under(root, existing.names), text);
    if (!bytes) return std::unexpected(bytes.error());
    if (owner_cannot_write(existing.st)) return std::unexpected(read_only(text));
    if (!change.expected_hash) return std::unexpected(WorkspaceError::conflict(fmt::format("{} already exists", text)));
    if (content_hash(*bytes) != *change.expected_hash)
        return std::unexpected(
            WorkspaceError::conflict(fmt::format("{} changed on disk since the patch was made", text)));
    return {};
}

// Writes one change's new content into a flushed temporary file beside its target, in the folder the
// walk from the root reached.
std::expected<std::unique_ptr<PreparedWrite>, WorkspaceError> prepare(const fs::path& root, const FileChange& change) {
    const std::string_view text = change.path;
    auto target = open_write_target(root, text);
    if (!target) return std::unexpected(target.error());
    auto w = std::make_unique<PreparedWrite>();
    w->change = &change;
    w->target_path = path_under(root, target->names);
    // From here on the work goes through this open folder, so renaming or swapping a folder on the
    // path cannot redirect the temporary file.
    w->folder = std::move(target->folder);
    w->name = std::move(target->name);
    const int folder = w->folder.get();
    // Checks the content again, since time has passed since check_change and the folders may have
    // been made in between; on success it yields whether the file has a byte order mark.
    auto had_mark = check_unchanged_in_folder(folder, w->name, w->target_path, text, change.expected_hash);
    if (!had_mark) return std::unexpected(had_mark.error());
    w->had_mark = *had_mark;
    // The file that is replaced, opened without following a link: its mode and attributes carry over.
    core::UniqueFd old(::openat(folder, w->name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // fstat runs only if the open succeeded, and st holds real data only when this is false, so
    // later uses of st are guarded by it.
    const bool target_missing = !old || ::fstat(old.get(), &st) != 0;
    if (!target_missing && owner_cannot_write(st)) return std::unexpected(read_only(text));

    const fs::path folder_path = w->target_path.parent_path();
    // A replaced file gets its own mode below; until then the content stays private.
    const mode_t mode = target_missing ? 0666 : 0600;
    // O_EXCL makes the open fail on a taken name. Only that failure (EEXIST) leads to another try;
    // any other error ends the preparation at once.
    for (int attempt = 0; attempt < kTempNameAttempts && !w->file; ++attempt) {
        std::string name = temp_name();
        w->file.reset(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (w->file) w->temp = std::move(name);
        else if (errno != EEXIST) return std::unexpected(write_error(folder_path, errno));
    }
    if (!w->file) return std::unexpected(WorkspaceError::cannot_resolve(folder_path, EEXIST));

    std::string_view body = change.new_content;
    bool mark_first = false;
    // With no wish stated, a mark found on disk is put back unless the content already brings one.
    // Old file marked and content "m\n": 3 bytes of mark and 2 of text are written, 5 in all.
    if (!change.byte_order_mark) mark_first = w->had_mark && !body.starts_with(kByteOrderMark);
    else if (*change.byte_order_mark) mark_first = !body.starts_with(kByteOrderMark);
    else body = strip_bom(body);
    // The mark has to go in before the body. The flush happens before commit renames the file, so
    // the target name does not come to stand for content that has not reached the disk.
    if ((mark_first && !core::write_all(w->file.get(), kByteOrderMark)) || !core::write_all(w->file.get(), body) ||
        ::fsync(w->file.get()) != 0)
        return std::unexpected(WorkspaceError::write_failed(folder_path / w->temp, errno));

    // Attributes go first and the mode last, because copying an access control list can change the
    // mode bits. The mask drops the file type: 0100644 becomes 0644. A new file skips this and
    // keeps 0666 less the umask.
    if (!target_missing) {
        copy_extended_attributes(old.get(), w->file.get());
        ::fchmod(w->file.get(), st.st_mode & 07777);
    }
    // Taken over the body without a mark added above, in line with a content hash that ignores a
    // leading mark.
    w->new_hash = content_hash(body);
    return w;
}

// Moves the temporary file to the target name: over the old file when one is expected, otherwise only
// into a free name. Both names are taken relative to the folder checked at preparation.
std::expected<void, WorkspaceError> move_into_place(PreparedWrite& w) {
    const char* name = w.name.c_str();
    const int folder = w.folder.get();
    // A plain rename replaces the old file in one step, so a reader sees either the old content or
    // the new, never a half-written file.
    if (w.change->expected_hash) {
        if (::renameat(folder, w.temp.c_str(), folder, name) != 0)
            return std::unexpected(WorkspaceError::cannot_resolve(w.target_path, errno));
        return {};
    }
    if (::renameat2(folder, w.temp.c_str(), folder, name, RENAME_NOREPLACE) != 0) {
        // Saved at once, because a later call may overwrite errno.
        const int error = errno;
        // These three codes mean that the flag or call is not supported here; any other, such as
        // EEXIST for a name that has appeared meanwhile, is final. After the hard link below the
        // file has two names, so the temporary one is removed separately.
        if (error != EINVAL && error != ENOSYS && error != ENOTSUP)
            return std::unexpected(new_file_persist_failed(w.change->path, w.target_path, error));
        // The file system has no atomic no-replace rename: a hard link never replaces a name either.
        if (::linkat(folder, w.temp.c_str(), folder, name, 0) != 0)
            return std::unexpected(new_file_persist_failed(w.change->path, w.target_path, errno));
        ::unlinkat(folder, w.temp.c_str(), 0);
    }
    return {};
}

// An inode number is unique only within one file system, so the device must match too. If either
// fstat fails the answer is no, which commit treats as a conflict.
bool same_file(int a, int b) {
    struct stat sa {}, sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::expected<void, WorkspaceError> commit(const fs::path& root, PreparedWrite& w, std::size_t index,
                                           const ChangeSetSeams& seams) {
    const std::string_view text = w.change->path;
    // Walks the path again from the root only to learn where it leads now; the move itself uses
    // the folder held since preparation.
    auto target = open_write_target(root, text);
    if (!target) return std::unexpected(target.error());
    // The path now leads elsewhere (a link was swapped in): the prepared folder no longer holds the target.
    if (!same_file(target->folder.get(), w.folder.get()))
        return std::unexpected(WorkspaceError::conflict(fmt::format("{} changed on disk since it was opened", text)));
    auto has_mark = check_unchanged_in_folder(w.folder.get(), w.name, w.target_path, text, w.change->expected_hash);
    if (!has_mark) return std::unexpected(has_mark.error());
    // The content hash ignores a leading mark, so a mark that came or went is caught here.
    if (*has_mark != w.had_mark)
        return std::unexpected(WorkspaceError::conflict(fmt::format("{} changed on disk since it was opened", text)));
    if (seams.before_move) seams.before_move(index);
    if (auto ok = move_into_place(w); !ok) return ok;
    // Set only after a successful move. On a failure it stays false, and the destructor removes
    // the temporary file.
    w.moved = true;
    w.file.reset();
    return {};
}

}  // namespace

// Returned views point into path. For "./src//a.rs" the position goes 0, 2, 6, 7, 12: "." is
// skipped, "src" returned, the empty segment skipped, "a.rs" returned. At 12 it lies past the size
// of 11, which ends the walk.
std::optional<std::string_view> next_path_segment(std::string_view path, std::size_t& position) {
    while (position <= path.size()) {
        const std::size_t end = std::min(path.find('/', position), path.size());
        const auto segment = path.substr(position, end - position);
        position = end + 1;
        if (!segment.empty() && segment != ".") return segment;
    }
    return std::nullopt;
}

std::string normalize_change_path(std::string_view path) {
    std::string out;
    std::size_t position = 0;
    while (auto segment = next_path_segment(path, position)) {
        if (!out.empty()) out += '/';
        out.append(*segment);
    }
    return out;
}

// Climbs from the full path towards the root until a part exists on disk. If new/ is a link to
// real/ under /w, "new/x.txt" first fails as a whole, then /w/new resolves, and the key is
// /w/real/x.txt.
std::string change_path_key(const fs::path& root, std::string_view path) {
    const std::string normalized = normalize_change_path(path);
    if (normalized.empty()) return normalized;
    fs::path tried = root / normalized;
    std::vector<std::string> removed;  // innermost last
    // Stops before the root itself, so a path with no existing part keeps its normalised text as
    // key.
    while (tried != root) {
        if (auto canonical = canonical_path(tried)) {
            std::string key = canonical->native();
            // Names were collected from the end of the path upwards, so they are joined in
            // reverse: r.txt, then q, gives /q/r.txt.
            for (auto it = removed.rbegin(); it != removed.rend(); ++it) key += "/" + *it;
            return core::utf8_lossy(key);
        }
        // The parent of a top folder is that folder itself; without this check the climb could go
        // on forever.
        if (!tried.has_filename() || !tried.has_parent_path() || tried.parent_path() == tried) break;
        removed.push_back(tried.filename().native());
        tried = tried.parent_path();
    }
    return normalized;
}

std::expected<std::optional<Place>, WorkspaceError> resolve_change_target(const fs::path& root, std::string_view text,
                                                                          bool create_folders) {
    if (create_folders) {
        if (auto ok = resolve_write_target(root, text, false); !ok) return std::unexpected(ok.error());
    } else {
        if (auto ok = resolve_existing_parent(root, text); !ok) return std::unexpected(ok.error());
    }
    auto place = resolve_place(root, text);
    if (!place) {
        // A missing file is a normal result here, not an error: the change would create it.
        // Callers must tell this empty value from a refusal.
        if (place.error().kind == WorkspaceError::Kind::DoesNotExist) return std::optional<Place>{};
        return std::unexpected(place.error());
    }
    // Takes the path built from the names the walk found as well as the text as given.
    if (auto ok = check_not_protected(root, text, path_under(root, place->names)); !ok)
        return std::unexpected(ok.error());
    return std::optional<Place>{std::move(*place)};
}

std::expected<void, WorkspaceError> check_change_set(const fs::path& root, std::span<const FileChange> changes) {
    if (changes.empty()) return std::unexpected(WorkspaceError::invalid_path("the patch changes nothing"));
    if (changes.size() > kMaxChangeSetFiles)
        return std::unexpected(
            WorkspaceError::invalid_path(fmt::format("a patch may change at most {} files", kMaxChangeSetFiles)));
    // Runs parallel to changes: keys[i] belongs to changes[i], which the message further down
    // relies on.
    std::vector<std::string> keys;
    std::set<std::string> seen;
    for (const auto& change : changes) {
        keys.push_back(change_path_key(root, change.path));
        // The insert reports false for a key already present, so "good.txt" followed by
        // "./good.txt" is refused, and the message names the second spelling.
        if (!seen.insert(keys.back()).second)
            return std::unexpected(
                WorkspaceError::invalid_path(fmt::format("{} appears more than once in the patch", change.path)));
    }
    // Compares each key with all others, at most 100 by 100. The slash after the prefix matters:
    // /w/a clashes with /w/a/b but not with /w/ab. The length is tested first, so the index stays
    // in range.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string& key = keys[i];
        for (const auto& other : keys)
            if (other.size() > key.size() && other.starts_with(key) && other[key.size()] == '/')
                return std::unexpected(WorkspaceError::invalid_path(
                    fmt::format("{} is both a file and a folder in the patch", changes[i].path)));
    }
    return {};
}

std::expected<std::vector<std::string>, WorkspaceError> apply_change_set(const fs::path& root,
                                                                         std::span<const FileChange> changes,
                                                                         bool create_folders,
                                                                         const ChangeSetSeams& seams) {
    if (auto ok = check_change_set(root, changes); !ok) return std::unexpected(ok.error());
    // This loop finishes for all changes before the first folder or file is made, so a refusal of
    // the last change still leaves the disk untouched.
    for (const auto& change : changes)
        if (auto ok = check_change(root, change, create_folders); !ok) return std::unexpected(ok.error());

    // Collects the folders made for this set, so that a later failure can take them back.
    MadeFolders created;
    if (create_folders) {
        for (const auto& change : changes) {
            auto made = make_write_folders(root, change.path);
            if (!made) {
                created.remove();
                return std::unexpected(made.error());
            }
            created.append(std::move(*made));
        }
    }

    std::vector<std::unique_ptr<PreparedWrite>> prepared;
    for (const auto& change : changes) {
        auto w = prepare(root, change);
        if (!w) {
            prepared.clear();  // removes the temporary files before their folders
            created.remove();
            return std::unexpected(w.error());
        }
        prepared.push_back(std::move(*w));
    }
    if (seams.after_prepare) seams.after_prepare();

    std::vector<std::string> hashes;
    for (std::size_t k = 0; k < prepared.size(); ++k) {
        // Files are replaced in list order, and the first failure stops the rest.
        if (auto ok = commit(root, *prepared[k], k, seams); !ok) {
            // Destroying the entries removes the temporary files not yet moved; files already in
            // place stay as they are.
            prepared.clear();
            created.remove();
            // Nothing has been replaced yet at index 0, so the error is returned as it is. With a
            // failure at index 2 the message lists the first two paths, joined by a comma.
            if (k == 0) return std::unexpected(ok.error());
            std::string written;
            for (std::size_t i = 0; i < k; ++i) written += (i > 0 ? ", " : "") + changes[i].path;
            return std::unexpected(
                WorkspaceError::partly_applied(fmt::format("{}; already written: {}", ok.error().message(), written)));
        }
        hashes.push_back(prepared[k]->new_hash);
    }
    return hashes;
}

}  // namespace tavlen::workspace
