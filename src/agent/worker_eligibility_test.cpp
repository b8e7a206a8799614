/*
 * Checks the estimate of a job's needs, the reasons for refusing a model and the membership rules.
 * request_of and chat_model build the inputs for two tables of cases. Most reason cases feed the
 * output of job_needs into ineligibility_reason, so the two are tested together at their limits.
 * Membership and assignment are tested separately on a small team.
 */
#include "agent/worker_eligibility.hpp"

#include <gtest/gtest.h>

namespace tavlen::agent {
namespace {

using storage::ModelProfile;
using storage::ModelRef;

// Builds a request from byte counts, as job_needs looks at sizes and not at content. Zero input
// bytes adds no input at all. The 5000 bytes of acceptance would add 1667 tokens if they were
// counted, raising the first case below from 1024 to 2691.
JobRequest request_of(JobType type, std::size_t instruction_bytes, std::size_t input_bytes = 0,
                      std::optional<std::string> text = std::nullopt) {
    JobRequest r;
    r.job_type = type;
    r.instructions.assign(instruction_bytes, 'x');
    if (input_bytes > 0)
        r.inputs.push_back(JobInput{"a.cpp", std::string(input_bytes, 'y'), "h", std::nullopt});
    r.text = std::move(text);
    // Neither the acceptance check nor the owned files count.
    r.acceptance = std::string(5000, 'z');
    r.owned_files = {"a.cpp"};
    return r;
}

// Without an argument the context is unknown and the assumed 4096 applies. The cases that expect
// no reason rely on fresh giving a chat model.
providers::ModelInfo chat_model(std::optional<std::uint32_t> context = std::nullopt) {
    auto m = providers::ModelInfo::fresh("m");
    m.context_length = context;
    return m;
}

TEST(WorkerEligibility, NeedsFollowTheJobTypeAndCountedBytes) {
    // Some of the numbers traced: 2 + 2 bytes make 4, rounded up to 2 tokens, so 1026. 9216 bytes
    // make 3072, the floor of draft_commit_message, so 4096, and one byte more gives 4097. 30000
    // bytes make 10000, doubled to 20000, so 22048.
    const struct {
        JobType type;
        std::size_t instructions, inputs;
        std::optional<std::string> text;
        JobNeeds needs;
    } cases[] = {
        {JobType::SummarizeFile, 0, 0, std::nullopt, {1024, false, false}},
        {JobType::SummarizeFile, 3, 0, std::nullopt, {1025, false, false}},
        {JobType::SummarizeFile, 2, 2, std::nullopt, {1026, false, false}},
        {JobType::SummarizeFile, 4000, 8000, std::nullopt, {5024, false, false}},
        {JobType::FindUsages, 3, 0, std::nullopt, {8192, true, false}},
        {JobType::WriteDocstrings, 3, 0, std::string(3, 't'), {2052, false, false}},
        {JobType::DraftCommitMessage, 9216, 0, std::nullopt, {4096, false, false}},
        {JobType::DraftCommitMessage, 9217, 0, std::nullopt, {4097, false, false}},
        {JobType::ReviewDiff, 0, 0, std::string(30, 'd'), {2058, false, true}},
        {JobType::WriteUnitTest, 30000, 0, std::nullopt, {22048, false, false}},
        {JobType::MechanicalEdit, 6, 0, std::nullopt, {2052, false, false}},
        {JobType::CodeTask, 6, 0, std::nullopt, {8192, false, false}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(job_needs(request_of(c.type, c.instructions, c.inputs, c.text)), c.needs)
            << storage::to_text(c.type) << " " << c.instructions;
}

TEST(WorkerEligibility, FirstFailingTestGivesTheReason) {
    // Context 1 would fail the needs of its case as well, which shows that the kind is tested
    // first.
    auto embedding = chat_model(1);
    embedding.kind = providers::ModelKind::Embedding;
    auto tools_listed = chat_model(100000);
    tools_listed.capabilities.tools = providers::Capability::Yes;
    // Copied before a test result is set, so tools_listed stays the model that lists tools but was
    // never tested.
    auto failed_test = tools_listed;
    failed_test.tool_test = providers::ToolTest{false, "no call", "t"};
    auto passed_test = tools_listed;
    passed_test.tool_test = providers::ToolTest{true, "called", "t"};
    auto reasons = chat_model(100000);
    reasons.capabilities.reasoning = providers::Capability::Yes;

    const auto commit = [](std::size_t bytes) {
        return job_needs(request_of(JobType::DraftCommitMessage, bytes));
    };
    // These come to 8192 and 2058 tokens, under the 100000 of the models they meet, so context
    // can't be the reason there.
    const auto usages = job_needs(request_of(JobType::FindUsages, 3));
    const auto review = job_needs(request_of(JobType::ReviewDiff, 30));
    const std::string no_tools = "the job needs tools and it has not passed the tool test";
    const std::string no_reasoning = "the job needs reasoning and the server does not report it";
    const struct {
        const char* name;
        JobNeeds needs;
        providers::ModelInfo model;
        std::optional<std::string> reason;
    } cases[] = {
        {"embedding before everything else", {999999, true, true}, embedding, "it is not a chat model"},
        {"assumed context just enough", commit(9216), chat_model(), std::nullopt},
        {"assumed context one short", commit(9217), chat_model(),
         "the job needs about 4097 tokens of context and it has 4096 (assumed; the server does not report "
         "it)"},
        {"reported context short", commit(9217), chat_model(4000),
         "the job needs about 4097 tokens of context and it has 4000"},
        {"tools listed but never tested", usages, tools_listed, no_tools},
        {"tool test failed", usages, failed_test, no_tools},
        {"tool test passed", usages, passed_test, std::nullopt},
        {"reasoning unknown", review, chat_model(100000), no_reasoning},
        {"reasoning reported", review, reasons, std::nullopt},
        {"the same model on a job without reasoning", job_needs(request_of(JobType::SummarizeFile, 30)),
         chat_model(100000), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ineligibility_reason(c.needs, c.model), c.reason) << c.name;
}

TEST(WorkerEligibility, MembershipAndAssignment) {
    const ModelRef lead{"p", "lead"}, worker{"p", "w"}, outsider{"p", "out"};
    ModelProfile only_review{"p", "w", "Wes", std::vector<JobType>{JobType::ReviewDiff}, false};
    // The leader also stands in the worker list, so its refusal below can only come from the
    // leader test. The team holds its own copy of the profile, so the later changes to only_review
    // do not reach it.
    storage::TeamConfig team{lead, {worker, lead}, {only_review}};

    EXPECT_EQ(check_worker_on_team(team, lead, JobType::ReviewDiff),
              "lead is no longer a worker on this team");
    EXPECT_EQ(check_worker_on_team(team, outsider, JobType::ReviewDiff),
              "out is no longer a worker on this team");
    EXPECT_EQ(check_worker_on_team(team, worker, JobType::ReviewDiff), std::nullopt);
    EXPECT_EQ(check_worker_on_team(team, worker, JobType::SummarizeFile),
              "Wes is assigned to review_diff only");

    // Without a nickname the text falls back to the model id.
    only_review.nickname.reset();
    EXPECT_EQ(check_assignment({only_review}, worker, JobType::SummarizeFile),
              "w is assigned to review_diff only");
    // An unset list lifts the restriction, and so does having no profile, as the last check shows.
    only_review.assigned_jobs.reset();
    EXPECT_EQ(check_assignment({only_review}, worker, JobType::SummarizeFile), std::nullopt);
    EXPECT_EQ(check_assignment({}, worker, JobType::CodeTask), std::nullopt);
}

}  // namespace
}  // namespace tavlen::agent
