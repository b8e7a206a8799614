#include "core/json.hpp"

#include <nlohmann/json.hpp>

namespace tavlen {

std::string dump_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace tavlen
