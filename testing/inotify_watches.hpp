#pragma once

// What the kernel says this process watches with inotify.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

namespace tavlen::testing {

// The watches of each inotify descriptor this process holds, as /proc lists them.
inline std::vector<std::size_t> inotify_watch_counts() {
    std::vector<std::size_t> counts;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(it->path(), link_ec).native() != "anon_inode:inotify") continue;
        std::ifstream info("/proc/self/fdinfo/" + it->path().filename().native());
        std::size_t held = 0;
        for (std::string line; std::getline(info, line);) held += line.starts_with("inotify wd:");
        counts.push_back(held);
    }
    return counts;
}

// All the inotify watches this process holds.
inline std::size_t inotify_watches_held() {
    const auto counts = inotify_watch_counts();
    return std::accumulate(counts.begin(), counts.end(), std::size_t{0});
}

// The watches of the descriptor that holds the most: a workspace's watch among the few of a toolkit.
inline std::size_t largest_inotify_watch_set() {
    const auto counts = inotify_watch_counts();
    return counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
}

}  // namespace tavlen::testing
