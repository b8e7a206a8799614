/*
 * Makes uniquely named scratch folders that are deleted with their owner, and writes files for
 * tests; setup failures throw, while filesystem errors during cleanup are dropped.
 */
#include "testing/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tavlen::testing {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
    // mkdtemp overwrites the trailing XXXXXX in place, so it needs this mutable copy.
    std::string pattern = (parent / "tavlen-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Resolves symlinks in the parent, so path() matches paths that other code has canonicalised.
    path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable so removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so without the symlink test a link's target outside the tree
        // would be changed. Permissions are added before increment opens the folder to descend.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

void write_text_file(const std::filesystem::path& file, std::string_view bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here exposes a failed open or write, which the stream's destructor would hide.
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace tavlen::testing
