#pragma once

#include <string>
#include <string_view>

namespace tavlen::core {

// Full Unicode lower-casing of UTF-8 text, the same in every locale ("İ" becomes "i̇", a final
// sigma becomes "ς"). Ill-formed bytes come back as U+FFFD. Safe from any thread.
std::string lowercase(std::string_view text);

// ASCII-only case rules, for names that protocols and file formats define as ASCII case-insensitive.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lowercase(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace tavlen::core
