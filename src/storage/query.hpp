#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/enum_text.hpp"
#include "storage/sqlite.hpp"
#include "storage/stored_json.hpp"

namespace tavlen::storage {

// Runs a query and reads each row with `read` (Row -> StoreResult<T>). A row that fails is left out when
// `skip(error)` says so, else its error ends the read.
template <typename T, typename Read, typename Skip, typename... Args>
StoreResult<std::vector<T>> collect_rows(Connection& c, std::string_view sql, Read&& read, Skip&& skip,
                                         const Args&... args) {
    auto st = Statement::prepare(c, sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
    std::vector<T> out;
    for (;;) {
        auto s = st->step();
        if (!s) return std::unexpected(s.error());
        if (!*s) return out;
        auto item = read(st->row());
        if (item) {
            out.push_back(std::move(*item));
        } else if (!skip(item.error())) {
            return std::unexpected(item.error());
        }
    }
}

// Every row, or the error of the first row that cannot be read.
template <typename T, typename Read, typename... Args>
StoreResult<std::vector<T>> query_all(Connection& c, std::string_view sql, Read&& read, const Args&... args) {
    return collect_rows<T>(
        c, sql, read, [](const StoreError&) { return false; }, args...);
}

// Every readable row: a row whose stored value cannot be read (the invalid-value kind) is left out with
// one line on standard error naming `kind`; any other error still ends the read.
template <typename T, typename Read, typename... Args>
StoreResult<std::vector<T>> query_skipping(Connection& c, std::string_view kind, std::string_view sql,
                                           Read&& read, const Args&... args) {
    return collect_rows<T>(
        c, sql, read,
        [kind](const StoreError& e) {
            if (e.kind != StoreError::Kind::Invalid) return false;
            report_skipped_row(kind, e);
            return true;
        },
        args...);
}

// Runs a query for at most one row: none when it returns no row.
template <typename T, typename Read, typename... Args>
StoreResult<std::optional<T>> query_optional(Connection& c, std::string_view sql, Read&& read,
                                             const Args&... args) {
    auto st = Statement::prepare(c, sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
    auto s = st->step();
    if (!s) return std::unexpected(s.error());
    if (!*s) return std::optional<T>{};
    auto item = read(st->row());
    if (!item) return std::unexpected(item.error());
    return std::optional<T>(std::move(*item));
}

// Reads the columns of one row in turn and keeps the first error, so a row reader can read every
// column it needs and check once at the end: `if (auto e = r.error()) return std::unexpected(*e);`.
class ColumnReader {
  public:
    explicit ColumnReader(const Row& row) : row_(row) {}

    std::string text(int i) { return take(row_.text(i), std::string{}); }
    std::optional<std::string> opt_text(int i) {
        return take(row_.opt_text(i), std::optional<std::string>{});
    }
    std::int64_t i64(int i) { return take(row_.i64(i), std::int64_t{0}); }
    std::uint32_t u32(int i) { return take(row_.u32(i), std::uint32_t{0}); }
    std::optional<std::uint32_t> opt_u32(int i) {
        return take(row_.opt_u32(i), std::optional<std::uint32_t>{});
    }
    bool flag(int i) { return take(row_.flag(i), false); }

    const std::optional<StoreError>& error() const { return error_; }

  private:
    template <typename T>
    T take(StoreResult<T> r, T fallback) {
        if (r) return std::move(*r);
        if (!error_) error_ = r.error();
        return fallback;
    }
    const Row& row_;
    std::optional<StoreError> error_;
};

// The value of a stored enumeration word, or the invalid-value error "unknown {what} {text}".
template <NamedEnum E>
StoreResult<E> stored_word(const std::string& text, std::string_view what) {
    if (auto v = from_text<E>(text)) return *v;
    return std::unexpected(StoreError::invalid("unknown " + std::string(what) + " " + text));
}

// Turns a none from a read-back into the invalid-value error `text`.
template <typename T>
StoreResult<T> require(StoreResult<std::optional<T>> found, std::string text) {
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(StoreError::invalid(std::move(text)));
    return std::move(**found);
}

}  // namespace tavlen::storage
