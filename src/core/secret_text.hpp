#pragma once

#include <string>
#include <string_view>

namespace tavlen::core {

// The text with every occurrence of `secret` replaced by `mark` ("[key]", "[token]"). Servers echo the
// credential they were sent in their error texts, and those texts reach replies, tool results and logs.
// An empty secret leaves the text as it is.
std::string hide_secret(std::string_view text, std::string_view secret, std::string_view mark);

}  // namespace tavlen::core
