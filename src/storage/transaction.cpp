#include "storage/transaction.hpp"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <sqlite3.h>

namespace tavlen::storage {

namespace {

std::string database_name(sqlite3* db) {
    const char* file = sqlite3_db_filename(db, "main");
    return file != nullptr && *file != '\0' ? file : "in memory";
}

bool inside_transaction(sqlite3* db) { return sqlite3_get_autocommit(db) == 0; }

// Ends the process through std::terminate with the message as the exception being handled, which is
// where the program's panic hook finds the text of its crash report.
[[noreturn]] void end_for_broken_invariant(const std::string& message) {
    try {
        throw std::runtime_error(message);
    } catch (...) {
        std::terminate();
    }
}

}  // namespace

StoreResult<Transaction> Transaction::begin(Connection& c) {
    const bool nested = inside_transaction(c.handle());
    if (auto b = c.execute_batch(nested ? "SAVEPOINT nested_change" : "BEGIN IMMEDIATE"); !b)
        return std::unexpected(b.error());
    return Transaction(c, nested);
}

StoreResult<void> Transaction::commit() {
    auto r = conn_->execute_batch(nested_ ? "RELEASE nested_change" : "COMMIT");
    if (r) conn_ = nullptr;  // a failed commit is rolled back by the destructor
    return r;
}

void Transaction::roll_back() noexcept {
    sqlite3* db = conn_->handle();
    // SQLite ends the whole transaction by itself after some failures (a full disk, an I/O error): then
    // there is nothing left to undo.
    if (!inside_transaction(db)) return;
    auto undone = conn_->execute_batch(nested_ ? "ROLLBACK TO nested_change; RELEASE nested_change" : "ROLLBACK");
    if (undone) return;
    const std::string name = database_name(db);
    std::fprintf(stderr, "could not roll back a change to the database %s: %s\n", name.c_str(),
                 undone.error().text().c_str());
    std::fflush(stderr);
    // A savepoint that cannot be undone alone takes the whole transaction with it: the caller's commit
    // then fails instead of keeping half of a change.
    if (inside_transaction(db)) (void)conn_->execute_batch("ROLLBACK");
    if (inside_transaction(db))
        end_for_broken_invariant(fmt::format("the database {} stays inside a transaction that could not be rolled back: {}",
                                             name, conn_->last_error().text()));
}

}  // namespace tavlen::storage
