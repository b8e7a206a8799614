#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

#include "storage/sqlite.hpp"

namespace tavlen::storage {

// Reads a column holding a JSON array of strings with the strict reader; the error is the reader's
// message with its position.
std::expected<std::vector<std::string>, std::string> read_string_list(std::string_view text);

// The compact text of a value written to a column; a value the writer cannot turn into text (a string
// that is not UTF-8) gives the JSON kind of StoreError.
StoreResult<std::string> write_stored_json(const Json& value);

// The compact JSON array of strings stored for a list ("[]" when empty).
StoreResult<std::string> write_string_list(const std::vector<std::string>& items);

// The one line that the listings write for a row they skip: "skipping unreadable {kind} row: {text}".
void report_skipped_row(std::string_view kind, const StoreError& error);

}  // namespace tavlen::storage
