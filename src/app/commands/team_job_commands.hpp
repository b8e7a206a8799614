#pragma once

// What the user sees of the team's jobs as they run: one job's stored result and state, and what every
// team model is doing for a workspace right now. Nothing here changes anything.

#include "app/commands/command_table.hpp"

namespace tavlen::app {

// The job's stored result as one JSON string; null for an unknown job or one without a result.
CommandResult team_job_result(App& app, const Args& args);
// Why the job gave no usable result, as its end recorded it; null for an unknown job or one that did not
// fail.
CommandResult team_job_error(App& app, const Args& args);
// The job's state from its row and from the job registry; null for an unknown job.
CommandResult team_job_info(App& app, const Args& args);
// One row per team model (the leader first, then the workers in team order) for the workspace.
CommandResult team_activity(App& app, const Args& args);

}  // namespace tavlen::app
