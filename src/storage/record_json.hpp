#pragma once

// JSON glue shared by the storage records' .cpp files; kept out of the records' headers, which only
// need <nlohmann/json_fwd.hpp>.

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "storage/enum_text.hpp"

namespace tavlen::storage {

using tavlen::Json;

template <NamedEnum E>
void to_json(Json& j, E value) {
    j = std::string(to_text(value));
}

template <NamedEnum E>
void from_json(const Json& j, E& value) {
    const auto parsed = from_text<E>(j.get_ref<const std::string&>());
    if (!parsed) throw std::invalid_argument("unknown variant `" + j.get<std::string>() + "`");
    value = *parsed;
}

// An absent optional is written as null, never left out.
template <typename T>
Json nullable(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

template <typename T>
std::optional<T> optional_field(const Json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->template get<T>();
}

}  // namespace tavlen::storage
