#pragma once

// The model-server discovery commands.

#include "app/commands/command_table.hpp"

namespace tavlen::app {

// The private networks a subnet scan would try, as "a.b.c.d/n" texts; never an error.
CommandResult subnet_ranges(App& app, const Args& args);

// Searches this computer (and, when switched on, the local network and the tailnet) for model servers
// and answers the report. The settings are read under the database lock, which is let go before any
// probe; nothing is stored and no event is sent.
core::Task<CommandResult> discover_endpoints(App& app, Args args);

}  // namespace tavlen::app
