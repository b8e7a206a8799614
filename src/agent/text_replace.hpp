#pragma once

// Finding and replacing exact text in a file's content, fitted to the line endings the file uses. Pure,
// linear in the sizes of text and needle (a needle comes from a model and may be as long as the file).

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tavlen::agent {

// "\r\n" when lines ending in "\r\n" outnumber those ending in a bare "\n"; "\n" otherwise (ties and
// texts without a line break included).
std::string_view detect_line_ending(std::string_view text);

// Every "\r\n" as "\n".
std::string crlf_to_lf(std::string_view text);

// Every line break as `ending`; a "\r" not followed by "\n" is kept. A text with "\n" endings asked for
// "\n" comes back unchanged.
std::string convert_line_endings(std::string_view text, std::string_view ending);

// How often needle occurs in text, overlapping matches included ("aa" twice in "aaa"); counting stops
// at `limit`. An empty needle occurs at every position.
std::size_t count_occurrences(std::string_view text, std::string_view needle, std::size_t limit = SIZE_MAX);

// The first position of needle in text, or npos.
std::size_t find_text(std::string_view text, std::string_view needle);

// The old and new texts to use in the file's text: old as written with the file's line endings when
// that occurs; otherwise, in a file holding "\r", the one place that matches with line endings ignored
// (the new text then takes the endings of that place). Without a unique match the caller finds nothing.
std::pair<std::string, std::string> replace_keeping_line_endings(std::string_view text, std::string_view old_text,
                                                                 std::string_view new_text);

}  // namespace tavlen::agent
