#pragma once

#include <filesystem>
#include <string_view>

namespace tavlen::testing {

// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    // Under `parent` instead (a memory file system, for trees too large to remove quickly from a disk).
    explicit TempDir(const std::filesystem::path& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes `bytes` to `file`, creating its missing parent folders; replaces what was there.
void write_text_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace tavlen::testing
