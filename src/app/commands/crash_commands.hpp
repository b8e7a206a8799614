#pragma once

// The crash-report commands: the interface lists, reads, marks, deletes and clears reports, and
// reports its own errors, and the desktop opens the folder that holds them.

#include "app/commands/command_table.hpp"

namespace tavlen::app {

CommandResult list_crash_reports(App& app, const Args& args);
CommandResult delete_crash_report(App& app, const Args& args);
CommandResult clear_crash_reports(App& app, const Args& args);
CommandResult report_ui_error(App& app, const Args& args);
CommandResult mark_crash_report_seen(App& app, const Args& args);
// Opens the crash folder in the file manager through the shell's opener; desktop only.
core::Task<CommandResult> reveal_crash_logs(App& app, Args args);

}  // namespace tavlen::app
