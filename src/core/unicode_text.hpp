#pragma once

#include <cstddef>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

// Unicode rules for trimming and cutting text (through ICU); lower-casing is core::lowercase. All pure,
// safe on any thread.
namespace tavlen::core {

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// A letter or digit in Unicode's sense: the Alphabetic property, or a number (Nd, Nl or No).
bool is_alphanumeric(char32_t c);

// The text without leading and trailing characters of the Unicode White_Space property.
std::string_view trim_white_space(std::string_view utf8);

// The text without leading characters of the Unicode White_Space property.
std::string_view trim_leading_white_space(std::string_view utf8);

// The text without trailing White_Space characters.
std::string_view trim_trailing_white_space(std::string_view utf8);

// Whether the text's first character is White_Space (false for the empty text).
bool starts_with_white_space(std::string_view utf8);

// The pieces of the text between runs of White_Space, without empty pieces.
std::vector<std::string_view> split_white_space(std::string_view utf8);

// The first `max_chars` Unicode scalar values of UTF-8 text (all of it when shorter).
std::string_view first_chars(std::string_view utf8, std::size_t max_chars);

// The first `max_chars` characters of the text, followed by "…" when it had more.
std::string truncate_chars(std::string_view utf8, std::size_t max_chars);

// The text when it holds a character that is not White_Space, unchanged (not trimmed); else none.
std::optional<std::string> non_blank(const std::optional<std::string>& utf8);

}  // namespace tavlen::core
