/*
 * Cancels a chat's work by its id, turning to the reply run only when no compaction is registered.
 */
#include "app/base/session_runs.hpp"

#include <string>

#include "app/base/app_state.hpp"

namespace tavlen::app {

bool cancel_session_run(AppState& state, std::string_view session_id) {
    const std::string id(session_id);
    const bool compaction = state.running_compactions.with([&](auto& compactions) {
        auto it = compactions.find(id);
        if (it == compactions.end()) return false;
        it->second.cancel.cancel();
        return true;
    });
    // A reply under the same id is left alone in this case. The first lock is already released
    // here.
    if (compaction) return true;
    return state.running_runs.with([&](auto& runs) {
        auto it = runs.find(id);
        if (it == runs.end()) return false;
        it->second.cancel.cancel();
        return true;
    });
}

}  // namespace tavlen::app
