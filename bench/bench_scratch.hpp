#pragma once

// Temporary folders of a bench, removed with everything in them when the bench ends: by a return from
// main and by std::exit alike, so a bench that gives up halfway leaves nothing behind either.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavlen::bench {

// A fresh folder /tmp/PREFIX-XXXXXX; exits the bench when none can be made.
inline std::filesystem::path scratch_folder(std::string_view prefix) {
    struct Folders {
        std::vector<std::filesystem::path> paths;
        ~Folders() {
            for (const auto& path : paths) {
                std::error_code ignored;
                std::filesystem::remove_all(path, ignored);
            }
        }
    };
    static Folders folders;
    std::string name = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (!::mkdtemp(name.data())) {
        std::fprintf(stderr, "no temporary folder\n");
        std::exit(2);
    }
    folders.paths.emplace_back(name);
    return folders.paths.back();
}

}  // namespace tavlen::bench
