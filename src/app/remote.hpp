#pragma once

#include <cstdint>

namespace tavlen::app {

class App;

// Applies the remote-access settings under Remote's server control: stops a running server when
// remote access is off or the port differs, then starts one on `port` when it is on (status: enabled,
// starting, no URL, no error), or records the status "not enabled". Leaves a server running on the same
// port alone. Does nothing before Remote is registered. Never fails; the server's own failures show
// later in the status's error. Any thread; takes no lock of AppState.
void restart_remote_server(App& app, std::uint16_t port, bool enabled);

}  // namespace tavlen::app
