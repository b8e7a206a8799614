#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "storage/store_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tavlen::storage {

template <typename T>
using StoreResult = std::expected<T, StoreError>;

// The one SQLite connection. Opened without SQLite's own mutex: the owner serialises every use.
class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* db) : db_(db) {}
    ~Connection();
    Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return db_; }

    // Runs a batch of statements in order; any rows are discarded.
    StoreResult<void> execute_batch(std::string_view sql);
    // Runs one statement that returns no rows and gives the number of rows changed.
    template <typename... Args>
    StoreResult<int> execute(std::string_view sql, const Args&... args);

    // The error of the last failed call on this connection, in the database layer's text.
    StoreError last_error() const;
    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;

private:
    sqlite3* db_ = nullptr;
};

class Statement;

// One row of a query; column reads check the stored type and range.
class Row {
public:
    explicit Row(Statement& s) : s_(&s) {}
    StoreResult<std::string> text(int i) const;
    StoreResult<std::optional<std::string>> opt_text(int i) const;
    StoreResult<std::int64_t> i64(int i) const;
    StoreResult<std::optional<std::int64_t>> opt_i64(int i) const;
    StoreResult<std::uint32_t> u32(int i) const;
    StoreResult<std::optional<std::uint32_t>> opt_u32(int i) const;
    StoreResult<std::uint64_t> u64(int i) const;
    StoreResult<std::optional<std::uint64_t>> opt_u64(int i) const;
    StoreResult<bool> flag(int i) const;
    StoreResult<double> f64(int i) const;
    StoreResult<std::optional<double>> opt_f64(int i) const;
    bool is_null(int i) const;

private:
    StoreError type_error(int i, const char* wanted) const;
    Statement* s_;
};

// A prepared statement with bound parameters (1-based), reset for reuse by bind_all.
class Statement {
public:
    static StoreResult<Statement> prepare(Connection& c, std::string_view sql);
    ~Statement();
    Statement(Statement&& o) noexcept : conn_(o.conn_), stmt_(std::exchange(o.stmt_, nullptr)) {}
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    StoreResult<void> bind(int i, std::nullptr_t);
    StoreResult<void> bind(int i, std::int64_t v);
    StoreResult<void> bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
    StoreResult<void> bind(int i, unsigned v) { return bind(i, static_cast<std::int64_t>(v)); }
    StoreResult<void> bind(int i, bool v) { return bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
    StoreResult<void> bind(int i, std::uint64_t v);
    StoreResult<void> bind(int i, double v);
    StoreResult<void> bind(int i, std::string_view v);
    StoreResult<void> bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    StoreResult<void> bind(int i, const char* v) { return bind(i, std::string_view(v)); }
    template <typename T>
    StoreResult<void> bind(int i, const std::optional<T>& v) {
        if (!v) return bind(i, nullptr);
        return bind(i, *v);
    }

    template <typename... Args>
    StoreResult<void> bind_all(const Args&... args);

    int parameter_count() const;
    // Advances to the next row: true when a row is ready, false when done.
    StoreResult<bool> step();
    Row row() { return Row(*this); }
    sqlite3_stmt* handle() const { return stmt_; }
    std::string column_name(int i) const;
    int column_count() const;

private:
    Statement(Connection& c, sqlite3_stmt* s) : conn_(&c), stmt_(s) {}
    StoreResult<void> check_bind(int rc);
    StoreResult<void> reset();
    Connection* conn_;
    sqlite3_stmt* stmt_;
};

template <typename... Args>
StoreResult<void> Statement::bind_all(const Args&... args) {
    if (auto r = reset(); !r) return r;
    const int needed = parameter_count();
    if (static_cast<int>(sizeof...(Args)) != needed)
        return std::unexpected(StoreError::sqlite("Wrong number of parameters passed to query. Got " +
                                                  std::to_string(sizeof...(Args)) + ", needed " +
                                                  std::to_string(needed)));
    int i = 0;
    StoreResult<void> result;
    ((result = result ? bind(++i, args) : result), ...);
    return result;
}

template <typename... Args>
StoreResult<int> Connection::execute(std::string_view sql, const Args&... args) {
    auto st = Statement::prepare(*this, sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
    auto s = st->step();
    if (!s) return std::unexpected(s.error());
    if (*s) return std::unexpected(StoreError::sqlite("Execute returned results - did you mean to call query?"));
    return static_cast<int>(changes());
}

// Reads the integer value of a pragma as unsigned 32-bit, with the out-of-range text for others.
StoreResult<std::uint32_t> read_pragma_u32(Connection& c, std::string_view pragma);

}  // namespace tavlen::storage
