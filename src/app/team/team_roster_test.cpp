// The leader's view of its workers: the team section from a roster snapshot (whole sections against
// golden files), and the roster's barriers and offline marks gathered from scripted servers on loopback.

#include "app/team/team_roster.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "app/team/team_fixture.hpp"

namespace tavlen::app {
namespace {

using namespace std::chrono_literals;
using storage::JobType;
using storage::TeamDelegation;
using storage::TrustLevel;
using tavlen::testing::ScriptedServer;
using team_fixture::listed;
using team_fixture::listing;

// Reads in binary so that line endings are compared byte for byte. A missing file gives an empty
// string, which shows up as a failed comparison in the test.
std::string golden(const std::string& name) {
    std::ifstream in(std::string(TAVLEN_APP_SOURCE_DIR) + "/team/team_section_golden/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Wrapping both sides in newlines makes the first and last lines findable and keeps a part of a
// longer line from matching.
bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

// w1 reviews quickly enough and writes docstrings; w2's server is not answering.
std::vector<LeaderWorker> reviewer_and_offline() {
    LeaderWorker w1;
    w1.worker.provider_id = "lab";
    w1.worker.model_id = "w1";
    // Only review_diff has a record, so write_docstrings has to fall back to probation wherever it
    // is shown.
    w1.levels = {{JobType::ReviewDiff, TrustLevel::Trusted}};
    w1.latencies = {{JobType::ReviewDiff, 95000}};
    w1.assigned = std::vector<JobType>{JobType::WriteDocstrings, JobType::ReviewDiff};
    LeaderWorker w2;
    w2.worker.provider_id = "far";
    w2.worker.model_id = "w2";
    // Set by hand, since these tests render a finished roster and ask no server.
    w2.offline = true;
    return {w1, w2};
}

// The same two workers are rendered twice, so the differences come from the chat's mode and
// delegation alone. The last two values of the inputs are may_change_files and edits_unasked.
TEST(TeamSection, ReadOnlyAndEditingChatsOfOneRoster) {
    const auto roster = reviewer_and_offline();
    const std::string read_only =
        team_section({roster, TeamDelegation::Balanced, std::nullopt, false, false});
    EXPECT_EQ(read_only, golden("read_only.txt"));
    // write_docstrings stays in the assignment but is missing from the trust list, because it
    // changes files and this chat only reads.
    EXPECT_TRUE(has_line(read_only,
                         "- w1 (idle), assigned to: write_docstrings, review_diff. Trust: review_diff "
                         "trusted (about 1.6 min each)"));
    EXPECT_TRUE(
        has_line(read_only, "- w2 (offline): its server isn't answering, so it takes no jobs for now."));
    EXPECT_EQ(read_only.find("from_job, so the change records"), std::string::npos);
    // Balanced without unasked edits gets no split note.
    EXPECT_EQ(read_only.find("Before you start a task"), std::string::npos);

    const std::string editing = team_section({roster, TeamDelegation::Heavy, std::nullopt, true, true});
    EXPECT_EQ(editing, golden("edit_heavy.txt"));
    // The recorded type comes before the probation one, although the assignment names them the
    // other way round. The newline at the end proves that nothing follows on that line.
    EXPECT_NE(editing.find("Trust: review_diff trusted (about 1.6 min each), write_docstrings probation\n"),
              std::string::npos);
    EXPECT_TRUE(editing.ends_with("don't wait for the user to agree."));
}

// The cases sit on the edges: 300 ms is raised to one second, 1400 and 1500 ms round to different
// seconds, and 89999 and 90000 ms fall on either side of the change to minutes.
TEST(TeamSection, LatencyShownInSecondsBelowNinetyThenMinutes) {
    const struct {
        std::uint32_t ms;
        const char* text;
    } cases[] = {{300, "about 1 s each"},    {1400, "about 1 s each"},      {1500, "about 2 s each"},
                 {89999, "about 90 s each"}, {90000, "about 1.5 min each"}, {95000, "about 1.6 min each"}};
    for (const auto& c : cases) EXPECT_EQ(latency_extra(c.ms), c.text) << c.ms;
}

TEST(TeamSection, TrustItemsKeepTheRecordsOrderThenProbationInIdOrder) {
    LeaderWorker e;
    e.worker.model_id = "m";
    e.levels = {{JobType::SummarizeFile, TrustLevel::Trusted}, {JobType::CodeTask, TrustLevel::Probation}};
    e.latencies = {{JobType::SummarizeFile, 1200}};
    e.shares = {{JobType::SummarizeFile, 50}, {JobType::CodeTask, 50}};
    // code_task has both a level and a share but is not shown, so neither may appear. find_usages
    // and review_diff have no record and follow as probation.
    const std::vector<JobType> shown{JobType::SummarizeFile, JobType::FindUsages, JobType::ReviewDiff};
    EXPECT_EQ(trust_items(e, shown),
              (std::vector<std::string>{
                  "summarize_file trusted (about 1 s each, gets 50% of these jobs after bad results)",
                  "find_usages probation", "review_diff probation"}));
}

TEST(TeamSection, WorkerLinesNotesAndGuidanceFollowWhatIsAvailable) {
    LeaderWorker docs;  // only file-changing work, so nothing of it in a read-only chat
    docs.worker.provider_id = "lab";
    docs.worker.model_id = "docs";
    docs.nickname = "Dot";
    docs.assigned = std::vector<JobType>{JobType::WriteDocstrings};
    docs.direct_edits = true;
    LeaderWorker embed;
    embed.worker.provider_id = "lab";
    embed.worker.model_id = "embed";
    embed.busy = true;
    // Barred from every type but with no assignment list, so its line still says that it takes any
    // job.
    for (const JobType t : agent::kAllJobTypes) embed.barred.emplace_back(t, "it is not a chat model");
    const std::vector<LeaderWorker> roster{docs, embed};

    // No job is left here: the one type docs takes changes files, and embed is barred from
    // everything.
    const std::string read_only = team_section({roster, TeamDelegation::Balanced, "Boss", false, true});
    EXPECT_TRUE(has_line(read_only,
                         "- Dot (model docs, idle), assigned to: write_docstrings. None of its jobs is "
                         "available here. It changes files directly: its code tasks land without your "
                         "check, so read the diff when it reports."));
    // No "Cannot take" part, since barriers are listed only for available types and there are
    // none.
    EXPECT_TRUE(has_line(read_only, "- embed (busy), takes any job. None of its jobs is available here."));
    EXPECT_NE(
        read_only.find("before doing it yourself. For a change too small to split, skip delegation and just "
                       "do it. The user calls you Boss.\n"),
        std::string::npos);
    // The empty guidance list leaves three newlines in a row between the heading and the next
    // paragraph.
    EXPECT_NE(read_only.find("\n\nJob types:\n\n\nTavlen picks the worker"), std::string::npos);
    // The assignment note appears because docs has a list, even though its job is not available in
    // this chat.
    EXPECT_NE(read_only.find("\n\nThe user assigned these jobs:"), std::string::npos);

    // Allowing changes makes write_docstrings available through docs. That brings out embed's
    // barrier for this one type, while its other seven stay hidden.
    const std::string editing = team_section({roster, TeamDelegation::Light, std::nullopt, true, true});
    EXPECT_TRUE(has_line(editing,
                         "- embed (busy), takes any job. None of its jobs is available here. Cannot take: "
                         "write_docstrings (it is not a chat model)."));
    EXPECT_TRUE(has_line(editing,
                         "- write_docstrings: code you wrote or touched needs documentation comments. Give "
                         "the files: inputs {\"files\": [\"src/a.rs\"]}."));
    // The sentence on direct jobs is there because docs edits files directly, and it continues the
    // same paragraph.
    EXPECT_NE(editing.find(
                  "drops it and you do the job yourself. Collect running direct jobs before you run tests"),
              std::string::npos);

    // Covers both sides of the rule: unasked edits do not bring the note under Light, they decide
    // it under Balanced, and Heavy does not need them.
    const struct {
        TeamDelegation delegation;
        bool edits_unasked;
        bool split;
    } splits[] = {{TeamDelegation::Light, true, false},
                  {TeamDelegation::Balanced, false, false},
                  {TeamDelegation::Balanced, true, true},
                  {TeamDelegation::Heavy, false, true}};
    for (const auto& s : splits) {
        const std::string text = team_section({roster, s.delegation, std::nullopt, true, s.edits_unasked});
        EXPECT_EQ(text.ends_with("don't wait for the user to agree."), s.split)
            << storage::to_text(s.delegation) << " " << s.edits_unasked;
    }
}

class GatherRoster : public team_fixture::TeamFixture {
  protected:
    // Blocks until the roster is complete, so the lambda can refer to the arguments while the
    // coroutine gets its own copies.
    std::vector<LeaderWorker> gather(std::vector<LeaderWorker> workers, core::CancelToken stop = {}) {
        return core::block_on<std::vector<LeaderWorker>>(
            [&] { return gather_roster(*state_, workers, stop); });
    }
    // Leaves the assignment unset, so the worker is judged for every job type.
    static LeaderWorker worker(const std::string& provider, const std::string& model) {
        LeaderWorker e;
        e.worker.provider_id = provider;
        e.worker.model_id = model;
        return e;
    }
};

// Five workers on two servers cover the outcomes: partly barred, fully barred, cleared by an
// assignment, offline, and missing from the listing.
TEST_F(GatherRoster, BarriersAndOfflineMarksComeFromOneAskingOfEachServer) {
    ScriptedServer lab;
    lab.load_script(listing({listed("chat"), listed("text-embed"), listed("tested")}));
    ScriptedServer down;
    // An error status counts as no answer, which is what marks the worker on this server offline.
    down.set_default({"GET", "/v1/models"}, tavlen::testing::ScriptedAnswer::text(500, "boom"));
    add_provider("lab", lab);
    add_provider("down", down);
    pass_tool_test("lab", "tested");

    LeaderWorker reviewer = worker("lab", "tested");
    reviewer.assigned = std::vector<JobType>{JobType::ReviewDiff};
    const auto roster = gather({worker("lab", "chat"), worker("lab", "text-embed"), reviewer,
                                worker("down", "far"), worker("lab", "gone")});
    ASSERT_EQ(roster.size(), 5u);
    // In job type order. Only the reasoning row carries the hint about the Team page, as assigning
    // a job does not get a model past the tool test.
    const std::vector<std::pair<JobType, std::string>> chat_rows{
        {JobType::FindUsages, "the job needs tools and it has not passed the tool test"},
        {JobType::ReviewDiff,
         "the job needs reasoning and the server does not report it (assign Code review to it "
         "on the Team page to use it anyway)"}};
    EXPECT_EQ(roster[0].barred, chat_rows);
    // One row for each of the eight job types, with code_task last.
    EXPECT_EQ(roster[1].barred.size(), 8u);
    EXPECT_EQ(roster[1].barred[7],
              (std::pair<JobType, std::string>{JobType::CodeTask, "it is not a chat model"}));
    EXPECT_TRUE(roster[2].barred.empty());  // assigned the review, so its reasoning is not asked for
    EXPECT_TRUE(roster[3].offline);
    EXPECT_TRUE(roster[3].barred.empty());
    EXPECT_FALSE(roster[4].offline);  // the server answers; only a job for it will tell it is gone
    EXPECT_TRUE(roster[4].barred.empty());
    // Four workers share this server, and the roster needs its answer for both barriers and
    // offline marks, yet it is asked only once. The failing server below is not asked again
    // either.
    EXPECT_EQ(listings(lab), 1u);
    EXPECT_EQ(listings(down), 1u);
}

TEST_F(GatherRoster, AStopLeavesTheWorkersAsGiven) {
    ScriptedServer silent;
    silent.set_default({"GET", "/v1/models"}, tavlen::testing::ScriptedAnswer::never_answer());
    add_provider("silent", silent);
    const core::CancelToken stop;
    // Waits until the request has arrived before cancelling, so the stop hits a probe in progress
    // and not the early return for a reply that is already stopped.
    std::thread stopper([&] {
        silent.wait_for_requests(1, 5s);
        stop.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto roster = gather({worker("silent", "m")}, stop);
    // The thread uses the server and the token by reference, so it has to finish before they go
    // out of scope.
    stopper.join();
    // Compares whole workers: a silent server must leave neither a barrier nor an offline mark
    // once the stop has fired.
    EXPECT_EQ(roster, std::vector<LeaderWorker>{worker("silent", "m")});
    // The server never answers, so a prompt return shows that the stop ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace tavlen::app
