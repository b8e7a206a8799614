/*
 * Checks the pieces of the rework that work without a database or a server: how a worker candidate
 * is put together, and how file claims are taken and given back. The claim tests share a registry
 * with two jobs, J being reworked and M holding another file, and call the functions on it
 * directly.
 */
#include "app/team/team_rework.hpp"

#include <gtest/gtest.h>

#include "testing/job_entries.hpp"

namespace tavlen::app {
namespace {

using storage::JobType;

TEST(ReworkCandidate, ToolUseFollowsTheTypeAndTheTestAndAssignmentTheProfile) {
    storage::TeamConfig team;
    // The fourth value lists the assigned job types: w1 is assigned CodeTask alone, w2 has no
    // list, and w3 in the table has no profile at all.
    team.profiles.push_back({"p", "w1", std::nullopt, std::vector<JobType>{JobType::CodeTask}, false});
    team.profiles.push_back({"p", "w2", std::string("Free"), std::nullopt, false});
    const struct {
        std::string model;
        JobType type;
        bool tested;
        bool uses_tools;
        bool assigned;
    } cases[] = {
        {"w1", JobType::CodeTask, true, true, true},
        {"w1", JobType::CodeTask, false, false, true},
        {"w1", JobType::FindUsages, false, true, false},
        {"w1", JobType::WriteUnitTest, true, true, false},
        {"w1", JobType::SummarizeFile, true, false, false},
        // A profile without assigned jobs takes any job, but is assigned none.
        {"w2", JobType::CodeTask, true, true, false},
        {"w3", JobType::MechanicalEdit, true, false, false},
    };
    const storage::TrustRecord trust{
        .provider_id = "p", .model_id = "w1", .level = storage::TrustLevel::Trusted};
    // Trust record and context length are the same in each case, since they are passed through
    // untouched; just the two flags vary.
    for (const auto& c : cases) {
        const WorkerCandidate got = rework_candidate(team, {"p", c.model}, c.type, trust, 8192, c.tested);
        EXPECT_EQ(got, (WorkerCandidate{"p", c.model, trust, 8192, c.uses_tools, c.assigned}))
            << c.model << " " << storage::to_text(c.type) << " tested " << c.tested;
    }
}

// The job J had calc.py in its first run and keeps it for the leader's decision; M holds util.py.
class ReworkClaims : public ::testing::Test {
  protected:
    ReworkClaims() {
        registry_.claims["w"] = {{"calc.py", "J"}, {"util.py", "M"}};
        registry_.jobs.push_back(tavlen::testing::job_entry("M", "lead", "w"));
    }
    std::expected<std::vector<std::string>, ToolRefusal> claim(std::vector<std::string> owned) {
        return claim_rework_files(registry_, "lead", "w", "J", owned);
    }
    agent::FileClaims& claims() { return registry_.claims["w"]; }

    agent::JobRegistry registry_;
};

TEST_F(ReworkClaims, AReleaseGivesUpOnlyWhatTheReworkClaimed) {
    const auto claimed = claim({"calc.py", "calc_test.py"});
    ASSERT_TRUE(claimed) << claimed.error().text;
    // calc.py is missing from the answer because J held it already, so the release below must
    // leave it with J.
    EXPECT_EQ(*claimed, std::vector<std::string>{"calc_test.py"});
    EXPECT_EQ(claims()["calc_test.py"], "J");

    release_rework_claims(registry_, "w", "J", *claimed);
    EXPECT_EQ(claims(), (agent::FileClaims{{"calc.py", "J"}, {"util.py", "M"}}));
}

TEST_F(ReworkClaims, AnotherJobsFileOrTheJobStillRunningClaimsNothing) {
    // The free path comes first on purpose: it shows that the conflict on util.py also keeps
    // calc_test.py from being claimed.
    const auto busy = claim({"calc_test.py", "util.py"});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, "files_busy");
    EXPECT_TRUE(busy.error().text.starts_with("util.py belongs to job M")) << busy.error().text;
    EXPECT_FALSE(claims().contains("calc_test.py"));

    registry_.jobs.push_back(tavlen::testing::job_entry("J", "lead", "w", agent::JobWaiting{"Box"}));
    EXPECT_EQ(claim({"calc_test.py"}).error(),
              (ToolRefusal{"job J is still running; collect it with team_wait first", "refused"}));
    // The entry stays on the board and just its state changes, which proves that the refusal
    // depends on the state and not on the entry being there.
    registry_.jobs.back().state = agent::JobDone{};
    EXPECT_TRUE(claim({"calc_test.py"}));
}

}  // namespace
}  // namespace tavlen::app
