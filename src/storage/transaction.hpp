#pragma once

#include <utility>

#include <sqlite3.h>

#include "storage/sqlite.hpp"

namespace tavlen::storage {

// A deferred transaction that rolls back when it goes out of scope without commit(), so an early
// return on any error leaves nothing of the change behind. Begun inside another transaction it is a
// savepoint of it: its commit keeps the change for the outer one to commit, its rollback undoes only its
// own part.
class Transaction {
  public:
    static StoreResult<Transaction> begin(Connection& c) {
        const bool nested = sqlite3_get_autocommit(c.handle()) == 0;
        if (auto b = c.execute_batch(nested ? "SAVEPOINT nested_change" : "BEGIN DEFERRED"); !b)
            return std::unexpected(b.error());
        return Transaction(c, nested);
    }
    Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)), nested_(o.nested_) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        if (!conn_) return;
        if (nested_)
            (void)conn_->execute_batch("ROLLBACK TO nested_change; RELEASE nested_change");
        else
            (void)conn_->execute_batch("ROLLBACK");
    }

    StoreResult<void> commit() {
        auto r = conn_->execute_batch(nested_ ? "RELEASE nested_change" : "COMMIT");
        if (r) conn_ = nullptr;  // a failed commit is rolled back by the destructor
        return r;
    }

  private:
    Transaction(Connection& c, bool nested) : conn_(&c), nested_(nested) {}
    Connection* conn_;
    bool nested_;
};

}  // namespace tavlen::storage
