#include "workspace/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "workspace/paths.hpp"
#include "workspace/secret_files.hpp"

namespace tavlen::workspace {

namespace fs = std::filesystem;

std::expected<std::string, ReadFailure> read_capped(int fd, std::uint64_t cap) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(ReadFailure{errno});
    if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFailure{0, true});
    std::string out;
    const std::uint64_t want = cap + 1;
    out.resize(
        static_cast<std::size_t>(std::min<std::uint64_t>(want, static_cast<std::uint64_t>(st.st_size) + 1)));
    std::size_t have = 0;
    while (have < want) {
        if (have == out.size())
            out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(want, out.size() * 2 + 4096)));
        const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ReadFailure{errno});
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    out.resize(have);
    return out;
}

namespace {

// Opening does not block on a pipe that was swapped in.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

WorkspaceError not_regular(std::string_view text) {
    return WorkspaceError::invalid_path(fmt::format("{}: not a regular file", text));
}

WorkspaceError too_large(std::string_view text) {
    return WorkspaceError::invalid_path(
        fmt::format("{}: too large, over {} MB", text, kMaxReadBytes / (1024 * 1024)));
}

bool has_bom(std::string_view bytes) {
    return bytes.starts_with(kByteOrderMark);
}

}  // namespace

void to_json(Json& out, const FileContent& c) {
    out = Json{{"path", c.path},
               {"text", c.text ? Json(*c.text) : Json(nullptr)},
               {"binary", c.binary},
               {"too_large", c.too_large},
               {"protected", c.is_protected},
               {"size", c.size},
               {"hash", c.hash},
               {"bom", c.bom}};
}

std::string_view strip_bom(std::string_view bytes) {
    return has_bom(bytes) ? bytes.substr(kByteOrderMark.size()) : bytes;
}

std::string content_hash(std::string_view bytes) {
    const auto body = strip_bom(bytes);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Invariant: SHA-256 over memory cannot fail short of allocation failure.
    if (EVP_Digest(body.data(), body.size(), digest, &length, EVP_sha256(), nullptr) != 1) std::abort();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

std::expected<OpenedFile, WorkspaceError> open_regular_file(const fs::path& root, std::string_view text) {
    auto place = resolve_place(root, text);
    if (!place) {
        if (place.error().kind == WorkspaceError::Kind::DoesNotExist)
            return std::unexpected(WorkspaceError::file_not_found(std::string(text)));
        return std::unexpected(place.error());
    }
    if (place->is_dir()) return std::unexpected(WorkspaceError::invalid_path(fmt::format("{}: is a folder", text)));
    OpenedFile out;
    out.path = path_under(root, place->names);
    out.display_path = relative_to_root(root, out.path).value_or(std::string(text));
    if (!S_ISREG(place->st.st_mode)) return std::unexpected(not_regular(text));
    out.size = static_cast<std::uint64_t>(place->st.st_size);
    out.mode = place->st.st_mode;
    out.place = std::move(*place);
    return out;
}

std::expected<FileContent, WorkspaceError> read_workspace_file(const fs::path& root, std::string_view text) {
    auto opened = open_regular_file(root, text);
    if (!opened) return std::unexpected(opened.error());
    FileContent out;
    out.path = opened->display_path;
    out.size = opened->size;
    // The resolved path decides, so a link to .env counts as .env.
    out.is_protected = protected_path_reason(out.path).has_value();
    out.too_large = opened->size > kMaxReadBytes;
    if (out.is_protected || out.too_large) return out;

    auto fd = reopen(opened->place, kReadFlags);
    if (!fd) return std::unexpected(WorkspaceError::cannot_resolve(opened->path, fd.error()));
    auto bytes = read_capped(fd->get(), kMaxReadBytes);
    if (!bytes) {
        if (bytes.error().not_regular) return std::unexpected(not_regular(text));
        return std::unexpected(WorkspaceError::cannot_resolve(opened->path, bytes.error().error));
    }
    // The file grew past the limit after its size was taken: judged as too large, like a larger file.
    if (bytes->size() > kMaxReadBytes) {
        out.too_large = true;
        return out;
    }
    out.hash = content_hash(*bytes);
    out.bom = has_bom(*bytes);
    const std::string_view window = std::string_view(*bytes).substr(0, kBinaryTestBytes);
    if (window.find('\0') != std::string_view::npos || !core::is_valid_utf8(*bytes)) {
        out.binary = true;
        return out;
    }
    out.text = std::string(strip_bom(*bytes));
    return out;
}

namespace {

// read_text_limited on an open file; `shown` is its path for messages.
std::expected<std::string, WorkspaceError> read_open_limited(int fd, const fs::path& shown, std::string_view text) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(WorkspaceError::cannot_resolve(shown, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(text));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes) return std::unexpected(too_large(text));
    auto bytes = read_capped(fd, kMaxReadBytes);
    if (!bytes) {
        if (bytes.error().not_regular) return std::unexpected(not_regular(text));
        return std::unexpected(WorkspaceError::cannot_resolve(shown, bytes.error().error));
    }
    if (bytes->size() > kMaxReadBytes) return std::unexpected(too_large(text));
    return std::move(*bytes);
}

}  // namespace

std::expected<std::string, WorkspaceError> read_text_limited(const fs::path& absolute, std::string_view text) {
    core::UniqueFd fd(::open(absolute.c_str(), kReadFlags | O_CLOEXEC));
    if (!fd) return std::unexpected(WorkspaceError::cannot_resolve(absolute, errno));
    return read_open_limited(fd.get(), absolute, text);
}

std::expected<std::string, WorkspaceError> read_text_limited(const Place& place, const fs::path& shown,
                                                             std::string_view text) {
    auto fd = reopen(place, kReadFlags);
    if (!fd) return std::unexpected(WorkspaceError::cannot_resolve(shown, fd.error()));
    return read_open_limited(fd->get(), shown, text);
}

std::expected<std::optional<std::string>, WorkspaceError> current_file_hash(const fs::path& root,
                                                                            std::string_view text) {
    auto place = resolve_place(root, text);
    if (!place) {
        if (place.error().kind == WorkspaceError::Kind::DoesNotExist) return std::optional<std::string>{};
        return std::unexpected(place.error());
    }
    const fs::path resolved = path_under(root, place->names);
    if (auto ok = check_not_protected(root, text, resolved); !ok) return std::unexpected(ok.error());
    auto bytes = read_text_limited(*place, resolved, text);
    if (!bytes) return std::unexpected(bytes.error());
    return std::optional<std::string>{content_hash(*bytes)};
}

std::expected<bool, WorkspaceError> check_unchanged_in_folder(int folder, const std::string& name, const fs::path& shown,
                                                              std::string_view text,
                                                              const std::optional<std::string>& expected_hash) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        if (!is_missing_error(error)) return std::unexpected(WorkspaceError::cannot_resolve(shown, error));
        if (!expected_hash) return false;
        return std::unexpected(WorkspaceError::conflict(fmt::format("{} no longer exists", text)));
    }
    if (!expected_hash)
        return std::unexpected(WorkspaceError::conflict(fmt::format("{} already exists", text)));
    core::UniqueFd fd(::openat(folder, name.c_str(), kReadFlags | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP)
            return std::unexpected(
                WorkspaceError::conflict(fmt::format("{} changed on disk since it was opened", text)));
        return std::unexpected(WorkspaceError::cannot_resolve(shown, errno));
    }
    auto bytes = read_open_limited(fd.get(), shown, text);
    if (!bytes) return std::unexpected(bytes.error());
    if (content_hash(*bytes) != *expected_hash)
        return std::unexpected(
            WorkspaceError::conflict(fmt::format("{} changed on disk since it was opened", text)));
    return has_bom(*bytes);
}

std::expected<bool, WorkspaceError> check_unchanged_on_disk(const fs::path& absolute, std::string_view text,
                                                            const std::optional<std::string>& expected_hash) {
    core::UniqueFd folder(::open(absolute.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        const int error = errno;
        if (is_missing_error(error) && !expected_hash) return false;
        if (is_missing_error(error))
            return std::unexpected(WorkspaceError::conflict(fmt::format("{} no longer exists", text)));
        return std::unexpected(WorkspaceError::cannot_resolve(absolute, error));
    }
    return check_unchanged_in_folder(folder.get(), absolute.filename().native(), absolute, text, expected_hash);
}

WorkspaceError new_file_persist_failed(std::string_view text, const fs::path& target, int error) {
    if (error == EEXIST) return WorkspaceError::conflict(fmt::format("{} already exists", text));
    return WorkspaceError::cannot_resolve(target, error);
}

void line_text(LineCollector& collector, std::string& line) {
    if (line.ends_with('\r')) line.pop_back();
    if (collector.cut) {
        if (!collector.lines.empty()) {
            line.clear();
            return;
        }
        line.resize(line.size() - core::incomplete_utf8_tail(line));
    }
    collector.lines.push_back(core::utf8_lossy(line));
    line.clear();
}

}  // namespace tavlen::workspace
