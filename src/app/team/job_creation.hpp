#pragma once

// Turning a leader's checked team_delegate call into a running job: the worker chosen, the job entered
// on the registry's board with its file claims, its task, task event and row stored together, the
// announcements, and its run started in the background.

#include <expected>
#include <string>

#include "agent/delegate_check.hpp"
#include "app/team/team_review.hpp"
#include "core/cancel_token.hpp"
#include "core/runtime.hpp"
#include "storage/chats.hpp"
#include "storage/team.hpp"

namespace tavlen::app {

class App;

// The reply of the leader that delegates.
struct LeaderRun {
    std::string session_id;
    std::string workspace_id;
    storage::AccessMode access = storage::AccessMode::None;
    core::CancelToken stop;  // the reply's token; the job's stop token is a child of it
    storage::ModelRef leader;
};

// Creates the job under `job_id` (the team_delegate tool action's id) and starts its run; gives the job
// id. Refusals: the choice's own, "stopped" (cancelled) when the reply stopped during the choice,
// "job {} is already on the board" (failed), a claimed file (files_busy), a storage failure (failed);
// after each the rotation credits are as before and the registry holds nothing of the job. Holds the
// registry lock and the database lock one after the other, never together.
core::Task<std::expected<std::string, ToolRefusal>> create_team_job(App& app, LeaderRun leader,
                                                                    std::string job_id,
                                                                    agent::JobRequest request);

}  // namespace tavlen::app
