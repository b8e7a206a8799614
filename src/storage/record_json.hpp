#pragma once

// JSON glue shared by the storage records' .cpp files; kept out of the records' headers, which only
// need <nlohmann/json_fwd.hpp>. Records are written with nlohmann's to_json and read back with the strict
// reader, which reports a bad value as an error instead of throwing.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/json_reader.hpp"
#include "storage/enum_text.hpp"
#include "storage/sqlite.hpp"

namespace tavlen::core::json {

// A stored enumeration reads as one of its texts.
template <storage::NamedEnum E>
struct ReadAs<E> {
    static ReadResult<E> read(const Value& v) {
        auto index = read_variant(v, storage::EnumNames<E>::names, "a string");
        if (!index) return std::unexpected(std::move(index.error()));
        return static_cast<E>(*index);
    }
};

}  // namespace tavlen::core::json

namespace tavlen::storage {

using tavlen::Json;
namespace cj = core::json;

template <NamedEnum E>
void to_json(Json& j, E value) {
    j = std::string(to_text(value));
}

// An absent optional is written as null, never left out.
template <typename T>
Json nullable(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// The records' JSON forms are read back as the stored forms are: unknown keys are skipped.
inline constexpr cj::RecordRules kStoredRecord{"a stored record", false, false};

// Reads v's fields into `record`, which `fields` point into, and gives the record.
template <typename T>
cj::ReadResult<T> read_into(const cj::Value& v, T& record, std::initializer_list<cj::Field> fields) {
    auto read = cj::read_record(v, kStoredRecord, fields);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(record);
}

// A field holding a record of its own, read by `read`: absent or null gives none.
template <typename T, typename Read>
cj::Field record_field(std::string_view name, std::optional<T>& out, Read read) {
    return cj::Field{name, cj::Presence::Optional, [&out, read](const cj::Value& v) -> cj::ReadResult<void> {
                         auto value = read(v);
                         if (!value) return std::unexpected(std::move(value.error()));
                         out = std::move(*value);
                         return {};
                     }};
}

// A required field holding a list of records, each read by `read`.
template <typename T, typename Read>
cj::Field record_field(std::string_view name, std::vector<T>& out, Read read) {
    return cj::Field{name, cj::Presence::Required, [&out, read](const cj::Value& v) -> cj::ReadResult<void> {
                         auto list = cj::read_list<T>(v, read);
                         if (!list) return std::unexpected(std::move(list.error()));
                         out = std::move(*list);
                         return {};
                     }};
}

// A record's JSON form read back by `read`; whatever it refuses is the JSON kind of StoreError with the
// reader's text.
template <typename T, typename Read>
StoreResult<T> record_from_json(const Json& j, Read&& read) {
    auto value = cj::from_json(j);
    if (!value) return std::unexpected(StoreError::json(value.error().text()));
    auto record = read(*value);
    if (!record) return std::unexpected(StoreError::json(record.error().text()));
    return std::move(*record);
}

}  // namespace tavlen::storage
