#pragma once

// What the kernel says this process watches with inotify.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace tavlen::testing {

// The inotify watches this process holds, over all its inotify descriptors, as /proc lists them.
inline std::size_t inotify_watches_held() {
    std::size_t held = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(it->path(), link_ec).native() != "anon_inode:inotify") continue;
        std::ifstream info("/proc/self/fdinfo/" + it->path().filename().native());
        for (std::string line; std::getline(info, line);) held += line.starts_with("inotify wd:");
    }
    return held;
}

}  // namespace tavlen::testing
