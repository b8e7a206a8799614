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

namespace {

struct ReadFailure {
    int error = 0;
    bool not_regular = false;
};

// Reads at most cap + 1 bytes, so a caller learns that a file outgrew the cap without reading it all.
// Opening does not block on a pipe that was swapped in, and the type is checked on the open file.
std::expected<std::string, ReadFailure> read_capped(const fs::path& p, std::uint64_t cap) {
    core::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::unexpected(ReadFailure{errno});
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadFailure{errno});
    if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFailure{0, true});
    std::string out;
    const std::uint64_t want = cap + 1;
    out.resize(
        static_cast<std::size_t>(std::min<std::uint64_t>(want, static_cast<std::uint64_t>(st.st_size) + 1)));
    std::size_t have = 0;
    while (have < want) {
        if (have == out.size())
            out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(want, out.size() * 2 + 4096)));
        const ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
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
    auto resolved = resolve_workspace_path(root, text);
    if (!resolved) {
        if (resolved.error().kind == WorkspaceError::Kind::DoesNotExist)
            return std::unexpected(WorkspaceError::file_not_found(std::string(text)));
        return std::unexpected(resolved.error());
    }
    struct stat st {};
    if (::stat(resolved->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return std::unexpected(WorkspaceError::invalid_path(fmt::format("{}: is a folder", text)));
    OpenedFile out;
    out.path = *resolved;
    out.display_path = relative_to_root(root, *resolved).value_or(std::string(text));
    if (::stat(resolved->c_str(), &st) != 0)
        return std::unexpected(WorkspaceError::cannot_resolve(*resolved, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(text));
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mode = st.st_mode;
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

    auto bytes = read_capped(opened->path, kMaxReadBytes);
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

std::expected<std::string, WorkspaceError> read_text_limited(const fs::path& absolute,
                                                             std::string_view text) {
    struct stat st {};
    if (::stat(absolute.c_str(), &st) != 0)
        return std::unexpected(WorkspaceError::cannot_resolve(absolute, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(text));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes) return std::unexpected(too_large(text));
    auto bytes = read_capped(absolute, kMaxReadBytes);
    if (!bytes) {
        if (bytes.error().not_regular) return std::unexpected(not_regular(text));
        return std::unexpected(WorkspaceError::cannot_resolve(absolute, bytes.error().error));
    }
    if (bytes->size() > kMaxReadBytes) return std::unexpected(too_large(text));
    return std::move(*bytes);
}

std::expected<std::optional<std::string>, WorkspaceError> current_file_hash(const fs::path& root,
                                                                            std::string_view text) {
    auto resolved = resolve_workspace_path(root, text);
    if (!resolved) {
        if (resolved.error().kind == WorkspaceError::Kind::DoesNotExist) return std::optional<std::string>{};
        return std::unexpected(resolved.error());
    }
    if (auto ok = check_not_protected(root, text, *resolved); !ok) return std::unexpected(ok.error());
    auto bytes = read_text_limited(*resolved, text);
    if (!bytes) return std::unexpected(bytes.error());
    return std::optional<std::string>{content_hash(*bytes)};
}

std::expected<bool, WorkspaceError> check_unchanged_on_disk(const fs::path& absolute, std::string_view text,
                                                            const std::optional<std::string>& expected_hash) {
    struct stat st {};
    if (::stat(absolute.c_str(), &st) != 0) {
        const int error = errno;
        if (!is_missing_error(error)) return std::unexpected(WorkspaceError::cannot_resolve(absolute, error));
        if (!expected_hash) return false;
        return std::unexpected(WorkspaceError::conflict(fmt::format("{} no longer exists", text)));
    }
    if (!expected_hash)
        return std::unexpected(WorkspaceError::conflict(fmt::format("{} already exists", text)));
    auto bytes = read_text_limited(absolute, text);
    if (!bytes) return std::unexpected(bytes.error());
    if (content_hash(*bytes) != *expected_hash)
        return std::unexpected(
            WorkspaceError::conflict(fmt::format("{} changed on disk since it was opened", text)));
    return has_bom(*bytes);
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
