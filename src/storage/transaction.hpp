#pragma once

#include <utility>

#include "storage/sqlite.hpp"

namespace tavlen::storage {

// A deferred transaction that rolls back when it goes out of scope without commit(), so an early
// return on any error leaves nothing of the change behind.
class Transaction {
  public:
    static StoreResult<Transaction> begin(Connection& c) {
        if (auto b = c.execute_batch("BEGIN DEFERRED"); !b) return std::unexpected(b.error());
        return Transaction(c);
    }
    Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        if (conn_) (void)conn_->execute_batch("ROLLBACK");
    }

    StoreResult<void> commit() {
        auto r = conn_->execute_batch("COMMIT");
        if (r) conn_ = nullptr;  // a failed commit is rolled back by the destructor
        return r;
    }

  private:
    explicit Transaction(Connection& c) : conn_(&c) {}
    Connection* conn_;
};

}  // namespace tavlen::storage
