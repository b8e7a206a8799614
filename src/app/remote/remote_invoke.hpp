#pragma once

// The command route of remote access.

#include <string_view>

#include "app/remote/remote_http.hpp"
#include "core/cancel_token.hpp"
#include "core/runtime.hpp"

namespace tavlen::app {

// POST /api/invoke/{command} once the body is read: the call goes to the window's command entry on the main
// thread; the wait for its answer is given up when `abandon` is cancelled (the answer is then dropped).
core::Task<RemoteResponse> remote_invoke(RemoteServerState& state, const RemoteRequest& request,
                                         std::string_view encoded_command, core::CancelToken abandon);

}  // namespace tavlen::app
