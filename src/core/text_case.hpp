#pragma once

#include <string>
#include <string_view>

namespace tavlen::core {

// Full Unicode lower-casing of UTF-8 text, the same in every locale ("İ" becomes "i̇", a final
// sigma becomes "ς"). Ill-formed bytes come back as U+FFFD. Safe from any thread.
std::string lowercase(std::string_view text);

}  // namespace tavlen::core
