// Choosing a worker for a job: the weighted rotation on its own, then whole choices against scripted
// model servers on loopback, with the registry's silent marks read on a clock the test sets.

#include "app/team/worker_choice.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "app/team/team_fixture.hpp"
#include "testing/job_entries.hpp"

namespace tavlen::app {
namespace {

using namespace std::chrono_literals;
using agent::FailureCode;
using agent::JobFailure;
using agent::JobRequest;
using storage::JobType;
using tavlen::testing::ScriptedServer;
using team_fixture::listed;
using team_fixture::listing;

// Checks that jobs go round a team in proportion to the workers' shares, and that workers are
// ranked, chosen or refused for the stated reasons. The first tests hand entries and candidates
// straight to the rotation and the ranking; the later ones run choose_worker through a fixture
// that sets up the database, the job registry and the servers' model listings. Rotation credits
// are the state that choices share: they carry over from one pick to the next within a test, so
// the order of calls matters. A choice returns its candidates in order, together with the credit
// changes it made.
TEST(PickByShare, FollowsTheSharesOverRepeatedPicks) {
    // The first row works out by hand: k0 gains 0.6 a pick and is taken once it holds a whole
    // credit, which it then pays. Before paying it holds 0.6, 1.2, 0.8, 1.4, 1.0 and 0.6, so k0
    // gets picks two, four and five and k1 the rest. Two full shares never reach the second entry.
    const struct {
        const char* name;
        std::vector<std::uint8_t> shares;
        std::vector<std::size_t> picks;
    } cases[] = {
        // The fifth pick only reaches a whole credit within 2^-52.
        {"60 and 100", {60, 100}, {1, 0, 1, 0, 0, 1}},
        {"50 and 100", {50, 100}, {1, 0, 1, 0}},
        {"30 and 20", {30, 20}, {0, 1, 0}},
        {"100 and 100", {100, 100}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        std::vector<ShareEntry> entries;
        for (std::size_t i = 0; i < c.shares.size(); ++i)
            entries.push_back({fmt::format("k{}", i), c.shares[i]});
        // One map serves all picks of a case, since the sequence depends on what earlier picks
        // left behind; a new one per case keeps the rows independent.
        RotationMap credits;
        std::vector<std::size_t> picks;
        for (std::size_t n = 0; n < c.picks.size(); ++n) picks.push_back(pick_by_share(entries, credits));
        EXPECT_EQ(picks, c.picks) << c.name;
    }
    // With no entries the result is still 0, which is no valid index, so a caller has to rule out
    // an empty list itself.
    RotationMap none;
    EXPECT_EQ(pick_by_share({}, none), 0u);
}

TEST(PickByShare, EqualSharesPayForThePickOutOfTheirSum) {
    const std::vector<ShareEntry> entries{{"a", 40}, {"b", 40}};
    RotationMap credits;
    // Both gain 0.4 and neither reaches a whole credit, so the pick costs the sum of the shares,
    // 0.8. The tie goes to a, which drops to 0.4 - 0.8 = -0.4; next round a is back at 0 and b, at
    // 0.8, pays down to 0.
    const struct {
        std::size_t pick;
        double a, b;
    } steps[] = {{0, -0.4, 0.4}, {1, 0.0, 0.0}, {0, -0.4, 0.4}};
    for (const auto& s : steps) {
        EXPECT_EQ(pick_by_share(entries, credits), s.pick);
        EXPECT_NEAR(credits["a"], s.a, 1e-12);
        EXPECT_NEAR(credits["b"], s.b, 1e-12);
        // What a round hands out equals what its pick pays, so the balances cannot drift however
        // many jobs are given out.
        EXPECT_NEAR(credits["a"] + credits["b"], 0.0, 1e-12);
    }
}

TEST(RotationCreditsTest, AChoiceIsUndoneByItsChanges) {
    RotationCredits credits;
    // The key joins provider, model and job type, so one model keeps separate credits for each
    // kind of job. Its length is 3 + 1 + 2 + 1 + 14 = 21 bytes.
    const std::string first = rotation_key("lab", "m1", JobType::SummarizeFile);
    const std::vector<ShareEntry> entries{{first, 60},
                                          {rotation_key("lab", "m2", JobType::SummarizeFile), 100}};
    const RotationPick pick = rotate(entries, credits);
    EXPECT_EQ(pick.index, 1u);
    // Only m1's balance moved. The picked m2 ends where it began and is not listed.
    ASSERT_EQ(pick.changes.size(), 1u);
    EXPECT_EQ(pick.changes[0].key, first);
    EXPECT_DOUBLE_EQ(pick.changes[0].amount, 0.6);
    // The changes hold what the choice added, and this call takes it back: 0.6 - 0.6 = 0. The
    // entry itself stays in the map, or at() below would throw.
    adjust_rotation_credits(credits, pick.changes);
    EXPECT_EQ(credits.lock()->at(first), 0.0);
    // The NUL bytes are part of the key: a key cut at the first one names nobody.
    EXPECT_EQ(first, std::string("lab\0m1\0summarize_file", 21));
}

// Without a worker the choice is open to the whole team; with one, only that worker is considered.
JobRequest job(JobType type, std::optional<std::string> worker = std::nullopt) {
    JobRequest r;
    r.job_type = type;
    r.instructions = "do it";
    r.worker = std::move(worker);
    return r;
}

// Among candidates on answering servers with no work on the board, the ranking's later keys in order.
TEST(RankCandidates, AssignmentThenTrustThenBadAnswersThenLatencyThenTheGivenOrder) {
    using storage::TrustLevel;
    using storage::TrustRecord;
    // A missing trust record is a case of its own here, distinct from a record at the probation
    // level.
    struct Given {
        std::string model;
        std::optional<TrustRecord> trust;
        bool assigned = false;
    };
    const auto record = [](TrustLevel level, std::uint32_t rejected_by_user = 0, std::uint32_t invalid = 0,
                           std::optional<std::uint32_t> latency = std::nullopt) {
        TrustRecord r;
        r.level = level;
        r.rejected_by_user = rejected_by_user;
        r.invalid = invalid;
        r.avg_latency_ms = latency;
        return r;
    };
    const struct {
        std::string name;
        std::vector<Given> given;
        std::vector<std::string> ranked;
    } cases[] = {
        {"a higher level first, no record counting as probation",
         {{"a", record(TrustLevel::Probation)},
          {"b", record(TrustLevel::Trusted)},
          {"c", std::nullopt},
          {"d", record(TrustLevel::Autonomous)}},
         {"d", "b", "a", "c"}},
        {"fewer rejections by the user and invalid answers, the leader's rejections not counted",
         {{"a", record(TrustLevel::Probation, 2, 0)},
          {"b", record(TrustLevel::Probation, 0, 1)},
          {"c", record(TrustLevel::Probation, 0, 0)}},
         {"c", "b", "a"}},
        {"a known latency before none, the lower first",
         {{"a", record(TrustLevel::Trusted, 0, 0, std::nullopt)},
          {"b", record(TrustLevel::Trusted, 0, 0, 900)},
          {"c", record(TrustLevel::Trusted, 0, 0, 300)}},
         {"c", "b", "a"}},
        {"the level before the latency and the bad answers",
         {{"a", record(TrustLevel::Probation, 0, 0, 10)}, {"b", record(TrustLevel::Trusted, 3, 3, 5000)}},
         {"b", "a"}},
        {"the assignment before the level",
         {{"a", record(TrustLevel::Autonomous)}, {"b", record(TrustLevel::Probation), true}},
         {"b", "a"}},
    };
    for (const auto& c : cases) {
        std::vector<WorkerCandidate> candidates;
        for (const auto& g : c.given)
            candidates.push_back(WorkerCandidate{"p", g.model, g.trust, std::nullopt, false, g.assigned});
        // The empty registry has no silent marks and no jobs, so those earlier keys tie for all
        // candidates and only the later ones decide. Where these tie too, the given order stands:
        // in the first case a stays ahead of c.
        const Ranking ranking = rank_candidates(agent::JobRegistry{}, std::move(candidates),
                                                std::chrono::steady_clock::time_point{} + 10000s);
        std::vector<std::string> ranked;
        for (const auto& r : ranking.ranked) ranked.push_back(r.model_id);
        EXPECT_EQ(ranked, c.ranked) << c.name;
        EXPECT_EQ(ranking.taking_part, c.given.size()) << c.name;
    }
}

class ChooseWorker : public team_fixture::TeamFixture {
  protected:
    // Runs the coroutine to its end on the calling thread. The leader is always lead on lab, even
    // in tests that set up other servers, and credits_ carries over between calls in one test.
    std::expected<WorkerChoice, JobFailure> choose(const JobRequest& request, core::CancelToken stop = {}) {
        return core::block_on<std::expected<WorkerChoice, JobFailure>>([&] {
            return choose_worker(*state_, {"lab", "lead"}, request, stop, &credits_);
        });
    }
    static std::vector<std::string> chosen_models(const WorkerChoice& choice) {
        std::vector<std::string> out;
        for (const auto& c : choice.candidates) out.push_back(c.model_id);
        return out;
    }

    ScriptedServer lab_;
    RotationCredits credits_;
};

TEST_F(ChooseWorker, RefusesWithTheReasonOfEveryWorker) {
    lab_.load_script(listing({listed("lead"), listed("w1"), listed("w3")}));
    add_provider("lab", lab_);
    set_leader("lab", "lead");
    // The leader is also entered as a worker, yet no refusal below mentions it: it is left out
    // before reasons are collected.
    add_worker("lab", "lead");
    add_worker("lab", "w1");
    // w2 is on the team but not in the script's listing, which gives it the reason of a model its
    // server has dropped.
    add_worker("lab", "w2");
    add_worker("lab", "w3");
    set_profile("lab", "w1", "Ada", R"(["summarize_file"])");
    set_profile("lab", "w3", "", R"(["find_usages","code_task"])");
    set_trust("lab", "w3", "code_task", "level = 'untrusted'");

    // A requested worker is matched by profile name or model id, ignoring case and outer spaces:
    // \" ADA \" finds Ada and \"W3\" finds w3. A known worker who is not assigned the job gets a
    // different message from an unknown name.
    const struct {
        JobRequest request;
        std::string message;
    } cases[] = {
        {job(JobType::CodeTask),
         "no worker can take code_task: Ada (w1): it is assigned to summarize_file only; w2: its server no "
         "longer "
         "lists it; w3: it is untrusted for code_task. Do the job yourself."},
        {job(JobType::FindUsages, " ADA "),
         "Ada is assigned to summarize_file only (w3 is assigned to find_usages). Give it a job it is "
         "assigned to, "
         "or leave worker out to let Tavlen choose"},
        {job(JobType::FindUsages, "nobody"),
         "nobody is not a worker on this team; leave worker out to let Tavlen choose"},
        // w3 takes find_usages but has not passed the tool test the job needs.
        {job(JobType::FindUsages, "W3"),
         "no worker can take find_usages: w3: the job needs tools and it has not passed the tool test. Do "
         "the job "
         "yourself."},
    };
    for (const auto& c : cases) {
        const auto chosen = choose(c.request);
        ASSERT_FALSE(chosen) << c.message;
        EXPECT_EQ(chosen.error(), (JobFailure{c.message, FailureCode::NoEligibleWorker}));
    }
    // A refusal must not move the rotation, or failed requests would cost workers their later
    // turns.
    EXPECT_TRUE(credits_.lock()->empty());

    pass_tool_test("lab", "w3");
    const auto chosen = choose(job(JobType::FindUsages, "w3"));
    ASSERT_TRUE(chosen) << chosen.error().message;
    ASSERT_EQ(chosen->candidates.size(), 1u);
    // The trust field is empty although w3 has a record for code_task: trust is looked up for the
    // requested job type only.
    EXPECT_EQ(chosen->candidates[0], (WorkerCandidate{"lab", "w3", std::nullopt, 32768, true, true}));
    // Naming a worker bypasses the rotation, so there are no credit changes to undo.
    EXPECT_TRUE(chosen->rotation.empty());
}

TEST_F(ChooseWorker, ATeamOfTheLeaderAloneOrUnreadableTrustRefuses) {
    lab_.load_script(listing({listed("lead")}));
    add_provider("lab", lab_);
    set_leader("lab", "lead");
    add_worker("lab", "lead");
    const auto alone = choose(job(JobType::SummarizeFile));
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().message,
              "no worker can take summarize_file: the team has no workers besides the leader. Do the job "
              "yourself.");

    // The team is still the leader alone, yet the answer changes to the table's error, so trust is
    // read before the team is judged empty. A failed read counts as a failure, not as workers
    // without records.
    sql("DROP TABLE trust_records");
    const auto broken = choose(job(JobType::SummarizeFile));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, FailureCode::Failed);
    EXPECT_NE(broken.error().message.find("trust_records"), std::string::npos) << broken.error().message;
    // Both refusals come before any server is asked for its models.
    EXPECT_EQ(listings(lab_), 0u);
}

TEST_F(ChooseWorker, ReasoningIsNeededOnlyOfWorkersNotAssignedTheReview) {
    lab_.load_script(listing({listed("free"), listed("reviewer")}));
    add_provider("lab", lab_);
    add_worker("lab", "free");
    add_worker("lab", "reviewer");
    const auto refused = choose(job(JobType::ReviewDiff));
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().message,
        "no worker can take review_diff: free: the job needs reasoning and the server does not report it "
        "(assign Code review to it on the Team page to use it anyway); reviewer: the job needs reasoning and "
        "the server does not report it (assign Code review to it on the Team page to use it anyway). Do the "
        "job yourself.");

    // Assigning the review waives the reasoning requirement for this worker only; free is still
    // dropped.
    set_profile("lab", "reviewer", "", R"(["review_diff"])");
    const auto chosen = choose(job(JobType::ReviewDiff));
    ASSERT_TRUE(chosen) << chosen.error().message;
    EXPECT_EQ(chosen_models(*chosen), std::vector<std::string>{"reviewer"});
}

class RankWorkers : public ChooseWorker {
  protected:
    RankWorkers() {
        north_.load_script(listing({listed("a")}));
        south_.load_script(listing({listed("b")}));
        add_provider("north", north_);
        add_provider("south", south_);
        add_worker("north", "a");
        add_worker("south", "b");
        // The clock reads now_ on each call, so marks age only as the test decides and no test has
        // to wait.
        state_->monotonic_now = [this] { return now_; };
    }
    void mark_silent(const std::string& provider, std::chrono::seconds ago) {
        // The registry lock is released at the end of the statement, so the choice that follows
        // can take it. A negative age puts the mark in the future.
        state_->job_registry.lock()->silent_marks[provider] = now_ - ago;
    }
    // A refused choice is reported and gives an empty list, so the caller's comparison fails
    // without reading a missing value.
    std::vector<std::string> ranked(JobType type = JobType::SummarizeFile) {
        const auto chosen = choose(job(type));
        EXPECT_TRUE(chosen) << chosen.error().message;
        return chosen ? chosen_models(*chosen) : std::vector<std::string>{};
    }

    ScriptedServer north_;
    ScriptedServer south_;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 10000s;
};

TEST_F(RankWorkers, SilentServersBusyWorkersAndAssignmentOrderTheCandidates) {
    using List = std::vector<std::string>;
    EXPECT_EQ(ranked(), (List{"a", "b"}));
    mark_silent("north", 299s);
    EXPECT_EQ(ranked(), (List{"b", "a"}));
    // A mark counts for less than 300 seconds: at 299 north still ranks behind, at exactly 300 it
    // is back in front.
    mark_silent("north", 300s);
    EXPECT_EQ(ranked(), (List{"a", "b"}));
    // A mark that lies after the instant still counts.
    mark_silent("north", -5s);
    EXPECT_EQ(ranked(), (List{"b", "a"}));
    // Marks, and later the job, are cleared between steps so that each order below has a single
    // cause.
    state_->job_registry.lock()->silent_marks.clear();

    // A job that merely waits for north already makes a busy, which puts the idle b first.
    auto job = tavlen::testing::job_entry("j1", "chat", "w", agent::JobWaiting{"north"});
    job.provider_id = "north";
    job.model_id = "a";
    agent::register_job(*state_->job_registry.lock(), job, {});
    EXPECT_EQ(ranked(), (List{"b", "a"}));
    state_->job_registry.lock()->jobs.clear();

    set_profile("south", "b", "", R"(["summarize_file"])");
    EXPECT_EQ(ranked(), (List{"b", "a"}));
}

TEST_F(RankWorkers, OnlyCandidatesBeforeTheFirstSilentServerTakePartUnlessAllAreSilent) {
    // a ranks first but gets only half of its jobs: alone in the rotation it is still chosen.
    set_trust("north", "a", "summarize_file", "share = 50");
    mark_silent("south", 10s);
    const auto alone = choose(job(JobType::SummarizeFile));
    ASSERT_TRUE(alone) << alone.error().message;
    // The silent b takes no part in the rotation but stays in the list as the one to fall back on.
    EXPECT_EQ(chosen_models(*alone), (std::vector<std::string>{"a", "b"}));

    mark_silent("north", 10s);
    // Starts the rotation from zero, so the amount checked below comes from this choice alone.
    credits_.lock()->clear();
    const auto both = choose(job(JobType::SummarizeFile));
    ASSERT_TRUE(both) << both.error().message;
    // With both silent, both take part: a gains 0.5, short of a whole credit, so b with its larger
    // share gets the job and moves to the front. The 0.5 is the only change recorded.
    EXPECT_EQ(chosen_models(*both), (std::vector<std::string>{"b", "a"}));
    ASSERT_EQ(both->rotation.size(), 1u);
    EXPECT_DOUBLE_EQ(both->rotation[0].amount, 0.5);
}

TEST_F(ChooseWorker, AStopWhileServersAreAskedChangesNothing) {
    lab_.set_default({"GET", "/v1/models"}, tavlen::testing::ScriptedAnswer::never_answer());
    add_provider("lab", lab_);
    add_worker("lab", "w1");
    const core::CancelToken stop;
    // The stop waits for the listing request to arrive, so it lands while the server is being
    // asked and not before the choice begins.
    std::thread stopper([&] {
        lab_.wait_for_requests(1, 5s);
        stop.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto stopped = choose(job(JobType::SummarizeFile), stop);
    // Joined before the assertions, because a failing ASSERT returns at once and destroying a
    // thread that is still joinable ends the program.
    stopper.join();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code, FailureCode::Cancelled);
    // The server never answers, so finishing within this bound shows that the stop ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(credits_.lock()->empty());
}

}  // namespace
}  // namespace tavlen::app
