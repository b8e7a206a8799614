#pragma once

// The compatibility check of one model on a provider: running it (one per provider), stopping it, and
// reading the stored report.

#include <string>

#include "app/commands/command_table.hpp"

namespace tavlen::app {

struct AppState;

core::Task<CommandResult> run_compat_check(App& app, Args args);
CommandResult cancel_compat_check(App& app, const Args& args);
CommandResult compat_report(App& app, const Args& args);

// Whether other work of the program uses the provider now: a chat, task or job run on it that is not
// waiting for its team jobs, or a running team job on it. Each lock is taken alone, for the question.
bool provider_in_use(AppState& state, const std::string& provider_id);

}  // namespace tavlen::app
