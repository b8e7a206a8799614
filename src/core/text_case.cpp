#include "core/text_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tavlen::core {

std::string lowercase(std::string_view text) {
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace tavlen::core
