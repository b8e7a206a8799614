#pragma once

#include <cstdint>
#include <limits>

namespace tavlen::core {

// The largest value of the 32-bit counts (tokens, windows, milliseconds) that wider figures are clamped to.
inline constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// `value` less `minus`, or 0 where `minus` is larger: a budget that is spent stays at nothing.
constexpr std::uint64_t less(std::uint64_t value, std::uint64_t minus) { return value > minus ? value - minus : 0; }

}  // namespace tavlen::core
