#pragma once

#include <cstdint>
#include <filesystem>

#include "storage/sqlite.hpp"

namespace tavlen::storage {

// The one open database of the process. Lives in AppState behind the database lock; the connection
// has no mutex of its own, so no code may touch it without holding that lock.
struct Database {
    Connection connection;
    std::uint32_t schema_version = 0;
};

// Opens (creating when missing) the database file, sets WAL, foreign keys and the busy wait, refuses a
// newer schema, and applies each missing migration in its own transaction. On failure no connection is
// left open and the migrations committed before the failing one stay committed.
// Called once, on the main thread during set-up, before any other thread can reach the file.
StoreResult<Database> open_database(const std::filesystem::path& path);

}  // namespace tavlen::storage
