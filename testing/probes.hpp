#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tavlen::testing {

// The whole content of a file, or empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// Whether a process still runs; one that has ended and waits to be reaped counts as gone.
bool process_alive(pid_t pid);

}  // namespace tavlen::testing
