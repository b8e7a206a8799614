/*
 * Checks the wording a team job uses for its worker and the shared failures built around that
 * label. The label test runs on a real database through the job run fixture, because the names
 * come from stored profile and provider rows. The failure test needs no state and compares whole
 * values, so a change to a message, a code or the flag behind it shows up.
 */
#include "app/team/job_run.hpp"

#include <gtest/gtest.h>

#include "app/team/job_run_fixture.hpp"

namespace tavlen::app {
namespace {

using agent::AnswerError;
using agent::FailureCode;
using agent::JobFailure;

class JobRunLabels : public team_fixture::JobRunFixture {};

TEST_F(JobRunLabels, AWorkerIsNamedWithItsNicknameAndItsServersName) {
    add_dead_provider("lab", "Lab");
    set_profile("lab", "w1", "Ada");
    set_profile("lab", "w2", "", R"(["summarize_file"])");
    EXPECT_EQ(worker_label(*state_, {"lab", "w1"}), (WorkerLabel{"Ada (w1) on Lab", "Lab"}));
    EXPECT_EQ(worker_label(*state_, {"lab", "w2"}), (WorkerLabel{"w2 on Lab", "Lab"}));
    // No profile was stored for w3, yet it reads like w2, whose nickname is empty: the bare model
    // id stands in for both.
    EXPECT_EQ(worker_label(*state_, {"lab", "w3"}), (WorkerLabel{"w3 on Lab", "Lab"}));

    // The profile goes with its provider.
    sql("DELETE FROM providers WHERE id = 'lab'");
    EXPECT_EQ(worker_label(*state_, {"lab", "w1"}).label, "w1 on a removed server");

    // A job made for the removed server waits on its name.
    const JobRun run = stored_job("lab", "w1");
    // The guard lives until the test ends; stored_job takes the same lock, so it has to run first.
    const auto registry = state_->job_registry.lock();
    EXPECT_EQ(registry->jobs.front().state, agent::RunningJobState(agent::JobWaiting{"a removed server"}));
    EXPECT_EQ(run.label, "w1 on a removed server");
}

TEST(JobRunFailures, SharedFailuresCarryTheLabelAndTheirCode) {
    EXPECT_EQ(answer_failure("w1 on Lab", AnswerError::invalid("x")),
              (JobFailure{"w1 on Lab answered, but x", FailureCode::InvalidResult, false}));
    EXPECT_EQ(answer_failure("w1 on Lab", AnswerError::declined("too big")),
              (JobFailure{"w1 on Lab declined: too big", FailureCode::WorkerDeclined, false}));
    EXPECT_EQ(stopped_failure(), (JobFailure{"stopped", FailureCode::Cancelled, false}));
    EXPECT_EQ(
        silent_server_failure("Ada (w1) on Lab"),
        (JobFailure{"Ada (w1) on Lab's server sent no reply in time, so it is most likely busy with another "
                    "client or slow to read the prompt. This is not held against the worker. Delegating the "
                    "job again tries another worker first.",
                    FailureCode::ServerSilent, false}));
}

}  // namespace
}  // namespace tavlen::app
