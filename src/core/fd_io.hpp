#pragma once

#include <string_view>

namespace tavlen::core {

// Writes all of data to fd, retrying short writes and interruptions. On false, errno says why.
bool write_all(int fd, std::string_view data);

// The first call of a program's main: opens the null device on each of descriptors 0, 1 and 2 that the
// program was started without. Otherwise the next descriptors it opens (the lock file, the database, a
// socket) take their places, its standard-error lines go into them and its children inherit them.
void fill_closed_standard_descriptors();

}  // namespace tavlen::core
