#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Unicode rules the workspace applies to lines (through ICU); lower-casing is core::lowercase. All pure,
// safe on any thread.
namespace tavlen::workspace {

// The text without leading and trailing characters of the Unicode White_Space property.
std::string_view trim_white_space(std::string_view utf8);

// The first `max_chars` Unicode scalar values of UTF-8 text (all of it when shorter).
std::string_view first_chars(std::string_view utf8, std::size_t max_chars);

}  // namespace tavlen::workspace
