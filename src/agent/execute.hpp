#pragma once

// Carrying out a tool call that preparation checked and, where needed, the user approved: the work
// against the workspace, git, the skills folder or a child process, and the two texts it gives back.
// Synchronous: the tool-call step and the direct team jobs run it on a blocking thread. It keeps no
// state between calls, takes no lock of its own and never touches the database; the workspace and git
// services it calls make their own arrangements, so calls of different runs may overlap.

#include <atomic>
#include <expected>
#include <string_view>

#include "agent/command_run.hpp"
#include "agent/prepared_call.hpp"
#include "agent/tool_context.hpp"
#include "agent/tool_paths.hpp"
#include "agent/tool_output.hpp"

namespace tavlen::agent {

// Runs the call. `stop` becomes true when the user stops the run; a running command, a streamed file
// read and a search watch it. A command's child takes the variables it is given from `env` (this program's
// own environment), is confined as context.sandbox says, and is announced to `started` (run_command). Every
// failure is a ToolError for the model; nothing is written to the workspace unless a file change or git
// itself writes it.
std::expected<ToolOutput, ToolError> execute_tool_call(const ToolContext& context, const PreparedCall& call,
                                                       const std::atomic<bool>& stop, const EnvLookup& env = process_env,
                                                       const CommandStarted& started = {});

// What skill_load gives for "brainstorming" when no installed skill has that name.
std::string_view brainstorming_guide();

}  // namespace tavlen::agent
