/*
 * Decides whether a worker model can take a delegated job, through checks that return the reason
 * against it or nothing. Team membership leads on to the assignment check. Separately, job_needs
 * turns a request into a token estimate and the need for tools or reasoning, which
 * ineligibility_reason compares with what is known of the model.
 */
#include "agent/worker_eligibility.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent/job_records.hpp"

namespace tavlen::agent {

std::optional<std::string> check_worker_on_team(const storage::TeamConfig& team,
                                                const storage::ModelRef& worker, JobType job_type) {
    // The leader is refused even when it is also listed among the workers.
    const bool leads = team.leader && *team.leader == worker;
    const bool works = std::find(team.workers.begin(), team.workers.end(), worker) != team.workers.end();
    if (leads || !works)
        return fmt::format("{} is no longer a worker on this team",
                           worker_display_name(team.profiles, worker));
    return check_assignment(team.profiles, worker, job_type);
}

std::optional<std::string> check_assignment(const std::vector<storage::ModelProfile>& profiles,
                                            const storage::ModelRef& worker, JobType job_type) {
    const auto it = std::find_if(profiles.begin(), profiles.end(), [&](const storage::ModelProfile& p) {
        return p.provider_id == worker.provider_id && p.model_id == worker.model_id;
    });
    // No profile and no list both mean no restriction. A list that is present but empty holds no
    // job type and so refuses each one.
    if (it == profiles.end() || !it->assigned_jobs) return std::nullopt;
    const auto& jobs = *it->assigned_jobs;
    if (std::find(jobs.begin(), jobs.end(), job_type) != jobs.end()) return std::nullopt;
    return fmt::format("{} is assigned to {} only", it->nickname.value_or(it->model_id), job_type_list(jobs));
}

JobNeeds job_needs(const JobRequest& request) {
    // Unsigned 32-bit arithmetic throughout: the sum and the margins wrap as the stored limits do.
    std::uint32_t bytes = static_cast<std::uint32_t>(request.instructions.size());
    for (const JobInput& input : request.inputs) bytes += static_cast<std::uint32_t>(input.text.size());
    if (request.text) bytes += static_cast<std::uint32_t>(request.text->size());
    // Rounds up without adding 2 first, which could wrap: 4 bytes give 1 + 1 = 2, and 4294967295
    // bytes give 1431655765, where bytes + 2 would wrap to 1 and give 0.
    const std::uint32_t n = bytes / 3 + (bytes % 3 != 0 ? 1u : 0u);
    const std::uint32_t twice = 2u * n;
    // Where max is used, it sets a floor before the margin is added: find_usages with 3 bytes has
    // n = 1 and needs 6144 + 2048 = 8192.
    switch (request.job_type) {
        case JobType::SummarizeFile:
            return {n + 1024u, false, false};
        case JobType::FindUsages:
            return {std::max(n, 6144u) + 2048u, true, false};
        case JobType::WriteDocstrings:
            return {twice + 2048u, false, false};
        case JobType::DraftCommitMessage:
            return {std::max(n, 3072u) + 1024u, false, false};
        case JobType::ReviewDiff:
            return {n + 2048u, false, true};
        case JobType::WriteUnitTest:
            return {std::max(twice, 6144u) + 2048u, false, false};
        case JobType::MechanicalEdit:
            return {twice + 2048u, false, false};
        case JobType::CodeTask:
            return {std::max(twice, 6144u) + 2048u, false, false};
    }
    return {};
}

std::optional<std::string> ineligibility_reason(const JobNeeds& needs, const providers::ModelInfo& model) {
    if (model.kind != providers::ModelKind::Chat) return "it is not a chat model";
    // A missing tool test counts as not passed, whatever the listed capabilities say.
    if (needs.tools && !(model.tool_test && model.tool_test->passed))
        return "the job needs tools and it has not passed the tool test";
    if (needs.reasoning && model.capabilities.reasoning != providers::Capability::Yes)
        return "the job needs reasoning and the server does not report it";
    const std::uint32_t context = model.context_length.value_or(kAssumedContextTokens);
    // Equal is enough: a need of 4096 fits the assumed 4096, 4097 does not.
    if (context < needs.context_tokens)
        return fmt::format("the job needs about {} tokens of context and it has {}{}", needs.context_tokens,
                           context, model.context_length ? "" : " (assumed; the server does not report it)");
    return std::nullopt;
}

}  // namespace tavlen::agent
