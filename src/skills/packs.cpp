/*
 * Installs skill packs by cloning them with git, deletes them again, and supplies the locking,
 * lookup and tree removal that such work needs. An install turns the URL into a name, takes the
 * lock, clones into a hidden sibling folder and renames that to the final name, so a half-finished
 * clone never stands under the pack's name. A removal takes the same lock, resolves the name to a
 * real folder and deletes it. Both release the lock before they read the catalog they return.
 */
#include "skills/packs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/unicode_text.hpp"
#include "core/url.hpp"
#include "core/utf8.hpp"
#include "git/git_error.hpp"
#include "git/runner.hpp"

namespace tavlen::skills {
namespace {

namespace fs = std::filesystem;

// The clone runs with the skills-folder lock held, so another change to the folder can wait about
// this long.
constexpr unsigned kCloneTimeoutSecs = 180;

// For the name demo this is .demo.partial. It lies beside the final folder, so the closing rename
// needs no copying, and the fixed name lets the next install find and clear a leftover.
fs::path partial_folder(const fs::path& skills_folder, std::string_view name) {
    return skills_folder / fmt::format(".{}.partial", name);
}

// One open folder of the removal walk and its name in the folder above it.
struct OpenFolder {
    DIR* dir = nullptr;
    // Kept because the folder is removed through its parent after its own stream is closed. Empty
    // for the top folder, which the caller removes.
    std::string name;
};

// Empties the folder `fd` names (taking ownership of it), without following links. The walk keeps its
// own stack, so a deep tree costs descriptors, not call depth.
std::error_code empty_folder(int fd) {
    // Only the first error is kept; the walk goes on and deletes what it still can.
    std::error_code first;
    const auto note = [&](int error) {
        if (!first) first = std::error_code(error, std::generic_category());
    };
    std::vector<OpenFolder> stack;
    // On success the stream owns the descriptor and closedir closes it; on failure it must be
    // closed by hand, after errno has been saved.
    DIR* top = ::fdopendir(fd);
    if (top == nullptr) {
        note(errno);
        ::close(fd);
        return first;
    }
    stack.push_back({top, {}});
    while (!stack.empty()) {
        DIR* dir = stack.back().dir;
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) note(errno);
            const std::string name = std::move(stack.back().name);
            ::closedir(dir);
            stack.pop_back();
            // After the pop the back of the stack is the parent. For a/b, b is emptied, closed and
            // popped, then removed by name from a, whose stream resumes where it stopped.
            if (!stack.empty() && ::unlinkat(::dirfd(stack.back().dir), name.c_str(), AT_REMOVEDIR) != 0) note(errno);
            continue;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const int parent = ::dirfd(dir);
        struct stat st {};
        // Not following links makes a link to a folder count as a non-folder, so it is unlinked
        // below and its target stays untouched.
        if (::fstatat(parent, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) note(errno);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(parent, entry->d_name, 0) != 0 && errno != ENOENT) note(errno);
            continue;
        }
        // Refuses a link that took the folder's place since the check above.
        const int child = ::openat(parent, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            note(errno);
            continue;
        }
        DIR* opened = ::fdopendir(child);
        if (opened == nullptr) {
            note(errno);
            ::close(child);
            continue;
        }
        // The name is copied, since the entry's memory belongs to the parent's stream. The next
        // turn reads the child first.
        stack.push_back({opened, std::string(name)});
    }
    return first;
}

// False for a dangling link too, although the name is taken.
bool exists_following_links(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::unique_lock<std::mutex> lock_skills_folder() {
    // One mutex for the process, and not recursive: a thread that already holds it must not call
    // this again.
    static std::mutex skills_folder_mutex;
    return std::unique_lock(skills_folder_mutex);
}

std::error_code remove_tree(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? std::error_code() : std::error_code(errno, std::generic_category());
    if (S_ISDIR(st.st_mode)) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::error_code(errno, std::generic_category());
        // empty_folder owns the descriptor from here on, so it is not closed in this function,
        // even on an error.
        if (auto error = empty_folder(fd)) return error;
        if (::rmdir(path.c_str()) != 0) return std::error_code(errno, std::generic_category());
        return {};
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::error_code(errno, std::generic_category());
    return {};
}

std::expected<fs::path, SkillsError> pack_dir(const fs::path& skills_folder, std::string_view name) {
    // Checked before the name is joined to the path, so a refused name never reaches the file
    // system.
    if (auto refused = check_pack_name(name)) return std::unexpected(std::move(*refused));
    fs::path candidate = skills_folder / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(SkillsError::no_pack(std::string(name)));
    // stat follows links, so a link to a folder passed the test above; lstat sees the link itself.
    if (::lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(SkillsError::no_pack(std::string(name)));
    return candidate;
}

std::expected<std::string, SkillsError> run_pack_git(const std::vector<std::string>& args, const fs::path& folder,
                                                     unsigned timeout_secs) {
    git::GitRunOptions options;
    options.work_tree = git::repository_toplevel(folder);
    options.run_hooks = false;
    options.network = true;
    options.skip_lfs_smudge = true;
    auto run = git::run_git(folder, args, std::nullopt, timeout_secs, {}, options);
    if (!run) return std::unexpected(SkillsError::git_failed(git::git_error_message(run.error())));
    return core::utf8_lossy(run->stdout_data);
}

std::expected<PackSource, SkillsError> read_pack_url(std::string_view text) {
    auto url = core::parse_url(core::trim_white_space(text));
    if (!url) return std::unexpected(SkillsError::message("invalid URL: " + url.error()));
    if (url->scheme != "https") return std::unexpected(SkillsError::message("use an https:// Git URL"));
    if (!url->username.empty() || !url->password.empty())
        return std::unexpected(SkillsError::message("the URL must not contain credentials"));
    // This view and piece point into url, so the name is copied into a string before returning.
    std::string_view path = url->path;
    std::string_view piece;
    if (!url->opaque_path && path.starts_with('/')) {
        path.remove_prefix(1);
        while (!path.empty()) {
            const std::size_t slash = path.rfind('/');
            const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
            if (!last.empty()) {
                piece = last;
                break;
            }
            // Reached only when the path ends in a slash, so just that slash goes. The path
            // /o/demo.git/ becomes o/demo.git, whose last piece gives demo.
            path.remove_suffix(1);
        }
    }
    if (piece.empty()) return std::unexpected(SkillsError::message("the URL has no repository name"));
    // Cuts one suffix only: demo.git.git gives demo.git. The name check comes afterwards, on what
    // will be the folder's name.
    if (piece.size() >= 4 && piece.ends_with(".git")) piece.remove_suffix(4);
    if (auto refused = check_pack_name(piece)) return std::unexpected(std::move(*refused));
    return PackSource{url->text(), std::string(piece)};
}

std::expected<SkillCatalog, SkillsError> install_skill_pack(const fs::path& skills_folder, std::string_view url) {
    auto source = read_pack_url(url);
    if (!source) return std::unexpected(std::move(source.error()));
    {
        const auto lock = lock_skills_folder();
        std::error_code ec;
        fs::create_directories(skills_folder, ec);
        if (ec) return std::unexpected(SkillsError::io(skills_folder, ec.value()));
        const fs::path final_folder = skills_folder / source->name;
        // Saves a clone when the name is visibly taken. A dangling link slips past and is stopped
        // by the rename, which never replaces.
        if (exists_following_links(final_folder)) return std::unexpected(SkillsError::already_installed(source->name));
        const fs::path partial = partial_folder(skills_folder, source->name);
        (void)remove_tree(partial);
        const fs::path workdir = partial.has_parent_path() ? partial.parent_path() : fs::path(".");
        // The double dash ends git's options, so the URL and the folder are read as plain
        // arguments.
        auto cloned = run_pack_git({"clone", "--quiet", "--depth", "1", "--", source->url, partial.string()}, workdir,
                                   kCloneTimeoutSecs);
        if (!cloned) {
            (void)remove_tree(partial);
            return std::unexpected(std::move(cloned.error()));
        }
        // No replacing: whatever took the name meanwhile (another program, a dangling link) stays, and the
        // clone is kept aside for the next install to clear.
        if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, final_folder.c_str(), RENAME_NOREPLACE) != 0)
            return std::unexpected(SkillsError::io(final_folder, errno));
    }
    return load_skill_catalog(skills_folder);
}

std::expected<SkillCatalog, SkillsError> remove_skill_pack(const fs::path& skills_folder, std::string_view name) {
    {
        const auto lock = lock_skills_folder();
        auto folder = pack_dir(skills_folder, name);
        if (!folder) return std::unexpected(std::move(folder.error()));
        // A failure midway can leave the pack partly deleted, as nothing is restored.
        if (auto error = remove_tree(*folder)) return std::unexpected(SkillsError::io(*folder, error.value()));
    }
    return load_skill_catalog(skills_folder);
}

}  // namespace tavlen::skills
