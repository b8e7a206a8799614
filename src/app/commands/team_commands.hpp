#pragma once

// Setting up the team from the Team page: the leader, the workers, the model profiles (nickname,
// assigned job types, direct edits), the models of a server, and the workers' trust.

#include "app/commands/command_table.hpp"

namespace tavlen::app {

// The "leader" argument: an object with provider_id and model_id, or an array of the two.
core::json::ReadResult<void> check_model_ref(const core::json::Value& v);

CommandResult team_config(App& app, const Args& args);
CommandResult set_team_leader(App& app, const Args& args);
CommandResult set_team_worker(App& app, const Args& args);
CommandResult model_profiles(App& app, const Args& args);
CommandResult set_model_nickname(App& app, const Args& args);
CommandResult set_worker_jobs(App& app, const Args& args);
core::Task<CommandResult> set_worker_direct(App& app, Args args);
core::Task<CommandResult> team_models(App& app, Args args);
CommandResult trust_records(App& app, const Args& args);
CommandResult reset_trust(App& app, const Args& args);
// What keeps each worker from each job type it takes, from its server's cached answer.
core::Task<CommandResult> team_barriers(App& app, Args args);

}  // namespace tavlen::app
