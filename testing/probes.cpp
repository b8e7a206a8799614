/*
 * Answers test questions about files and processes from the file system.
 */
#include "testing/probes.hpp"

#include <fstream>
#include <sstream>

namespace tavlen::testing {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    std::string line;
    std::getline(stat, line);
    // The name field may itself hold ')', so the last one ends it; in "7 (a) b) S 1" the state is
    // S.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace tavlen::testing
