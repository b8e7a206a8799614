#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavlen::core {

// Writes data to path through a temporary file in the same folder that is flushed to disk and then
// renamed over path, so a reader sees the old file or the new one, never a part. The new file gets
// `mode` (under the umask) unless it replaces a file, whose mode it keeps. On error the temporary file
// is removed and path is untouched; the error names the failing step.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                                   unsigned mode = 0666);

}  // namespace tavlen::core
