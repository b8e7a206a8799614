#pragma once

// The JSON value type of every record and command reply. Keys keep their insertion order, because
// records write their keys in field order and the interface and peers read them that way.
// Include <nlohmann/json.hpp> in .cpp files that build or read values; headers need only this one.

#include <nlohmann/json_fwd.hpp>

namespace tavlen {

using Json = nlohmann::ordered_json;

}  // namespace tavlen
