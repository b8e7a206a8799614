#pragma once

// Helpers of the line parsers for reading wire records with the strict JSON reader: unknown fields are
// skipped at every level; a known field given twice fails.

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/json_reader.hpp"

namespace tavlen::providers::wire {

namespace json = core::json;

// A field read by `read` (Value -> ReadResult<T>) into out.
template <typename Out, typename Read>
json::Field read_into(std::string_view name, Out& out, json::Presence presence, Read read) {
    return json::Field{name, presence, [&out, read](const json::Value& v) -> json::ReadResult<void> {
                           auto r = read(v);
                           if (!r) return std::unexpected(std::move(r.error()));
                           out = std::move(*r);
                           return {};
                       }};
}

// A field that takes any JSON value as it stands; null counts as absent.
inline json::Field any_value(std::string_view name, std::optional<json::Value>& out) {
    return json::Field{name, json::Presence::Optional, [&out](const json::Value& v) -> json::ReadResult<void> {
                           out = v;
                           return {};
                       }};
}

// Reads an object (or, with allow_array, the array of its values in field order) into a fresh T;
// fields_of(T&) gives the fields (a std::array of json::Field).
template <typename T, typename FieldsOf>
json::ReadResult<T> read_struct(const json::Value& v, std::string_view expected, FieldsOf fields_of, bool allow_array = false) {
    T out;
    const auto fields = fields_of(out);
    if (auto r = json::read_record(v, json::RecordRules{expected, false, allow_array}, std::span<const json::Field>(fields)); !r)
        return std::unexpected(std::move(r.error()));
    return out;
}

}  // namespace tavlen::providers::wire
