#pragma once

// What the stand-in programs share: the steering folder a test names in the environment, and reading
// one of its files whole.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

namespace tavlen::testing {

// The folder named by `variable`; none (and a line on standard error) when it is not set.
inline std::optional<std::string> steering_folder(const char* variable) {
    const char* folder = std::getenv(variable);
    if (folder == nullptr) {
        std::cerr << variable << " is not set\n";
        return std::nullopt;
    }
    return std::string(folder);
}

// The whole of folder/name into `out`; false when there is no such file.
inline bool read_steering_file(const std::string& folder, const std::string& name, std::string& out) {
    std::ifstream in(folder + "/" + name, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

}  // namespace tavlen::testing
