#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Texts that messages for the user are made of. All pure, safe on any thread.
namespace tavlen::core {

// A file-system path as UTF-8 text for messages, invalid bytes shown as U+FFFD.
std::string path_display(const std::filesystem::path& p);

// The system's description of an errno value with its number: "No such file or directory (os error 2)".
std::string os_error_text(int error);

// A text as a debugging view shows it: in double quotes, with \", \\, \n, \r, \t, \0 and \u{..} for
// other control characters. Names quoted this way can never be mistaken for the sentence around them.
std::string debug_quoted(std::string_view s);

}  // namespace tavlen::core
