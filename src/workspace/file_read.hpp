#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

#include "workspace/beneath.hpp"
#include "workspace/workspace_error.hpp"

// Reading workspace files for display and for change checks, and the content hash that ties a change
// to the file version its writer last saw. Stateless; run on a blocking thread. No read ever takes
// more than kMaxReadBytes + 1 bytes of a file, even one that grows while it is read.
namespace tavlen::workspace {

inline constexpr std::uint64_t kMaxReadBytes = 2097152;  // 2 MiB: larger files are never read
inline constexpr std::size_t kBinaryTestBytes = 8192;    // a NUL in this window means binary
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// One file read for display (the reply of the read_file command).
struct FileContent {
    std::string path;                 // relative to the root, "/"-separated, after links are resolved
    std::optional<std::string> text;  // without a leading byte order mark; none when binary, too large or protected
    bool binary = false;              // a NUL in the first 8192 bytes, or not valid UTF-8
    bool too_large = false;           // over 2 MiB and not read
    bool is_protected = false;        // the secret-file rule gives a reason; not read
    std::uint64_t size = 0;           // from the file's metadata
    std::string hash;                 // the content hash; "" when the file was not read
    bool bom = false;                 // the file begins with a byte order mark
};

// Keys path, text (null when none), binary, too_large, protected, size, hash, bom.
void to_json(Json& out, const FileContent& content);

// An existing regular file of the workspace, resolved.
struct OpenedFile {
    std::filesystem::path path;  // canonical, absolute
    std::string display_path;    // relative to the root, as FileContent::path
    std::uint64_t size = 0;
    mode_t mode = 0;
    Place place;  // where the walk found it: read it through this only
};

// Resolves the text to a regular file under the root. A missing file is FileNotFound; a folder or any
// other non-regular file is InvalidPath.
std::expected<OpenedFile, WorkspaceError> open_regular_file(const std::filesystem::path& root, std::string_view text);

// Reads a file for display. Too large, protected and binary files are not errors: they come back
// flagged, without text.
std::expected<FileContent, WorkspaceError> read_workspace_file(const std::filesystem::path& root,
                                                               std::string_view text);

// Lowercase hexadecimal SHA-256 of the bytes after a leading byte order mark is removed.
std::string content_hash(std::string_view bytes);

// The bytes without a leading byte order mark.
std::string_view strip_bom(std::string_view bytes);

// Why read_capped stopped: an errno value, or an open file that is not a regular file.
struct ReadFailure {
    int error = 0;
    bool not_regular = false;
};

// Reads at most cap + 1 bytes of an open file, so a caller learns that a file outgrew the cap without
// reading it all. The type is checked on the open file.
std::expected<std::string, ReadFailure> read_capped(int fd, std::uint64_t cap);

// The bytes of a regular file of at most 2 MiB; `text` is the caller's path text for messages.
std::expected<std::string, WorkspaceError> read_text_limited(const std::filesystem::path& absolute,
                                                             std::string_view text);

// read_text_limited for a place a walk found, read through its descriptors.
std::expected<std::string, WorkspaceError> read_text_limited(const Place& place, const std::filesystem::path& shown,
                                                             std::string_view text);

// The content hash of the file as it is now (what a writer puts into expected_hash), or none when it
// does not exist. Protected files are refused.
std::expected<std::optional<std::string>, WorkspaceError> current_file_hash(const std::filesystem::path& root,
                                                                            std::string_view text);

// The change-set writer's re-check right before it replaces or creates `absolute`: with no expected
// hash the file must not exist; with one, it must exist and have that hash. Returns whether the file
// begins with a byte order mark (false for a missing one).
std::expected<bool, WorkspaceError> check_unchanged_on_disk(const std::filesystem::path& absolute,
                                                            std::string_view text,
                                                            const std::optional<std::string>& expected_hash);

// check_unchanged_on_disk for the file `name` in an open folder (`shown` is its path for messages). A
// link found there now is a change: the walk that checked the path saw none.
std::expected<bool, WorkspaceError> check_unchanged_in_folder(int folder, const std::string& name,
                                                              const std::filesystem::path& shown, std::string_view text,
                                                              const std::optional<std::string>& expected_hash);

// The error for a new file's temporary file that could not take its final name without overwriting:
// Conflict "{} already exists" when the name was taken, else CannotResolve. Removing the temporary
// file is left to its owner.
WorkspaceError new_file_persist_failed(std::string_view text, const std::filesystem::path& target, int error);

// Collects the lines of a range read under a byte budget.
struct LineCollector {
    std::vector<std::string> lines;
    bool cut = false;  // the budget cut the current line short
};

// Appends one line (its bytes in `line`, without the line feed) to the collector and empties `line`:
// drops one trailing carriage return; once cut, keeps a partial line only when it would be the first,
// without an unfinished UTF-8 sequence at its end; invalid UTF-8 becomes U+FFFD.
void line_text(LineCollector& collector, std::string& line);

}  // namespace tavlen::workspace
