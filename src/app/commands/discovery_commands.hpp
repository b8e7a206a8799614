#pragma once

// The model-server discovery commands.

#include "app/command_table.hpp"

namespace tavlen::app {

// The private networks a subnet scan would try, as "a.b.c.d/n" texts; never an error.
CommandResult subnet_ranges(App& app, const Args& args);

}  // namespace tavlen::app
