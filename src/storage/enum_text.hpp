#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tavlen::storage {

// The stored and JSON texts of an enumeration, in the order of its values. Each enumeration of the
// storage records specialises this with `static constexpr std::array<std::string_view, N> names`.
template <typename E>
struct EnumNames;

template <typename E>
concept NamedEnum = requires {
    EnumNames<E>::names;
};

// The text of a value, as stored in its column and written in JSON.
template <NamedEnum E>
constexpr std::string_view to_text(E value) {
    return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

// The value whose text is exactly `text` (case and all), or none.
template <NamedEnum E>
constexpr std::optional<E> from_text(std::string_view text) {
    const auto& names = EnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

}  // namespace tavlen::storage
