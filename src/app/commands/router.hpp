#pragma once

#include <nlohmann/json.hpp>

#include "app/base/command_call.hpp"

namespace tavlen::app {

class App;

// The one entry point of every command call; main thread. Unknown name: answers false at once and
// leaves the call untouched (the bridge then replies "Command {} not found"). Known name: takes over the
// call's reply slot and answers true; a sync command has replied before this returns, an async one
// replies from its task on the runtime.
bool invoke_handler(App& app, CommandCall& call);

// invoke_handler, replying "Command {} not found" to a call it does not handle. What the bridges call.
void dispatch_call(App& app, CommandCall call);

// The router as the rooms beneath the command layer are handed it.
CommandEntry command_entry();


}  // namespace tavlen::app
