/*
 * Writes the built-in skill pack into the skills folder and tells whether the copy there still
 * matches. install_essentials builds the pack in a hidden folder beside its final place and
 * renames it when complete, so a half-written pack is not listed. essentials_current writes
 * nothing and takes no lock: it counts the files first, then compares each expected one with its
 * built-in text. Both go by essentials_files, so a change to that list changes what is written and
 * what counts as current.
 */
#include "skills/essentials.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/display_text.hpp"
#include "core/unique_fd.hpp"
#include "skills/packs.hpp"

namespace tavlen::skills {
namespace {

namespace fs = std::filesystem;

// Keeps the joined path below the partial folder: an absolute path would replace that folder and
// ".." would climb out of it. "a/b" passes; "/a", "a/../b" and "a/", whose last part is empty, do
// not.
bool is_plain_relative(const fs::path& path) {
    if (path.empty() || path.has_root_path()) return false;
    for (const auto& part : path)
        if (part.empty() || part == "." || part == "..") return false;
    return true;
}

std::expected<void, SkillsError> write_new_file(const fs::path& target, std::string_view text) {
    // O_NOFOLLOW makes the open fail when target itself is a link, so the text cannot land in the
    // file behind it.
    const core::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(SkillsError::io(target, errno));
    std::size_t done = 0;
    // A write may take fewer bytes than offered; done marks where the next one starts.
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(SkillsError::io(target, errno));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Whether `path` (links followed) is a regular file of exactly `text`'s bytes. The size is compared first,
// so a large file costs one status call.
bool holds_exactly(const fs::path& path, std::string_view text) {
    const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) != text.size())
        return false;
    // One byte more than expected: if the file grows after the status call, got ends above
    // text.size() and the comparison fails instead of accepting a matching beginning.
    std::string bytes(text.size() + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got == text.size() && std::string_view(bytes.data(), got) == text;
}

// Six stands for as many files as essentials_files() holds; the number is taken from there.
enum class Count { Six, Other };

// Counts the files below the pack folder, links followed, until the count passes six or an entry is met
// a second time (a link cycle, or one file reached twice): either answers Other at once.
std::expected<Count, SkillsError> count_pack_files(const fs::path& pack, const struct stat& pack_status) {
    // Device and inode identify a file whatever path leads to it. The pack folder goes in first,
    // so a link back to it counts as a repeat.
    std::set<std::pair<dev_t, ino_t>> visited = {{pack_status.st_dev, pack_status.st_ino}};
    std::vector<fs::path> folders = {pack};
    std::size_t files = 0;
    while (!folders.empty()) {
        const fs::path folder = std::move(folders.back());
        folders.pop_back();
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) return std::unexpected(SkillsError::io(folder, errno));
        const auto close = [&] { ::closedir(dir); };
        for (;;) {
            // readdir returns null both at the end and on failure, and errno alone tells them
            // apart. It is cleared before each call and saved before closedir can change it.
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                const int error = errno;
                close();
                if (error != 0) return std::unexpected(SkillsError::io(folder, error));
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            // The flag 0 follows links. An entry that cannot be looked up, such as a dangling
            // link, is passed over and not counted.
            if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) != 0) continue;
            if (!visited.insert({st.st_dev, st.st_ino}).second) {
                close();
                return Count::Other;
            }
            // Folders are not counted, so an extra empty one does not make the pack differ.
            if (S_ISDIR(st.st_mode)) {
                folders.push_back(folder / name);
            } else if (++files > essentials_files().size()) {
                close();
                return Count::Other;
            }
        }
    }
    return files == essentials_files().size() ? Count::Six : Count::Other;
}

}  // namespace

std::expected<SkillCatalog, SkillsError> install_essentials(const fs::path& skills_folder) {
    if (auto refused = check_pack_name(kEssentialsPack)) return std::unexpected(std::move(*refused));
    {
        // Held to the end of this block, over clearing, writing and renaming; the catalog is read
        // after its release.
        const auto lock = lock_skills_folder();
        // The leading dot hides this folder from list_pack_folders, so what a failed install
        // leaves behind is not taken for a pack.
        const fs::path partial = skills_folder / fmt::format(".{}.partial", kEssentialsPack);
        (void)remove_tree(partial);
        for (const auto& file : essentials_files()) {
            const fs::path relative(file.path);
            if (!is_plain_relative(relative))
                return std::unexpected(SkillsError::message(fmt::format("invalid path {} in pack {}", core::debug_quoted(file.path),
                                                                        core::debug_quoted(kEssentialsPack))));
            const fs::path target = partial / relative;
            std::error_code ec;
            fs::create_directories(target.parent_path(), ec);
            if (ec) return std::unexpected(SkillsError::io(target.parent_path(), ec.value()));
            if (auto written = write_new_file(target, file.text); !written) return std::unexpected(std::move(written.error()));
        }
        // Whatever stands at the name goes, a link (dangling or not) as a link: the outside folder it may
        // point at keeps its files, and the rename below cannot fail for good on a leftover.
        const fs::path final_folder = skills_folder / kEssentialsPack;
        // The old pack goes only once the new files are written, so an earlier error leaves it in
        // place. It must go before the rename, which cannot replace a folder that holds files.
        if (auto error = remove_tree(final_folder)) return std::unexpected(SkillsError::io(final_folder, error.value()));
        if (::rename(partial.c_str(), final_folder.c_str()) != 0) return std::unexpected(SkillsError::io(final_folder, errno));
    }
    return load_skill_catalog(skills_folder);
}

std::expected<bool, SkillsError> essentials_current(const fs::path& skills_folder) {
    if (auto refused = check_pack_name(kEssentialsPack)) return std::unexpected(std::move(*refused));
    const fs::path pack = skills_folder / kEssentialsPack;
    struct stat st {};
    // A missing pack is an answer, not an error. stat follows links, so a link to a matching
    // folder can count as current.
    if (::stat(pack.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    auto count = count_pack_files(pack, st);
    if (!count) return std::unexpected(std::move(count.error()));
    if (*count != Count::Six) return false;
    // The count already equals the list, so once each listed file has the right bytes, there is no
    // room for an extra counted one.
    for (const auto& file : essentials_files())
        if (!holds_exactly(pack / file.path, file.text)) return false;
    return true;
}

}  // namespace tavlen::skills
