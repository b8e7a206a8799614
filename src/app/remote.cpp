#include "app/remote.hpp"

#include "app/app.hpp"
#include "app/app_state.hpp"

namespace tavlen::app {

void restart_remote_server(App& app, std::uint16_t port, bool enabled) {
    Remote* remote = app.remote();
    if (!remote) return;
    auto control = remote->server_control.lock();
    if (*control) {
        if (enabled && (*control)->port == port) return;
        (*control)->cancel.cancel();
        control->reset();
    } else if (!enabled) {
        return;
    }
    if (enabled) {
        *control = RunningServer{core::CancelToken(), port};
        *remote->current_status.lock() = RemoteStatus{true, true, std::nullopt, std::nullopt};
        // The server task itself comes with remote access; until then the status stays "starting".
    } else {
        *remote->current_status.lock() = RemoteStatus{};
    }
}

}  // namespace tavlen::app
