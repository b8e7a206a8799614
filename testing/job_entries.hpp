#pragma once

// Team jobs on the job registry's board as a runner would keep them, for tests that need the board in a
// given state without running a worker.

#include <string>
#include <utility>

#include "agent/job_registry.hpp"

namespace tavlen::testing {

// An entry of the job on the board of `workspace`, worker p/worker, with a fresh stop token; set the
// rest on the copy.
inline agent::RunningJob job_entry(std::string id, std::string chat, std::string workspace,
                                   agent::RunningJobState state = agent::JobRunning{}, bool direct = false) {
    agent::RunningJob job;
    job.state = std::move(state);
    job.job_id = std::move(id);
    job.session_id = std::move(chat);
    job.workspace_id = std::move(workspace);
    job.provider_id = "p";
    job.model_id = "worker";
    job.direct = direct;
    return job;
}

}  // namespace tavlen::testing
