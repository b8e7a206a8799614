#pragma once

#include <cstddef>
#include <string_view>

namespace tavlen::core {

// Whether s is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The greatest index <= max_bytes that does not fall inside a multi-byte character of s (valid UTF-8).
std::size_t floor_char_boundary(std::string_view s, std::size_t max_bytes);

// Number of Unicode scalar values (code points) in valid UTF-8 s.
std::size_t count_chars(std::string_view s);

}  // namespace tavlen::core
