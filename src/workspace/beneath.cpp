#include "workspace/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>

namespace tavlen::workspace {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinks = 40;  // the kernel's own limit for one path

// The names of a "/"-separated text; empty and "." segments dropped, ".." kept.
std::vector<std::string> split_names(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const auto name = text.substr(start, end - start);
        if (!name.empty() && name != ".") out.emplace_back(name);
        start = end + 1;
    }
    return out;
}

core::UniqueFd open_entry(int folder, const char* name) {
    return core::UniqueFd(::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

core::UniqueFd open_same_folder(int folder) {
    return core::UniqueFd(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::unexpected<WalkStop> stop(WalkStop::Kind kind, int error = 0) {
    WalkStop s;
    s.kind = kind;
    s.error = error;
    return std::unexpected(std::move(s));
}

std::expected<std::string, int> read_link(int link) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
        if (n < 0) return std::unexpected(errno);
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// The kernel's walk: one call that refuses every link and every step out of the root. It answers
// only for plain paths; a path with a link, a missing name or an old kernel takes the walk below.
std::optional<Place> kernel_walk(int root_fd, std::span<const std::string> names) {
#ifdef SYS_openat2
    if (names.empty()) return std::nullopt;
    std::string parent = ".";
    for (std::size_t i = 0; i + 1 < names.size(); ++i) parent += "/" + names[i];
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root_fd, parent.c_str(), &how, sizeof how);
    if (fd < 0) return std::nullopt;
    Place place;
    place.folder.reset(static_cast<int>(fd));
    place.self = open_entry(place.folder.get(), names.back().c_str());
    if (!place.self || ::fstat(place.self.get(), &place.st) != 0 || S_ISLNK(place.st.st_mode)) return std::nullopt;
    place.name = names.back();
    place.names.assign(names.begin(), names.end());
    return place;
#else
    (void)root_fd;
    (void)names;
    return std::nullopt;
#endif
}

// The walk of our own: each name opened without following links relative to the folder before it, each
// link read from its own descriptor and its target walked in turn, a ".." taken back along the folders
// already held (never looked up by name), and nothing let past the root.
std::expected<Place, WalkStop> own_walk(int root_fd, const fs::path& root, std::span<const std::string> given,
                                        bool follow_last) {
    const auto root_names = split_names(root.native());
    std::vector<core::UniqueFd> folders;
    folders.push_back(open_same_folder(root_fd));
    if (!folders.back()) return stop(WalkStop::Kind::System, errno);
    std::vector<std::string> names;
    std::deque<std::string> pending(given.begin(), given.end());
    int links = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == "..") {
            if (names.empty()) return stop(WalkStop::Kind::Outside);
            folders.pop_back();
            names.pop_back();
            continue;
        }
        core::UniqueFd entry = open_entry(folders.back().get(), name.c_str());
        if (!entry) {
            const int error = errno;
            // Missing names behind a ".." cannot be made: they do not say where they would go.
            if (error != ENOENT || std::ranges::find(pending, "..") != pending.end())
                return stop(error == ENOENT ? WalkStop::Kind::Missing : WalkStop::Kind::System, error);
            WalkStop missing;
            missing.kind = WalkStop::Kind::Missing;
            missing.error = error;
            missing.folder = std::move(folders.back());
            missing.names = std::move(names);
            missing.missing.push_back(std::move(name));
            missing.missing.insert(missing.missing.end(), pending.begin(), pending.end());
            return std::unexpected(std::move(missing));
        }
        struct stat st {};
        if (::fstat(entry.get(), &st) != 0) return stop(WalkStop::Kind::System, errno);
        const bool last = pending.empty();
        if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
            if (++links > kMaxLinks) return stop(WalkStop::Kind::System, ELOOP);
            auto target = read_link(entry.get());
            if (!target) return stop(WalkStop::Kind::System, target.error());
            auto parts = split_names(*target);
            if (target->starts_with('/')) {
                // An absolute target counts when it names a place under the root.
                if (parts.size() < root_names.size() ||
                    !std::equal(root_names.begin(), root_names.end(), parts.begin()))
                    return stop(WalkStop::Kind::Outside);
                parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root_names.size()));
                folders.resize(1);
                names.clear();
            }
            pending.insert(pending.begin(), parts.begin(), parts.end());
            continue;
        }
        if (!last) {
            if (!S_ISDIR(st.st_mode)) return stop(WalkStop::Kind::NotFolder, ENOTDIR);
            folders.push_back(std::move(entry));
            names.push_back(std::move(name));
            continue;
        }
        Place place;
        place.folder = std::move(folders.back());
        place.name = name;
        place.self = std::move(entry);
        place.st = st;
        place.names = std::move(names);
        place.names.push_back(std::move(name));
        return place;
    }
    // The walk ended on a folder it already holds: the root, or one reached through a link or "..".
    Place place;
    if (names.empty()) {
        place.folder = open_same_folder(root_fd);
        place.name = ".";
    } else {
        place.folder = std::move(folders[folders.size() - 2]);
        place.name = names.back();
    }
    place.self = std::move(folders.back());
    if (!place.folder || ::fstat(place.self.get(), &place.st) != 0) return stop(WalkStop::Kind::System, errno);
    place.names = std::move(names);
    return place;
}

}  // namespace

std::expected<core::UniqueFd, int> open_root(const fs::path& root) {
    core::UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    return fd;
}

std::expected<Place, WalkStop> walk_beneath(int root_fd, const fs::path& root, std::span<const std::string> names,
                                            bool follow_last) {
    if (auto place = kernel_walk(root_fd, names)) return std::move(*place);
    return own_walk(root_fd, root, names, follow_last);
}

std::expected<core::UniqueFd, int> reopen(const Place& place, int flags) {
    if (place.is_dir()) {
        core::UniqueFd fd(::openat(place.self.get(), ".", flags | O_DIRECTORY | O_CLOEXEC));
        if (!fd) return std::unexpected(errno);
        return fd;
    }
    core::UniqueFd fd(::openat(place.folder.get(), place.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (st.st_dev != place.st.st_dev || st.st_ino != place.st.st_ino) return std::unexpected(ESTALE);
    return fd;
}

}  // namespace tavlen::workspace
