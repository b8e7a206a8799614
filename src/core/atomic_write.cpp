/*
 * Replaces a file's content in one step: the data goes to a sibling temporary file, is flushed,
 * and takes the target's name by rename. Until that rename the target is only inspected, so an
 * earlier failure has just the temporary file to clean up.
 */
#include "core/atomic_write.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/ids.hpp"

namespace tavlen::core {

namespace {

std::string errno_text(const char* step, const std::filesystem::path& p) {
    return fmt::format("{} {}: {}", step, p.string(), std::strerror(errno));
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                                   unsigned mode) {
    // A bare name such as "a.txt" has an empty parent, which stands for the current folder.
    // Staying in the target's folder matters because rename() cannot cross file systems.
    const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    const auto tmp = dir / fmt::format(".{}.{}.tmp", path.filename().string(), new_id().substr(0, 8));

    struct stat existing {};
    mode_t file_mode = static_cast<mode_t>(mode);
    bool keep_mode = false;
    if (::stat(path.c_str(), &existing) == 0) {
        // The mask keeps the permission, set-id and sticky bits and drops the file type.
        file_mode = existing.st_mode & 07777;
        keep_mode = true;
    }

    // O_EXCL makes a name collision an error instead of writing into a file that already exists.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, file_mode);
    if (fd < 0) return std::unexpected(errno_text("could not create", tmp));

    auto fail = [&](const char* step) {
        // The text is built first because close() and unlink() may overwrite errno.
        auto text = errno_text(step, tmp);
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(text));
    };

    const char* p = data.data();
    size_t left = data.size();
    // write() may accept only part of the data: if it takes 65536 of 100000 bytes, the next round
    // starts there with 34464 left. Empty data skips the loop and gives an empty file.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("could not write");
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // open() applied the umask; an existing file's mode is copied exactly.
    if (keep_mode && ::fchmod(fd, file_mode) != 0) return fail("could not set the mode of");
    if (::fsync(fd) != 0) return fail("could not flush");
    if (::close(fd) != 0) {
        auto text = errno_text("could not close", tmp);
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(text));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        auto text = errno_text("could not replace", path);
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(text));
    }
    return {};
}

}  // namespace tavlen::core
