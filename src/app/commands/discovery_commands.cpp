/*
 * Answers two questions about where model servers may be found. The subnet ranges come straight
 * from the machine's network interfaces, while a search first loads the saved settings on the
 * blocking pool and passes only their discovery part on to run_discovery.
 */
#include "app/commands/discovery_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "discovery/lan.hpp"
#include "discovery/scan.hpp"
#include "storage/settings.hpp"

namespace tavlen::app {

CommandResult subnet_ranges(App&, const Args&) {
    return Json(discovery::range_texts(discovery::list_lan_interfaces()));
}

core::Task<CommandResult> discover_endpoints(App& app, Args) {
    AppState& state = *app.state();
    auto read = [&state] {
        auto db = state.db.lock();
        return storage::load_settings(db->connection);
    };
    auto settings = co_await core::run_blocking_within(kDatabaseWorkBound, "reading the discovery settings", std::move(read));
    if (!settings) co_return std::unexpected(command_error_from(settings.error()));
    const discovery::Prober prober(state.provider_context);
    // Named, not defaulted: g++ 12 destroys a by-value coroutine argument made inside co_await twice.
    discovery::SearchSeams seams;
    // The search gets a child of the shutdown token, so it is tied to the app's shutdown.
    core::CancelToken cancel = state.shutdown.child();
    auto report = co_await discovery::run_discovery(prober, std::move(settings->discovery), std::move(cancel),
                                                    std::move(seams));
    // The report arrives as JSON text and is parsed back, because a command replies with a Json
    // value.
    co_return Json::parse(discovery::discovery_report_json(report));
}

}  // namespace tavlen::app
