#pragma once

// Whether a worker model may and can take a job: team membership and assignment, what the job needs of
// a model, and how that compares with what its server reports. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/delegate_check.hpp"
#include "providers/model_info.hpp"
#include "storage/team.hpp"

namespace tavlen::agent {

// What a job needs of a worker's model.
struct JobNeeds {
    std::uint32_t context_tokens = 0;  // estimated context the job fills
    bool tools = false;                // run with tools: the model must have passed the tool test
    bool reasoning = false;

    bool operator==(const JobNeeds&) const = default;
};

// The context a model is taken to have when its server does not report one.
inline constexpr std::uint32_t kAssumedContextTokens = 4096;

// "{} is no longer a worker on this team" when the worker leads the team or is not among its workers;
// otherwise check_assignment over the team's profiles.
std::optional<std::string> check_worker_on_team(const storage::TeamConfig& team,
                                                const storage::ModelRef& worker, JobType job_type);
// "{} is assigned to {} only" when the worker's profile restricts it to other job types.
std::optional<std::string> check_assignment(const std::vector<storage::ModelProfile>& profiles,
                                            const storage::ModelRef& worker, JobType job_type);

// From the bytes of the instructions, the inputs and the free text (modulo 2^32), a third of them
// rounded up taken as tokens, and the job type's own margins.
JobNeeds job_needs(const JobRequest& request);

// The first reason the model cannot take a job with these needs, or none.
std::optional<std::string> ineligibility_reason(const JobNeeds& needs, const providers::ModelInfo& model);

}  // namespace tavlen::agent
