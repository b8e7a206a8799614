/*
 * Drives the SQLite wrapper, its transactions and the storage error texts against real databases.
 * SqliteLayer works on an in-memory database with two seeded rows, enough for typed reads, misuse
 * errors and nesting. TwoConnections uses a file instead, because only a second connection can
 * tell what was committed from what the writing connection merely sees. Its tests refuse rollbacks
 * through an SQLite authorizer callback and check that the connection recovers or the process
 * ends. The last test needs no database.
 */
#include "storage/sqlite.hpp"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "storage/database.hpp"
#include "storage/transaction.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::storage {
namespace {

class SqliteLayer : public ::testing::Test {
  protected:
    // The two rows are chosen for the range checks: -5 lies below an unsigned 32-bit column read
    // and 5000000000 above it (the limit is 4294967295), while the second row's NULLs serve the
    // optional reads.
    void SetUp() override {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
        c = Connection(raw);
        ASSERT_TRUE(c.execute_batch("CREATE TABLE t (i INTEGER, s TEXT, r REAL)"));
        ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1, ?2, ?3)", std::int64_t{-5}, std::string("x"), 1.5));
        ASSERT_TRUE(
            c.execute("INSERT INTO t VALUES (?1, ?2, ?3)", std::int64_t{5000000000}, nullptr, nullptr));
    }
    Connection c;
};

TEST_F(SqliteLayer, TypedReadsReportTheDatabaseLayersTexts) {
    auto st = Statement::prepare(c, "SELECT i, s, r FROM t ORDER BY rowid");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    // A Row holds only a pointer to its statement, so these reads must come before the next step
    // moves the statement on.
    auto row = st->row();
    EXPECT_EQ(row.u32(0).error().text(), "Integer -5 out of range at index 0");
    EXPECT_EQ(*row.i64(0), -5);
    EXPECT_EQ(*row.text(1), "x");
    // SQLite itself would convert the text to a number here; the wrapper checks the stored type
    // and reports a mismatch instead.
    EXPECT_EQ(row.i64(1).error().text(), "Invalid column type Text at index: 1, name: s");
    EXPECT_EQ(row.text(7).error().text(), "Invalid column index: 7");
    EXPECT_DOUBLE_EQ(*row.f64(2), 1.5);

    ASSERT_TRUE(*st->step());
    auto second = st->row();
    EXPECT_EQ(second.u32(0).error().text(), "Integer 5000000000 out of range at index 0");
    EXPECT_EQ(*second.u64(0), 5000000000u);
    EXPECT_FALSE(second.opt_text(1)->has_value());
    EXPECT_EQ(second.text(1).error().text(), "Invalid column type Null at index: 1, name: s");
    EXPECT_FALSE(*st->step());
}

TEST_F(SqliteLayer, StatementMisuseGetsItsText) {
    struct Case {
        const char* sql;
        const char* text;
    };
    // The last two cases fail at different points of execute. The SELECT needs no parameters, so
    // it passes bind_all and fails once step yields a row; the INSERT stops in bind_all, before
    // any step.
    const Case cases[] = {
        {"SELECT 1; SELECT 2", "Multiple statements provided"},
        {"SELEC 1", "near \"SELEC\": syntax error in SELEC 1 at offset 0"},
        {"SELECT i FROM t", "Execute returned results - did you mean to call query?"},
        {"INSERT INTO t VALUES (?1, ?2, ?3)", "Wrong number of parameters passed to query. Got 0, needed 3"},
    };
    for (const auto& k : cases) {
        auto r = c.execute(k.sql);
        ASSERT_FALSE(r) << k.sql;
        EXPECT_EQ(r.error().text(), k.text);
    }
}

// The DELETE succeeds and empties the table, so a count of 2 afterwards can only come from the
// rollback.
TEST_F(SqliteLayer, ATransactionRollsBackWhenItsBodyFails) {
    auto r = with_transaction(c, [](Connection& conn) -> StoreResult<int> {
        if (auto x = conn.execute("DELETE FROM t"); !x) return x;
        return std::unexpected(StoreError::message("stop"));
    });
    ASSERT_FALSE(r);
    auto st = Statement::prepare(c, "SELECT count(*) FROM t");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->row().i64(0), 2);
}

// A storage call that opens its own transaction inside a caller's becomes part of the caller's: kept only
// when the caller commits, undone with the caller's rollback, and undone alone when it rolls back itself.
TEST_F(SqliteLayer, ATransactionInsideAnotherIsPartOfIt) {
    const auto rows = [&] {
        auto st = Statement::prepare(c, "SELECT count(*) FROM t");
        EXPECT_TRUE(*st->step());
        return *st->row().i64(0);
    };
    // With keep false the function still returns success; its transaction is left without commit,
    // so the destructor undoes this one insert.
    const auto inner = [](Connection& conn, bool keep) -> StoreResult<void> {
        auto tx = Transaction::begin(conn);
        if (!tx) return std::unexpected(tx.error());
        if (auto x = conn.execute("INSERT INTO t VALUES (1, 'inner', 0)"); !x)
            return std::unexpected(x.error());
        if (keep) return tx->commit();
        return {};
    };
    {
        // Two seeded rows plus the kept insert make 3. Autocommit is still off after the inner
        // commit, which shows that it did not end the outer transaction.
        auto outer = Transaction::begin(c);
        ASSERT_TRUE(outer);
        ASSERT_TRUE(inner(c, true));
        ASSERT_TRUE(inner(c, false));
        EXPECT_EQ(sqlite3_get_autocommit(c.handle()), 0);
        EXPECT_EQ(rows(), 3);
    }
    // The outer transaction left its scope without commit, taking the inner, already committed row
    // with it: 3 goes back to 2.
    EXPECT_NE(sqlite3_get_autocommit(c.handle()), 0);
    EXPECT_EQ(rows(), 2);

    auto kept = with_transaction(c, [&](Connection& conn) { return inner(conn, true); });
    ASSERT_TRUE(kept);
    EXPECT_EQ(rows(), 3);
}

// A database file with one table, reached by the connection under test and by a second one that sees
// only what reached the file.
class TwoConnections : public ::testing::Test {
  protected:
    void SetUp() override {
        auto db = open_database(dir.path() / "tavlen.sqlite");
        ASSERT_TRUE(db) << db.error().text();
        main = std::move(*db);
        ASSERT_TRUE(main.connection.execute_batch("CREATE TABLE notes (text TEXT)"));
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path() / "tavlen.sqlite").c_str(), &raw), SQLITE_OK);
        other = Connection(raw);
    }
    Connection& c() { return main.connection; }
    // Counts through the second connection, so rows of a transaction still open on the first are
    // not included.
    std::int64_t notes_on_disk() {
        auto st = Statement::prepare(other, "SELECT count(*) FROM notes");
        EXPECT_TRUE(st && *st->step());
        return *st->row().i64(0);
    }
    StoreResult<void> write_note(const char* text) {
        auto tx = Transaction::begin(c());
        if (!tx) return std::unexpected(tx.error());
        if (auto w = c().execute("INSERT INTO notes VALUES (?1)", text); !w) return std::unexpected(w.error());
        return tx->commit();
    }

    // Members are destroyed in reverse order, so both connections go before the directory object
    // that holds their file.
    testing::TempDir dir;
    Database main;
    Connection other;
};

// Refuses every ROLLBACK and ROLLBACK TO while `denials` is above zero, counting down (a failure SQLite
// reports the same way as any other a rollback can meet).
int deny_rollbacks(void* denials, int action, const char* what, const char*, const char*, const char*) {
    auto& left = *static_cast<int*>(denials);
    // For both action codes SQLite passes the operation's name as the first text argument, so this
    // one comparison covers a full rollback and a rollback to a savepoint.
    const bool rollback = (action == SQLITE_TRANSACTION || action == SQLITE_SAVEPOINT) && what != nullptr &&
                          std::string_view(what) == "ROLLBACK";
    if (rollback && left > 0) {
        --left;
        return SQLITE_DENY;
    }
    return SQLITE_OK;
}

TEST_F(TwoConnections, AFailedRollbackIsReportedAndLaterWritesReachTheFile) {
    for (const bool nested : {false, true}) {
        SCOPED_TRACE(nested ? "inside another transaction" : "alone");
        int denials = 1;
        ASSERT_EQ(sqlite3_set_authorizer(c().handle(), deny_rollbacks, &denials), SQLITE_OK);
        ::testing::internal::CaptureStderr();
        {
            // Declared before tx so that it is destroyed after it: the nested rollback is tried
            // first and uses up the single refusal.
            std::optional<Transaction> outer;
            if (nested) outer.emplace(*Transaction::begin(c()));
            auto tx = Transaction::begin(c());
            ASSERT_TRUE(tx);
            ASSERT_TRUE(c().execute("INSERT INTO notes VALUES ('dropped')"));
            // Left without commit: the rollback is refused once.
        }
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(denials, 0);
        EXPECT_EQ(said, "could not roll back a change to the database " + (dir.path() / "tavlen.sqlite").string() +
                            ": not authorized\n");
        // Autocommit is on again, so no transaction was left open by the refused rollback.
        // Otherwise write_note below would only join it and its row would never reach the file.
        EXPECT_NE(sqlite3_get_autocommit(c().handle()), 0);
        // The authorizer holds the address of denials, which ends with this pass of the loop, so
        // it is removed first.
        ASSERT_EQ(sqlite3_set_authorizer(c().handle(), nullptr, nullptr), SQLITE_OK);

        const auto before = notes_on_disk();
        ASSERT_TRUE(write_note("kept"));
        EXPECT_EQ(notes_on_disk(), before + 1);
    }
    EXPECT_EQ(notes_on_disk(), 2);
}

TEST_F(TwoConnections, ARollbackThatKeepsFailingEndsTheProcessWithItsReason) {
    // In this style the statement runs in a freshly started child process. With 1000 refusals to
    // spend, a repeated rollback is refused too, unlike in the test above.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            int denials = 1000;
            sqlite3_set_authorizer(c().handle(), deny_rollbacks, &denials);
            auto tx = Transaction::begin(c());
            (void)c().execute("INSERT INTO notes VALUES ('dropped')");
        },
        "could not roll back a change to the database .*tavlen.sqlite: not authorized");
    EXPECT_EQ(notes_on_disk(), 0);
}

// A transaction holds the write lock from its start: another connection's write waits for it instead of
// slipping in between its read and its write, which WAL would refuse to this one's write at once.
TEST_F(TwoConnections, AWriteTransactionHoldsTheWriteLockFromItsStart) {
    // Without a timeout the second connection fails at once instead of waiting for a lock that
    // this same thread holds.
    sqlite3_busy_timeout(other.handle(), 0);
    auto tx = Transaction::begin(c());
    ASSERT_TRUE(tx);
    auto st = Statement::prepare(c(), "SELECT count(*) FROM notes");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(*st->row().i64(0), 0);
    // Steps past the only row to finish the read, so what blocks the other connection is the
    // transaction and not an open query.
    ASSERT_TRUE(st->step());
    auto slipped = other.execute("INSERT INTO notes VALUES ('other')");
    ASSERT_FALSE(slipped);
    // The extended code is compared so that a stale-snapshot refusal, which has its own extended
    // code, would not pass for a plain lock conflict.
    EXPECT_EQ(sqlite3_extended_errcode(other.handle()), SQLITE_BUSY);
    ASSERT_TRUE(c().execute("INSERT INTO notes VALUES ('mine')"));
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(notes_on_disk(), 1);
}

TEST(StoreErrorText, EveryVariantShowsItsText) {
    EXPECT_EQ(StoreError::json("expected value at line 1 column 1").text(),
              "stored JSON is invalid: expected value at line 1 column 1");
    EXPECT_EQ(StoreError::schema_too_new(31, 30).text(),
              "database schema version 31 is newer than this build supports (30)");
    EXPECT_EQ(StoreError::invalid("unknown theme").text(), "stored value is invalid: unknown theme");
    EXPECT_EQ(StoreError::message("task t1 vanished").text(), "task t1 vanished");
    EXPECT_EQ(StoreError::sqlite("disk I/O error").text(), "disk I/O error");
}

}  // namespace
}  // namespace tavlen::storage
