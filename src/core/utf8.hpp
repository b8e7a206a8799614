#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavlen::core {

// The place of the first byte at or after `from` that is not ASCII (0x80 or above); npos when none is.
std::size_t first_non_ascii(std::string_view s, std::size_t from = 0);

// Whether s is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The greatest index <= max_bytes that does not fall inside a multi-byte character of s (valid UTF-8).
std::size_t floor_char_boundary(std::string_view s, std::size_t max_bytes);

// Number of Unicode scalar values (code points) in valid UTF-8 s.
std::size_t count_chars(std::string_view s);

// The bytes as UTF-8 text, each maximal ill-formed subpart replaced by U+FFFD (the replacement
// practice Unicode recommends, so one bad byte never swallows the good characters after it).
// Returns the input unchanged when it is already valid.
std::string utf8_lossy(std::string_view bytes);

// The length of an unfinished sequence at the end of bytes: a lead byte announcing more continuation
// bytes than follow it, together with those that follow. 0 when the text does not end mid-character.
// Used where a byte budget cut text short.
std::size_t incomplete_utf8_tail(std::string_view bytes);

}  // namespace tavlen::core
