/*
 * Converts string lists and JSON values to and from column text, turning parse and write failures
 * into returned errors, and prints the line for a skipped row.
 */
#include "storage/stored_json.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "core/json_reader.hpp"
#include "storage/record_json.hpp"

namespace tavlen::storage {

std::expected<std::vector<std::string>, std::string> read_string_list(std::string_view text) {
    auto value = core::json::parse(text);
    if (!value) return std::unexpected(value.error().text());
    auto list = core::json::read_string_list(*value);
    if (!list) return std::unexpected(list.error().text());
    return std::move(*list);
}

// The writer reports failure by throwing; catching it here keeps exceptions out of callers, which
// check only the returned result.
StoreResult<std::string> write_stored_json(const Json& value) {
    try {
        return value.dump();
    } catch (const Json::exception& e) {
        return std::unexpected(StoreError::json(e.what()));
    }
}

StoreResult<std::string> write_string_list(const std::vector<std::string>& items) {
    return write_stored_json(Json(items));
}

void report_skipped_row(std::string_view kind, const StoreError& error) {
    std::fputs(fmt::format("skipping unreadable {} row: {}\n", kind, error.detail).c_str(), stderr);
}

}  // namespace tavlen::storage
