// A job that job creation refuses after the worker was chosen: the worker's turn in the rotation is
// given back and nothing of the job stays behind.

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/team/job_creation.hpp"
#include "app/team/job_run_fixture.hpp"
#include "app/team/team_state.hpp"
#include "storage/query.hpp"
#include "testing/job_entries.hpp"

namespace tavlen::app {
namespace {

// Offers two workers on one scripted server and a request that owns a.py, so that a refusal can be
// provoked at each step after the choice.
class JobCreationRefusal : public team_fixture::JobRunFixture {
  protected:
    JobCreationRefusal() {
        lab_.load_script(team_fixture::listing({team_fixture::listed("w1"), team_fixture::listed("w2")}));
        add_provider("lab", lab_);
        set_leader("lead", "boss");
        // Both workers get half of their jobs, so every choice moves the rotation.
        for (const char* worker : {"w1", "w2"}) {
            add_worker("lab", worker);
            set_trust("lab", worker, "code_task", "share = 50");
        }
        // The stages get the fixture's own credits in place of the process-wide ones, so the test
        // can read them and starts from a known state.
        team_state(*state_).jobs = std::make_shared<TeamJobs>(JobTimings{}, &credits_);
        // Job creation reaches the state through the application handle, which then owns it.
        app_.register_state(std::unique_ptr<AppState>(state_.get()));
        request_.job_type = storage::JobType::CodeTask;
        request_.instructions = "Write a.py.";
        request_.owned_files = {"a.py"};
    }

    // Both state_ and the application handle point at the same AppState, so without the release it
    // would be deleted twice. The runtime stops first, while the state still exists.
    ~JobCreationRefusal() override {
        runtime_.stop();
        (void)state_.release();  // the handle deletes it
    }

    // Stores a fresh team_delegate action, whose id then serves as the job id, so no two cases
    // share one.
    std::string new_action() {
        auto db = state_->db.lock();
        storage::NewToolAction action{chat_,      message_, "call", "team_delegate",
                                      "Delegate", "{}",     "lead", "boss"};
        return storage::insert_tool_action(db->connection, action)->id;
    }
    std::expected<std::string, ToolRefusal> create(const std::string& job_id) {
        return finish(
            create_team_job(app_, LeaderRun{chat_, "ws", storage::AccessMode::Agent, {}, {"lead", "boss"}},
                            job_id, request_));
    }
    // A failed query or a missing row gives -1, which cannot be mistaken for the expected count of
    // 0.
    std::int64_t count(const std::string& sql) {
        auto db = state_->db.lock();
        auto read = storage::query_optional<std::int64_t>(db->connection, sql,
                                                          [](const storage::Row& r) { return r.i64(0); });
        return read && *read ? **read : -1;
    }

    tavlen::testing::ScriptedServer lab_;
    RotationCredits credits_;
    agent::JobRequest request_;
};

TEST_F(JobCreationRefusal, GivesTheWorkersTurnBack) {
    {
        // The choice on its own does move the credits, so an unchanged map below means they were given back.
        RotationCredits scratch;
        const auto chosen = core::block_on<std::expected<WorkerChoice, agent::JobFailure>>([&] {
            return choose_worker(*state_, {"lead", "boss"}, request_, {}, &scratch);
        });
        ASSERT_TRUE(chosen) << chosen.error().message;
        ASSERT_FALSE(chosen->rotation.empty());
    }
    // Starts w1 at a credit other than zero, so that resetting the credits to zero would not pass
    // for giving the turn back.
    credits_.lock()->emplace(rotation_key("lab", "w1", storage::JobType::CodeTask), 0.25);

    // Each case names the obstacle that `before` puts in the way of the job, and the code and
    // opening words of the refusal it must lead to.
    struct Case {
        const char* name;
        std::function<void(const std::string& job)> before;
        std::string code;
        std::string text_starts;
    };
    const Case cases[] = {
        {"already on the board",
         [&](const std::string& job) {
             // Enters the same id without claims, so the duplicate id is the only ground for
             // refusal.
             agent::register_job(*state_->job_registry.lock(), tavlen::testing::job_entry(job, chat_, "ws"),
                                 {});
         },
         "failed", "job {} is already on the board"},
        {"a claimed file",
         [&](const std::string&) {
             // The holder has another id and claims the file the request owns, so the refusal
             // comes from the claim.
             agent::register_job(*state_->job_registry.lock(),
                                 tavlen::testing::job_entry("other", chat_, "ws"),
                                 std::vector<std::string>{"a.py"});
         },
         "files_busy", "a.py belongs to job other"},
        {"the row cannot be stored",
         [&](const std::string&) {
             // The insert fails only after the job has been put on the board, so this case covers
             // the path that has to take the entry off again.
             sql("CREATE TRIGGER no_jobs BEFORE INSERT ON team_jobs BEGIN SELECT RAISE(ABORT, 'jobs are "
                 "switched off'); END");
         },
         "failed", "jobs are switched off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Earlier cases leave their obstacles behind: without this, the claim of job other on
            // a.py would turn the storage case into files_busy.
            auto jobs = state_->job_registry.lock();
            jobs->jobs.clear();
            jobs->claims.clear();
            jobs->claim_owners.clear();
        }
        sql("DROP TRIGGER IF EXISTS no_jobs");
        const std::string job = new_action();
        c.before(job);
        // Both snapshots are taken after the obstacle is in place, so its own entry counts as
        // before: one entry in the first two cases, none in the third.
        const RotationMap credits_before = *credits_.lock();
        const std::size_t entries_before = state_->job_registry.lock()->jobs.size();

        const auto refused = create(job);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, c.code);
        // Only the first case has a placeholder for the job id; the other patterns ignore the
        // extra argument.
        EXPECT_TRUE(refused.error().text.starts_with(fmt::format(fmt::runtime(c.text_starts), job)))
            << refused.error().text;
        // A key the choice added reads as before when it is back at zero, which is what a missing key means.
        const RotationMap credits_after = *credits_.lock();
        for (const char* worker : {"w1", "w2"}) {
            const std::string key = rotation_key("lab", worker, storage::JobType::CodeTask);
            const auto credit = [&](const RotationMap& map) {
                const auto it = map.find(key);
                return it == map.end() ? 0.0 : it->second;
            };
            // Charging and undoing are floating-point sums, so the credits are compared within a
            // tiny tolerance and not for equality.
            EXPECT_NEAR(credit(credits_after), credit(credits_before), 1e-12) << worker;
        }
        EXPECT_EQ(state_->job_registry.lock()->jobs.size(), entries_before);
        // In the claimed-file case a.py still has a holder, job other, so the check is that the
        // refused job is not the holder, not that nobody is.
        EXPECT_FALSE(
            agent::claim_holder(agent::workspace_claims(*state_->job_registry.lock(), "ws"), "a.py") == job);
        // In the storage case this also shows that the Queue task does not outlive the refused
        // team_jobs row.
        EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM team_jobs"), 0);
    }
}

}  // namespace
}  // namespace tavlen::app
