#pragma once

// One run of the remote server and the interface files it serves; remote.hpp's server task starts and
// restarts the runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/interface_files.hpp"
#include "core/cancel_token.hpp"
#include "core/runtime.hpp"

namespace tavlen::app {

class App;

// One run of the server on this computer's Tailscale address: nothing when it ended because it was
// cancelled or the identity changed, else the text to show.
core::Task<std::optional<std::string>> run_remote_server(App& app, core::CancelToken token,
                                                         std::uint16_t port);

// A response of the interface files, before it is written out.
struct WebUiResponse {
    unsigned status = 200;
    std::string content_type;  // empty: no content-type header
    std::string body;
    bool policy = false;  // carries the fixed content security policy
};

// The policy every interface file is served with.
extern const std::string_view kRemoteContentPolicy;

// The interface file for a request target's path (its query already removed or not), as `files` finds it.
WebUiResponse serve_web_ui(std::string_view target, const InterfaceLookup& files);

}  // namespace tavlen::app
