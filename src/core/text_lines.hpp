#pragma once

#include <string_view>
#include <vector>

namespace tavlen::core {

// The lines of a text, divided at line feeds. A carriage return just before a feed belongs to the
// break, so CRLF text reads like LF text; a lone carriage return stays in its line. A final feed ends the
// last line rather than opening an empty one: "a\n" is one line, "" is none, "\n" is one empty line.
// The views point into `text`.
std::vector<std::string_view> text_lines(std::string_view text);

}  // namespace tavlen::core
