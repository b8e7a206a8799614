/*
 * Opens the SQLite file, configures the connection and raises the schema to kSchemaVersion one
 * migration at a time. The file's user_version says where to start, and each step advances it in
 * the same transaction as its SQL, so the number always matches the migrations committed here.
 */
#include "storage/database.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "storage/migrations.hpp"

namespace tavlen::storage {

namespace {

StoreResult<void> set_user_version(Connection& c, std::uint32_t n) {
    return c.execute_batch(fmt::format("PRAGMA user_version = {}", n));
}

StoreResult<void> apply_migration(Connection& c, std::uint32_t n) {
    if (auto b = c.execute_batch("BEGIN DEFERRED"); !b) return b;
    auto step = c.execute_batch(kMigrations[n - 1]);
    if (step) step = set_user_version(c, n);
    if (step) step = c.execute_batch("COMMIT");
    // Reached by a failed COMMIT too. The rollback's own result is dropped so that the caller gets
    // the first error.
    if (!step) (void)c.execute_batch("ROLLBACK");
    return step;
}

}  // namespace

StoreResult<Database> open_database(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // Connection takes ownership at once, so every failure below closes the half-opened handle.
    Connection conn(raw);
    if (rc != SQLITE_OK) {
        if (raw == nullptr) return std::unexpected(StoreError::sqlite(fmt::format("Error code {}: {}", rc, sqlite3_errstr(rc))));
        return std::unexpected(conn.last_error());
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);

    // SQLite ignores a change of foreign_keys inside a transaction, so it is set before the first
    // migration begins.
    for (const char* pragma : {"PRAGMA journal_mode = 'wal'", "PRAGMA foreign_keys = 1", "PRAGMA busy_timeout = 5000"}) {
        if (auto r = conn.execute_batch(pragma); !r) return std::unexpected(r.error());
    }

    auto version = read_pragma_u32(conn, "user_version");
    if (!version) return std::unexpected(version.error());
    if (*version > kSchemaVersion) return std::unexpected(StoreError::schema_too_new(*version, kSchemaVersion));

    // A file at 19 with kSchemaVersion 31 runs 20 to 31; one already at 31 runs none.
    for (std::uint32_t n = *version + 1; n <= kSchemaVersion; ++n) {
        if (auto r = apply_migration(conn, n); !r) return std::unexpected(r.error());
    }

    auto final_version = read_pragma_u32(conn, "user_version");
    if (!final_version) return std::unexpected(final_version.error());
    return Database{std::move(conn), *final_version};
}

}  // namespace tavlen::storage
