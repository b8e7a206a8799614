#pragma once

#include <cctype>
#include <string_view>

namespace tavlen::core {

// "YYYY-MM-DDTHH:MM:SS.mmmZ", checked by hand so core tests need no regex library.
inline bool looks_like_store_time(std::string_view s) {
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (s.size() != shape.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
    }
    return true;
}

}  // namespace tavlen::core
