#pragma once

#include <utility>

#include "storage/sqlite.hpp"

namespace tavlen::storage {

// A write transaction that rolls back when it goes out of scope without commit(), so an early return on
// any error leaves nothing of the change behind. It begins IMMEDIATE: it takes the write lock at once
// (waiting out the busy time), so a write that follows a read inside it cannot fail because another
// connection wrote in between (in WAL mode that upgrade is refused at once, not waited for). Begun inside
// another transaction it is a savepoint of it: its commit keeps the change for the outer one to commit,
// its rollback undoes only its own part.
//
// A rollback that fails is written as one line on standard error naming the database, and the
// connection is brought back out of its transaction; were it left inside, every later transaction would
// be a savepoint of this dead one and no later write would reach the file. When it cannot be brought
// back, the process ends as for a broken invariant.
class Transaction {
  public:
    static StoreResult<Transaction> begin(Connection& c);
    Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)), nested_(o.nested_) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        if (conn_) roll_back();
    }

    StoreResult<void> commit();

  private:
    Transaction(Connection& c, bool nested) : conn_(&c), nested_(nested) {}
    void roll_back() noexcept;
    Connection* conn_;
    bool nested_;
};

// Runs fn(conn) inside a Transaction, committing when fn succeeds; fn's error or the commit's otherwise.
template <typename Fn>
auto with_transaction(Connection& c, Fn&& fn) -> decltype(fn(c)) {
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    auto r = fn(c);
    if (!r) return r;
    if (auto cm = tx->commit(); !cm) return std::unexpected(cm.error());
    return r;
}

}  // namespace tavlen::storage
