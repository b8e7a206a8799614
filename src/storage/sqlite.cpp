/*
 * Wraps the SQLite C interface in owning types that return errors as values. A Connection owns the
 * database handle and a Statement one prepared statement; a Row reads columns of the statement's
 * current row. The usual order is prepare, bind, step, then read the row before the next step or
 * reset. Column reads check index and stored type first, so SQLite's silent conversions don't hide
 * a wrong type. Most failures get their text from the connection's last error, which has to be
 * read before another call replaces it.
 */
#include "storage/sqlite.hpp"

#include <cctype>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <sqlite3.h>

namespace tavlen::storage {

namespace {

// Without a connection, rc is all there is to describe. A busy database has only the generic text,
// so it gives "Error code 5: database is locked", while a message specific to the failure is
// passed on alone.
StoreError error_of(sqlite3* db, int rc) {
    const int ext = db ? sqlite3_extended_errcode(db) : rc;
    const char* msg = db ? sqlite3_errmsg(db) : nullptr;
    // SQLite fills in its generic description when it has no message of its own; show the code then.
    if (msg != nullptr && *msg != '\0' && std::string_view(msg) != sqlite3_errstr(ext))
        return StoreError::sqlite(msg);
    return StoreError::sqlite(fmt::format("Error code {}: {}", ext, sqlite3_errstr(ext)));
}

// Tells whether the text after a first statement holds nothing more to run. Extra semicolons count
// as empty.
bool only_space_or_comments(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const char ch = s[i];
        // isspace is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes.
        if (std::isspace(static_cast<unsigned char>(ch)) || ch == ';') {
            ++i;
        } else if (s.substr(i, 2) == "--") {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (s.substr(i, 2) == "/*") {
            const auto end = s.find("*/", i + 2);
            // An unclosed block comment reaches to the end of the text, so nothing can follow it.
            if (end == std::string_view::npos) return true;
            i = end + 2;
        } else {
            return false;
        }
    }
    return true;
}

const char* type_name(int t) {
    switch (t) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

}  // namespace

Connection::~Connection() {
    // close_v2 puts off the real close while statements are still open, so a Statement that
    // outlives its Connection can still be finalized.
    if (db_) sqlite3_close_v2(db_);
}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        if (db_) sqlite3_close_v2(db_);
        // Emptying the source keeps its destructor from closing the handle that now belongs here.
        db_ = std::exchange(o.db_, nullptr);
    }
    return *this;
}

StoreError Connection::last_error() const { return error_of(db_, SQLITE_ERROR); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Runs the statements in turn without a transaction of its own: when one fails, those before it
// keep their effect unless the caller or the SQL opened a transaction.
StoreResult<void> Connection::execute_batch(std::string_view sql) {
    // The copy adds the terminating zero that the length of -1 below relies on. It must live
    // through the loop, since tail points into it.
    std::string text(sql);
    const char* tail = text.c_str();
    while (tail && *tail) {
        sqlite3_stmt* stmt = nullptr;
        const char* next = nullptr;
        const int rc = sqlite3_prepare_v2(db_, tail, -1, &stmt, &next);
        if (rc != SQLITE_OK) {
            auto err = error_of(db_, rc);
            return std::unexpected(err);
        }
        tail = next;
        if (!stmt) continue;  // whitespace or a comment
        int s;
        // Rows are stepped over and dropped; a statement has to run to its end to take full
        // effect.
        while ((s = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        if (s != SQLITE_DONE) {
            // The error is copied before finalize, which is another call on the same connection.
            auto err = error_of(db_, s);
            sqlite3_finalize(stmt);
            return std::unexpected(err);
        }
        sqlite3_finalize(stmt);
    }
    return {};
}

StoreResult<Statement> Statement::prepare(Connection& c, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(c.handle(), sql.data(), static_cast<int>(sql.size()), 0, &stmt, &tail);
    if (rc != SQLITE_OK) {
        // The offset is negative when SQLite can't tie the error to a place in the text; the plain
        // message is used then.
        const int offset = sqlite3_error_offset(c.handle());
        if (offset >= 0 && rc == SQLITE_ERROR)
            return std::unexpected(
                StoreError::sqlite(fmt::format("{} in {} at offset {}", sqlite3_errmsg(c.handle()), sql, offset)));
        return std::unexpected(error_of(c.handle(), rc));
    }
    // tail points into sql, so the difference is the length left over. "SELECT 1; -- note" passes,
    // "SELECT 1; SELECT 2" is refused instead of dropping the second statement.
    if (tail && !only_space_or_comments(std::string_view(tail, sql.data() + sql.size() - tail))) {
        // No Statement owns the handle yet, so it has to be released by hand.
        sqlite3_finalize(stmt);
        return std::unexpected(StoreError::sqlite("Multiple statements provided"));
    }
    return Statement(c, stmt);
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

// A range error means an index beyond the last parameter. Arguments are assumed to be bound in
// order, so the first one too many is reported: a third value for two parameters gives "Got 3,
// needed 2".
StoreResult<void> Statement::check_bind(int rc) {
    if (rc == SQLITE_OK) return {};
    if (rc == SQLITE_RANGE)
        return std::unexpected(StoreError::sqlite(fmt::format(
            "Wrong number of parameters passed to query. Got {}, needed {}", parameter_count() + 1,
            parameter_count())));
    return std::unexpected(error_of(conn_->handle(), rc));
}

// sqlite3_reset keeps the bound values, so they are cleared separately to stop one run's arguments
// from reaching the next. Its return code only repeats the failure of the last step, which step()
// has already reported.
StoreResult<void> Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    return {};
}

StoreResult<void> Statement::bind(int i, std::nullptr_t) { return check_bind(sqlite3_bind_null(stmt_, i)); }
StoreResult<void> Statement::bind(int i, std::int64_t v) { return check_bind(sqlite3_bind_int64(stmt_, i, v)); }
StoreResult<void> Statement::bind(int i, std::uint64_t v) {
    // SQLite integers are signed 64-bit. 9223372036854775808 is one too large and is refused
    // instead of being stored as a negative number.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(StoreError::sqlite(fmt::format("Integer {} out of range", v)));
    return bind(i, static_cast<std::int64_t>(v));
}
StoreResult<void> Statement::bind(int i, double v) { return check_bind(sqlite3_bind_double(stmt_, i, v)); }
StoreResult<void> Statement::bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the view need not outlive this
    // call.
    return check_bind(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }
int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int i) const {
    const char* n = sqlite3_column_name(stmt_, i);
    return n ? n : "";
}

// True means a row is ready to read, false that the statement has finished. On failure the error
// is taken first and then the statement is reset, so it is not left half run.
StoreResult<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    auto err = error_of(conn_->handle(), rc);
    sqlite3_reset(stmt_);
    return std::unexpected(err);
}

bool Row::is_null(int i) const { return sqlite3_column_type(s_->handle(), i) == SQLITE_NULL; }

StoreError Row::type_error(int i, const char*) const {
    // The index is checked first because SQLite defines no result for a column outside the row.
    if (i < 0 || i >= s_->column_count())
        return StoreError::sqlite(fmt::format("Invalid column index: {}", i));
    return StoreError::sqlite(fmt::format("Invalid column type {} at index: {}, name: {}",
                                          type_name(sqlite3_column_type(s_->handle(), i)), i, s_->column_name(i)));
}

// Only a value stored as text is accepted; sqlite3_column_text alone would turn a number into
// text.
StoreResult<std::string> Row::text(int i) const {
    if (i < 0 || i >= s_->column_count() || sqlite3_column_type(s_->handle(), i) != SQLITE_TEXT)
        return std::unexpected(type_error(i, "text"));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_->handle(), i));
    // The length is asked for after the text, so it counts the UTF-8 bytes just returned, and text
    // with a zero byte inside is kept whole.
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_->handle(), i)));
}

StoreResult<std::optional<std::string>> Row::opt_text(int i) const {
    // Only a null in an existing column gives an empty optional. A bad index goes on to text(),
    // which reports it; the other opt_ readers work the same way.
    if (i >= 0 && i < s_->column_count() && is_null(i)) return std::optional<std::string>{};
    auto t = text(i);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>(std::move(*t));
}

StoreResult<std::int64_t> Row::i64(int i) const {
    if (i < 0 || i >= s_->column_count() || sqlite3_column_type(s_->handle(), i) != SQLITE_INTEGER)
        return std::unexpected(type_error(i, "integer"));
    return static_cast<std::int64_t>(sqlite3_column_int64(s_->handle(), i));
}

StoreResult<std::optional<std::int64_t>> Row::opt_i64(int i) const {
    if (i >= 0 && i < s_->column_count() && is_null(i)) return std::optional<std::int64_t>{};
    auto v = i64(i);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::int64_t>(*v);
}

StoreResult<std::uint32_t> Row::u32(int i) const {
    auto v = i64(i);
    if (!v) return std::unexpected(v.error());
    // Checked before narrowing: 4294967296 would otherwise turn into 0.
    if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(StoreError::sqlite(fmt::format("Integer {} out of range at index {}", *v, i)));
    return static_cast<std::uint32_t>(*v);
}

StoreResult<std::optional<std::uint32_t>> Row::opt_u32(int i) const {
    if (i >= 0 && i < s_->column_count() && is_null(i)) return std::optional<std::uint32_t>{};
    auto v = u32(i);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::uint32_t>(*v);
}

StoreResult<std::uint64_t> Row::u64(int i) const {
    auto v = i64(i);
    if (!v) return std::unexpected(v.error());
    // Only the sign needs a check, since the largest signed 64-bit value fits in the unsigned
    // type.
    if (*v < 0) return std::unexpected(StoreError::sqlite(fmt::format("Integer {} out of range at index {}", *v, i)));
    return static_cast<std::uint64_t>(*v);
}

StoreResult<std::optional<std::uint64_t>> Row::opt_u64(int i) const {
    if (i >= 0 && i < s_->column_count() && is_null(i)) return std::optional<std::uint64_t>{};
    auto v = u64(i);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::uint64_t>(*v);
}

StoreResult<bool> Row::flag(int i) const {
    auto v = i64(i);
    if (!v) return std::unexpected(v.error());
    return *v != 0;
}

StoreResult<double> Row::f64(int i) const {
    if (i < 0 || i >= s_->column_count()) return std::unexpected(type_error(i, "real"));
    const int t = sqlite3_column_type(s_->handle(), i);
    // Integers are accepted too, because SQLite may hold a whole number such as 3 as an integer
    // even where a real is meant.
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return std::unexpected(type_error(i, "real"));
    return sqlite3_column_double(s_->handle(), i);
}

StoreResult<std::optional<double>> Row::opt_f64(int i) const {
    if (i >= 0 && i < s_->column_count() && is_null(i)) return std::optional<double>{};
    auto v = f64(i);
    if (!v) return std::unexpected(v.error());
    return std::optional<double>(*v);
}

StoreResult<std::uint32_t> read_pragma_u32(Connection& c, std::string_view pragma) {
    auto st = Statement::prepare(c, fmt::format("PRAGMA {}", pragma));
    if (!st) return std::unexpected(st.error());
    auto s = st->step();
    if (!s) return std::unexpected(s.error());
    if (!*s) return std::unexpected(StoreError::sqlite("Query returned no rows"));
    return st->row().u32(0);
}

}  // namespace tavlen::storage
