#pragma once

#include <optional>
#include <string_view>

namespace tavlen::core {

// The standard reason phrase of an HTTP status (the IANA status code registry), or none for a status
// without one.
std::optional<std::string_view> http_reason_phrase(int status);

}  // namespace tavlen::core
