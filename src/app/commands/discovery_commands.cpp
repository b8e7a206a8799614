#include "app/commands/discovery_commands.hpp"

#include <nlohmann/json.hpp>

#include "discovery/lan.hpp"

namespace tavlen::app {

CommandResult subnet_ranges(App&, const Args&) {
    return Json(discovery::range_texts(discovery::list_lan_interfaces()));
}

}  // namespace tavlen::app
