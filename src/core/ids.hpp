#pragma once

#include <string>

namespace tavlen::core {

// A random version-4 UUID in lower-case hyphenated text. Safe from any thread.
std::string new_id();

}  // namespace tavlen::core
