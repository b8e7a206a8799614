#pragma once

// The JSON value type of every record and command reply. Keys keep their insertion order, because
// records write their keys in field order and the interface and peers read them that way.
// Include <nlohmann/json.hpp> in .cpp files that build or read values; headers need only this one.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tavlen {

using Json = nlohmann::ordered_json;

// The compact text of a value for the interface and events. Texts from the database, files or model servers
// may hold bytes that are not UTF-8; those become U+FFFD rather than failing the whole reply or event.
std::string dump_text(const Json& value);

}  // namespace tavlen
