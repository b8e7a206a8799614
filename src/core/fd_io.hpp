#pragma once

#include <string_view>

namespace tavlen::core {

// Writes all of data to fd, retrying short writes and interruptions. On false, errno says why.
bool write_all(int fd, std::string_view data);

}  // namespace tavlen::core
