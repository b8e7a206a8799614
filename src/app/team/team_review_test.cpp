// The leader's team_wait and team_review calls through the tool-call step, against a real database and
// workspace folder, with the team's jobs put on the board and into team_jobs as their runner leaves them.

#include "app/team/team_review.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/job_registry.hpp"
#include "agent/worker_prompts.hpp"
#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/chat/run_context.hpp"
#include "app/base/run_registry.hpp"
#include "app/chat/tool_call_start.hpp"
#include "app/chat/tool_step.hpp"
#include "core/runtime.hpp"
#include "storage/chats.hpp"
#include "storage/database.hpp"
#include "storage/query.hpp"
#include "storage/tasks.hpp"
#include "storage/team.hpp"
#include "storage/team_jobs.hpp"
#include "storage/tool_actions.hpp"
#include "testing/fake_shell.hpp"
#include "testing/job_entries.hpp"
#include "testing/model_server_presets.hpp"
#include "testing/probes.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/write_refusal.hpp"
#include "workspace/file_read.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace storage;
using nlohmann::json;

// A stored call's outcome as the leader's model and the user see it.
struct Reviewed {
    // A default Reviewed says Running, so a value that last() never filled cannot pass for a
    // finished call in the status checks.
    ActionStatus status = ActionStatus::Running;
    std::optional<std::string> decision;
    std::optional<std::string> result;
    // Not optional, unlike its neighbours: last() folds a failed query, a missing row and a NULL
    // column into an empty string, so a test comparing against text sees "" in all three cases.
    std::string model_result;
};

// A leader (p/lead) of workers w1 and w2 on provider p, with a workspace; each test makes its chats.
class LeaderTools : public ::testing::Test {
  protected:
    LeaderTools() {
        // The temporary folder is resolved before "ws" is appended because fs::canonical needs a
        // path that exists, and the workspace folder is only created by the write below. The
        // resolved form is also what goes into the workspace row as root_path.
        root_ = fs::canonical(dir_.path()) / "ws";
        tavlen::testing::write_text_file(root_ / "calc.py", "def add(a, b):\n    return a + b\n");
        auto db = open_database(dir_.path() / "tavlen.sqlite");
        EXPECT_TRUE(db);
        // The state is moved into app_ and state_ merely points at it, so state_ is usable only as
        // long as app_ lives.
        state_ = &app_.register_state(
            std::make_unique<AppState>(core::UniqueFd(), std::move(*db), dir_.path(), ProviderContext{}));
        sql(
            fmt::format("INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) "
                        "VALUES ('p', 'Box', "
                        "'ollama', 'http://127.0.0.1:9', 'loopback', 't', 't');"
                        "INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES "
                        "('w', 'w', '{}', 't', "
                        "'t');"
                        "INSERT INTO team_leader (id, provider_id, model_id) VALUES (1, 'p', 'lead');"
                        "INSERT INTO team_workers (provider_id, model_id, added_at) VALUES ('p', 'w1', "
                        "'t1'), ('p', 'w2', 't2')",
                        root_.string()));
    }
    // This body runs before the members of LeaderTools are destroyed. By declaration order alone
    // app_ would go before runtime_, so the runtime is stopped while the app and its state still
    // exist. In a derived fixture, that class's own members are already gone by now.
    ~LeaderTools() override { runtime_.stop(); }

    // Takes the database lock for this one batch, so a caller must not already hold it.
    // ASSERT_TRUE leaves only this helper: after a failed batch the test is marked failed but
    // carries on with the next line.
    void sql(const std::string& statements) {
        auto r = state_->db.lock()->connection.execute_batch(statements);
        ASSERT_TRUE(r) << r.error().text() << "\n" << statements;
    }

    // Stores a session led by p/lead and builds the matching run by hand. The approval mode goes
    // into the session row, not into the RunContext. The Running-independent part to remember is
    // message_: it is overwritten here, so job() and start() attach to the chat made last,
    // whichever run is passed to them.
    std::unique_ptr<RunContext> chat(ApprovalMode approval = ApprovalMode::Bypass) {
        auto db = state_->db.lock();
        auto session = insert_session(db->connection, std::string("w"), "p", "lead", "t", ChatMode::Chat,
                                      AccessMode::Agent, {});
        EXPECT_TRUE(session);
        EXPECT_TRUE(update_session_approval(db->connection, session->id, approval));
        message_ = insert_message(db->connection, session->id, MessageRole::Assistant, "", true)->id;
        return std::unique_ptr<RunContext>(new RunContext{.app = &app_,
                                                          .session_id = session->id,
                                                          .workspace_id = std::string("w"),
                                                          .workspace_name = "w",
                                                          .provider_id = "p",
                                                          .model_id = "lead",
                                                          .mode = ChatMode::Chat,
                                                          .access_ceiling = AccessMode::Agent,
                                                          .cancel = runtime_.shutdown_token().child()});
    }

    // A job of the chat as its runner stores it: done on w1 unless `extra` says otherwise.
    std::string job(const RunContext& owner, const char* type, const std::string& extra = "") {
        // A job needs two rows under one id: the delegating call in tool_actions, whose insert
        // yields the id, and the team_jobs row that reuses it. edit_job relies on this when it
        // updates both tables with the same id.
        auto db = state_->db.lock();
        NewToolAction n{
            owner.session_id,   message_,           "c",          "team_delegate", "s", "{}", "p", "lead",
            ToolCategory::Read, ActionStatus::Done, std::nullopt, std::nullopt};
        const auto id = insert_tool_action(db->connection, n)->id;
        EXPECT_TRUE(
            db->connection.execute("INSERT INTO team_jobs (id, session_id, job_type, provider_id, model_id, "
                                   "status, created_at) VALUES "
                                   "(?1, ?2, ?3, 'p', 'w1', 'done', 't')",
                                   id, owner.session_id, std::string(type)));
        // The assignments are applied after the insert, so they override its defaults: "status =
        // 'running', model_id = 'w2'" turns the done job on w1 into a running one on w2. The text
        // goes into the SQL as it stands, so callers must write quoted SQL values themselves. It
        // is a format argument, not a format string, so braces in stored JSON need no doubling
        // here.
        if (!extra.empty()) {
            EXPECT_TRUE(db->connection.execute_batch(
                fmt::format("UPDATE team_jobs SET {} WHERE id = '{}'", extra, id)));
        }
        return id;
    }
    // The job's entry on the board, worker w1 of provider p.
    void board(const std::string& id, const RunContext& owner, agent::RunningJobState entry,
               bool direct = false, std::vector<std::string> owned = {}) {
        // Only the registry entry is made here; the stored row is left alone, so a test sets both
        // sides to match. The entry names w1 even when the row says w2. The files in `owned` are
        // passed along to be claimed for the job, which keeps other jobs off them.
        auto job = tavlen::testing::job_entry(id, owner.session_id, "w", std::move(entry), direct);
        job.model_id = "w1";
        agent::register_job(*state_->job_registry.lock(), std::move(job), owned);
    }
    template <typename Pred>
    void wait_until(Pred pred) {
        // Polls each millisecond for up to 30 seconds, so a hang becomes a failure instead of a
        // stuck test run. The assertion returns from this helper alone; the calling test goes on
        // after it. The predicate may take locks, since none is held here.
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (!pred()) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the condition never came";
            std::this_thread::sleep_for(1ms);
        }
    }
    void finish(const std::string& id, agent::RunningJobState state) {
        // The new state is set, and the registry lock released at the end of this statement,
        // before the waiters are notified. In the opposite order a woken team_wait could look at
        // the old state and go back to sleep.
        agent::set_job_state(*state_->job_registry.lock(), id, std::move(state));
        state_->runs_changed.notify_waiters();
    }

    std::future<StepOutcome> start(RunContext& run, std::string name, std::string arguments) {
        // Gives each call its own id (call-1, call-2 and so on) and returns its future without
        // waiting, so a test can act while the call is blocked. The call is tied to message_,
        // which must belong to the same chat as `run`.
        return start_tool_call(runtime_, run, *state_, message_,
                               {"call-" + std::to_string(++calls_), std::move(name), std::move(arguments)});
    }
    Reviewed last(RunContext& run) {
        auto db = state_->db.lock();
        auto rows = list_tool_actions(db->connection, run.session_id);
        EXPECT_TRUE(rows && !rows->empty());
        // Takes the newest action of the chat. job() also inserts a tool action, so a test must
        // read the outcome before it creates another job, or it would get the delegating row
        // instead of the call's.
        const ToolAction& a = rows->back();
        auto text = query_optional<std::optional<std::string>>(
            db->connection, "SELECT model_result FROM tool_actions WHERE id = ?1",
            [](const Row& row) { return row.opt_text(0); }, a.id);
        // The dereferences peel off three layers in turn: the query succeeded, a row was found,
        // and its column is not NULL. Only then is the third dereference the text itself.
        return {a.status, a.decision, a.result, text && *text && **text ? ***text : ""};
    }
    Reviewed call(RunContext& run, std::string name, std::string arguments) {
        // Blocks until the call is over, so it suits calls that need no further step from the
        // test. One that waits for an approval or for a running job has to go through start().
        start(run, std::move(name), std::move(arguments)).get();
        return last(run);
    }
    Reviewed review(RunContext& run, const std::string& id, const std::string& decision,
                    const std::string& feedback = "") {
        json args = {{"job_id", id}, {"decision", decision}};
        // Empty feedback leaves the key out altogether, so decisions other than a rework are sent
        // without one.
        if (!feedback.empty()) args["feedback"] = feedback;
        return call(run, "team_review", args.dump());
    }
    TeamJob row(const std::string& id) {
        auto db = state_->db.lock();
        // Returns a copy read under the lock, which stays as it was while the job moves on; tests
        // call row() again to see a change. The job must exist, as the result is dereferenced
        // unchecked.
        return *require_team_job(db->connection, id);
    }
    TrustRecord trust(const std::string& model, const char* type) {
        auto db = state_->db.lock();
        auto records = load_trust_records(db->connection);
        for (auto& r : *records)
            if (r.model_id == model && to_text(r.job_type) == type) return r;
        // A model without a record for this job type yields a default record, so tests can take a
        // snapshot before the first decision and compare against it later.
        return {};
    }
    bool user_rejected(const std::string& id) {
        auto db = state_->db.lock();
        auto flag = query_optional<bool>(
            db->connection, "SELECT user_rejected FROM team_jobs WHERE id = ?1",
            [](const Row& r) { return r.flag(0); }, id);
        // A failed query and an absent job both read as false, the same as a stored flag of 0.
        return flag && flag->value_or(false);
    }
    // How many team_changed events came since the last look.
    int team_changes() {
        // Counting also empties the shell's event list, including events of other types. Tests
        // therefore call this once and ignore the number just before a step, so that the next
        // count covers that step alone.
        int n = 0;
        for (const auto& payload : shell_.events())
            n += json::parse(payload)["event"]["type"] == "team_changed" ? 1 : 0;
        shell_.clear_events();
        return n;
    }

    // Declaration order matters for this group. dir_ comes first and so is removed last, after the
    // app whose database lies in it is gone. shell_ and runtime_ come before app_, which is
    // constructed from them.
    tavlen::testing::TempDir dir_;
    fs::path root_;
    core::Runtime runtime_{2, 2};
    tavlen::testing::FakeShell shell_;
    App app_{shell_, runtime_};
    AppState* state_ = nullptr;
    // The assistant message of the chat made last; new jobs and calls are stored under it.
    std::string message_;
    int calls_ = 0;
};

TEST_F(LeaderTools, TeamWaitReturnsWhenAJobEndsAndReportsTheRest) {
    auto lead = chat();
    auto nothing = call(*lead, "team_wait", "{}");
    EXPECT_EQ(nothing.status, ActionStatus::Done);
    EXPECT_EQ(nothing.decision, "auto");
    EXPECT_EQ(nothing.result, "No open jobs");
    EXPECT_EQ(nothing.model_result, "No jobs are open.");

    // Both rows say running. What sets the two jobs apart is the registry entry below: j2 is
    // JobWaiting there, which is where "1 waiting for a slot" in the expected result comes from.
    const std::string j1 = job(*lead, "summarize_file", "status = 'running'");
    const std::string j2 = job(*lead, "summarize_file", "status = 'running', model_id = 'w2'");
    board(j1, *lead, agent::JobRunning{});
    board(j2, *lead, agent::JobWaiting{"Box"});
    // Registers the chat's run as busy on provider p. Without it the busy count would be 0 from
    // the start, and the check that the wait gives the slot up would prove nothing.
    ASSERT_TRUE(register_run(*state_, lead->session_id, {std::string("w"), "p", std::nullopt, false, false}));

    auto waited = start(*lead, "team_wait", "{}");
    // The leader's own server is free for its jobs while it waits.
    wait_until([&] { return count_busy_runs(*state_, "p") == 0; });
    // With neither job ended, the call must still be pending after 50 ms. This shows that it
    // really blocks, and that the end of j1 below is what releases it.
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
    // One ended job is enough to end the wait. The model gets the second string of JobDone word
    // for word, while j2 is reported as open and stays collectable.
    finish(j1, agent::JobDone{"summary", "job J1 says: calc.py adds two numbers"});
    EXPECT_EQ(waited.get(), StepOutcome::GoOn);
    auto out = last(*lead);
    EXPECT_EQ(out.result, "1 finished, 1 waiting for a slot");
    EXPECT_EQ(out.model_result,
              fmt::format(
                  "job J1 says: calc.py adds two numbers\n\njob {}: waiting for a slot on Box (not failed) — "
                  "call team_wait again to collect it",
                  j2));
    EXPECT_TRUE(row(j1).collected);
    // The slot given up during the wait is taken back once it ends, so the busy count returns from
    // 0 to 1.
    EXPECT_EQ(count_busy_runs(*state_, "p"), 1u);

    // Listed ids: one discarded at a mode change, one unknown, one running that does not end in time.
    const std::string dropped = job(*lead, "mechanical_edit", "decision = 'discarded'");
    finish(j2, agent::JobRunning{});
    const auto began = std::chrono::steady_clock::now();
    auto listed = call(*lead, "team_wait", json{{"job_ids", {j2, dropped, "nope"}}, {"timeout_s", 0}}.dump());
    // A timeout of 0 does not return at once: the call still waits at least one second for j2,
    // which never ends here.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
    // Only j2 is counted in the summary; the dropped and the unknown id get a line each for the
    // model but no number. The line for j2 names w2, as its row does, although board() put w1 in
    // the registry entry.
    EXPECT_EQ(listed.result, "1 still running");
    EXPECT_EQ(
        listed.model_result,
        fmt::format("job {}: still running on w2 (not failed) — call team_wait again to collect it\n"
                    "job {}: dropped by a Mode or access change (or a restart); do that piece yourself\n"
                    "job nope: not open; it was already collected, or never started",
                    j2, dropped));

    // A failed job is collected with its code.
    finish(j2, agent::JobFailure{"Box sent no reply in time", agent::FailureCode::ServerSilent, false});
    auto failed = call(*lead, "team_wait", json{{"job_ids", {j2}}}.dump());
    EXPECT_EQ(failed.result, "1 finished");
    EXPECT_EQ(failed.model_result,
              fmt::format("job {}: Error (server_silent): Box sent no reply in time", j2));
}

TEST_F(LeaderTools, StoppingTheReplyEndsTheWaitCancelled) {
    auto lead = chat();
    const std::string j = job(*lead, "summarize_file", "status = 'running'");
    board(j, *lead, agent::JobRunning{});
    ASSERT_TRUE(register_run(*state_, lead->session_id, {std::string("w"), "p", std::nullopt, false, false}));
    auto waited = start(*lead, "team_wait", "{}");
    // A busy count of 0 shows that the call has reached its wait. Cancelling earlier could stop it
    // before it began and would not exercise the way out of the wait.
    wait_until([&] { return count_busy_runs(*state_, "p") == 0; });
    lead->cancel.cancel();
    EXPECT_EQ(waited.get(), StepOutcome::Stop);
    auto out = last(*lead);
    EXPECT_EQ(out.status, ActionStatus::Cancelled);
    EXPECT_EQ(out.model_result, "Stopped by the user before this ran.");
    // The slot is taken back on the cancelled path too, as it is after a normal end. The job
    // itself is untouched: stopping the reply ends the waiting, not the worker.
    EXPECT_EQ(count_busy_runs(*state_, "p"), 1u);
    EXPECT_TRUE(agent::job_is_running(*state_->job_registry.lock(), j));
}

TEST_F(LeaderTools, ApplyingAJobAcceptsItOnceAndLaterDecisionsFollowTheRow) {
    auto lead = chat();
    const std::string j =
        job(*lead, "write_unit_test",
            R"(result = '{"path":"tests/test_calc.py","content":"import calc\n","covers":["add"],)"
            R"("file_hash":null}')");
    board(j, *lead, agent::JobDone{"s", "t"}, false, {"tests/test_calc.py"});
    // Collects the job first, as a leader would before applying it. The events so far are then
    // discarded, so that the count after the write is the write's own.
    call(*lead, "team_wait", "{}");
    team_changes();

    // The call names only the path and the job, with no content. The file's text comes from the
    // job's stored result, which the check on the written file confirms.
    const std::string apply = json{{"path", "tests/test_calc.py"}, {"from_job", j}}.dump();
    auto applied = call(*lead, "write_file", apply);
    ASSERT_EQ(applied.status, ActionStatus::Done) << applied.model_result;
    EXPECT_EQ(tavlen::testing::read_text(root_ / "tests/test_calc.py"), "import calc\n");
    EXPECT_TRUE(row(j).used);
    EXPECT_EQ(row(j).decision, "accepted");
    EXPECT_EQ(trust("w1", "write_unit_test").accepted_by_leader, 1u);
    EXPECT_EQ(trust("w1", "write_unit_test").streak, 1u);
    EXPECT_EQ(team_changes(), 1);
    // Acceptance takes the job out of the registry, and its hold on tests/test_calc.py goes with
    // it, so another job can claim the file.
    EXPECT_FALSE(state_->job_registry.lock()->claim_owners.contains(j));

    // Applying again records nothing.
    call(*lead, "write_file", apply);
    EXPECT_EQ(trust("w1", "write_unit_test").accepted_by_leader, 1u);
    EXPECT_EQ(team_changes(), 0);

    // An explicit accept after applying is answered as Done rather than refused, since the
    // leader's wish already holds. It records nothing, hence no event.
    auto accept = review(*lead, j, "accept");
    EXPECT_EQ(accept.status, ActionStatus::Done);
    EXPECT_EQ(accept.result, "Accepted w1's write_unit_test");
    EXPECT_EQ(accept.model_result, fmt::format("job {} is already accepted: applying it recorded that", j));
    EXPECT_EQ(team_changes(), 0);

    // Failed tests are noted on top of the acceptance instead of replacing it. With one acceptance
    // and one failure recorded, the expected share is 50. The second report below is refused, so
    // one job cannot count as two failures.
    auto failed = review(*lead, j, "tests_failed");
    EXPECT_EQ(failed.result, "Tests failed after w1's change");
    EXPECT_EQ(failed.model_result, "noted; fix the failure yourself");
    EXPECT_TRUE(row(j).failed_tests);
    EXPECT_EQ(trust("w1", "write_unit_test").failed_tests, 1u);
    EXPECT_EQ(trust("w1", "write_unit_test").share, 50u);
    EXPECT_EQ(team_changes(), 1);
    auto again = review(*lead, j, "tests_failed");
    EXPECT_EQ(again.status, ActionStatus::Failed);
    EXPECT_EQ(again.model_result,
              fmt::format("Error (refused): tests failure for job {} is already noted", j));

    // Reject and rework of an applied job are refused by the row.
    EXPECT_EQ(review(*lead, j, "reject").model_result,
              fmt::format("Error (refused): job {} is already applied; fix it yourself", j));
    // Another chat's job is not this chat's.
    auto other = chat();
    EXPECT_EQ(review(*other, j, "reject").model_result,
              fmt::format("Error (not_found): job {} is not one of this chat's jobs", j));
}

// When the user's rejection cannot be stored, the call is still declined and the failure is one line
// naming the job; the leader's later rejection then counts in its place.
TEST_F(LeaderTools, AUserDecliningTheApplyingCallCountsOnceAndARejectionAfterDoesNot) {
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "the rejection cannot be stored" : "the rejection is stored");
    auto lead = chat(ApprovalMode::Manual);
    const std::string j = job(*lead, "write_unit_test",
                              R"(collected = 1, result = '{"path":"t.py","content":"x\n","covers":[],)"
                              R"("file_hash":null}')");
    // Both passes share one database and one worker, so the trust counts carry over from the first
    // pass. Each pass therefore measures its change against this snapshot.
    const TrustRecord before = trust("w1", "write_unit_test");
    // Makes updates of the user_rejected column fail, and nothing else about the job's row. The
    // trigger is dropped again later in the pass, so the second pass starts without it.
    if (refused) sql(tavlen::testing::refusing_trigger("UPDATE OF user_rejected ON team_jobs"));
    auto applying = start(*lead, "write_file", json{{"path", "t.py"}, {"from_job", j}}.dump());
    std::string waiting_id;
    // In Manual mode the write blocks until the user answers. The approval appears from another
    // thread, so its id has to be polled for; this call is the only one pending, so the first
    // entry is the right one.
    wait_until([&] {
        auto pending = state_->pending_approvals.lock();
        if (!pending->empty()) waiting_id = pending->begin()->first;
        return !waiting_id.empty();
    });
    ::testing::internal::CaptureStderr();
    // Capturing starts before the answer and is read only after the call has ended, so that a line
    // written anywhere in between is caught.
    ASSERT_TRUE(answer_pending_approval(*state_, waiting_id, false));
    applying.get();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(last(*lead).status, ActionStatus::Denied);
    EXPECT_EQ(user_rejected(j), !refused);
    // The user's word counts only when it was stored: the change is 0 in the refused pass and 1 in
    // the other. The leader's count further down is the mirror image, 1 and then 0, so each pass
    // adds one rejection in total.
    EXPECT_EQ(trust("w1", "write_unit_test").rejected_by_user - before.rejected_by_user, refused ? 0u : 1u);
    if (refused) {
        EXPECT_TRUE(tavlen::testing::one_refusal_line(
            err, "could not note that the user rejected the change of team job " + j));
        sql(tavlen::testing::kDropRefusal);
    } else {
        EXPECT_EQ(err, "");
    }

    // The leader's rejection succeeds and sets the row's decision in both passes. Only the trust
    // outcome depends on whether the user's rejection is already there.
    auto rejected = review(*lead, j, "reject");
    EXPECT_EQ(rejected.status, ActionStatus::Done);
    EXPECT_EQ(rejected.result, "Rejected w1's write_unit_test");
    EXPECT_EQ(rejected.model_result, fmt::format("job {} rejected", j));
    EXPECT_EQ(row(j).decision, "rejected");
    // The worker is counted against once: by the user, or by the leader when the user's word was lost.
    EXPECT_EQ(trust("w1", "write_unit_test").rejected_by_leader - before.rejected_by_leader, refused ? 1u : 0u);
  }
}

TEST_F(LeaderTools, ATextJobIsAcceptedOnlyOnceItsResultWasRead) {
    auto lead = chat();
    const std::string j = job(*lead, "summarize_file", R"(result = '{"summary":"adds","symbols":[]}')");
    board(j, *lead, agent::JobDone{"s", "t"});
    EXPECT_EQ(
        review(*lead, j, "accept").model_result,
        fmt::format("Error (refused): job {} has a result you have not read; collect it with team_wait first",
                    j));
    // Takes the entry off the board while the row stays uncollected. The same accept now gets
    // another refusal: with no entry left to collect from, pointing the leader to team_wait would
    // lead nowhere.
    agent::forget_job(*state_->job_registry.lock(), j);
    EXPECT_EQ(
        review(*lead, j, "accept").model_result,
        fmt::format("Error (refused): job {} was dropped before its result was read; start a new job if you "
                    "still need it",
                    j));

    const std::string read = job(*lead, "summarize_file", "collected = 1");
    board(read, *lead, agent::JobDone{"s", "t"});
    team_changes();
    auto accepted = review(*lead, read, "accept");
    EXPECT_EQ(accepted.result, "Accepted w1's summarize_file");
    EXPECT_EQ(accepted.model_result, fmt::format("job {} accepted", read));
    EXPECT_EQ(row(read).decision, "accepted");
    EXPECT_EQ(trust("w1", "summarize_file").accepted_by_leader, 1u);
    EXPECT_FALSE(agent::job_is_running(*state_->job_registry.lock(), read));
    EXPECT_EQ(team_changes(), 1);
    // A second accept records nothing more.
    EXPECT_EQ(review(*lead, read, "accept").model_result,
              fmt::format("job {} is already accepted: applying it recorded that", read));
    EXPECT_EQ(trust("w1", "summarize_file").accepted_by_leader, 1u);
    EXPECT_EQ(review(*lead, read, "reject").model_result,
              fmt::format("Error (refused): job {} is already applied; fix it yourself", read));

    // Having been read is not enough for a job whose result is a change to files. It is accepted
    // by applying it, so a bare accept is refused with the tools to use.
    const std::string staged = job(*lead, "write_docstrings", "collected = 1");
    EXPECT_EQ(
        review(*lead, staged, "accept").model_result,
        fmt::format(
            "Error (refused): job {} is a staged job; accept it by applying it with edit_file/write_file "
            "and from_job",
            staged));
}

TEST_F(LeaderTools, DecisionsOnADirectJob) {
    auto lead = chat();
    // A direct job needs three things in its row for this accept: the direct flag, a collected
    // result and a non-empty list of changed files. The last case of this test leaves out the list
    // and is refused.
    const std::string j =
        job(*lead, "code_task", R"(direct = 1, collected = 1, changed_files = '["calc.py"]')");
    board(j, *lead, agent::JobDone{"s", "t"}, true, {"calc.py"});
    auto accepted = review(*lead, j, "accept");
    EXPECT_EQ(accepted.result, "Accepted w1's code_task");
    EXPECT_EQ(accepted.model_result, fmt::format("job {} accepted", j));
    EXPECT_EQ(row(j).decision, "accepted");
    // The worker changed the files itself, so acceptance alone marks the job as used; no write
    // with from_job comes into it.
    EXPECT_TRUE(row(j).used);
    EXPECT_EQ(trust("w1", "code_task").accepted_by_leader, 1u);
    EXPECT_FALSE(agent::job_is_running(*state_->job_registry.lock(), j));

    // The decision stays "accepted" with the failure added beside it. A second report is refused,
    // and so is a rework, because the change is already in the project.
    auto failed = review(*lead, j, "tests_failed");
    EXPECT_EQ(failed.model_result, "noted; fix the failure yourself");
    EXPECT_TRUE(row(j).failed_tests);
    EXPECT_EQ(row(j).decision, "accepted");
    EXPECT_EQ(trust("w1", "code_task").failed_tests, 1u);
    EXPECT_EQ(review(*lead, j, "tests_failed").model_result,
              fmt::format("Error (refused): job {} cannot be reviewed that way now", j));
    EXPECT_EQ(review(*lead, j, "rework", "again").model_result,
              fmt::format("Error (refused): job {} is already in the project; fix it yourself", j));

    // A failed direct job that changed files is rejected without a trust outcome.
    const std::string broken =
        job(*lead, "code_task", R"(direct = 1, status = 'failed', changed_files = '["calc.py"]')");
    // The whole record is compared afterwards, not one counter. The job ended as failed rather
    // than done, so its rejection is stored on the row but must leave the worker's trust as it
    // was.
    const auto before = trust("w1", "code_task");
    auto rejected = review(*lead, broken, "reject");
    EXPECT_EQ(rejected.result, "Rejected w1's code_task");
    EXPECT_EQ(rejected.model_result, fmt::format("job {} rejected; repair its files yourself", broken));
    EXPECT_EQ(row(broken).decision, "rejected");
    EXPECT_EQ(trust("w1", "code_task"), before);

    const std::string idle = job(*lead, "code_task", "direct = 1, collected = 1");
    EXPECT_EQ(review(*lead, idle, "accept").model_result,
              fmt::format("Error (refused): job {} changed nothing, so there is nothing to decide", idle));
}

}  // namespace
}  // namespace tavlen::app

namespace tavlen::app {
namespace {

// The worker w1 answers on a scripted server named Box; the leader's job J renamed add in calc.py.
class Rework : public LeaderTools {
  protected:
    Rework() {
        // The base constructor has already stored provider p with its first address. The update
        // below points it at the scripted server instead. "v1" is appended directly, so base_url()
        // has to end in a slash; requests then arrive under /v1/chat/completions, the path the
        // tests enqueue for.
        server_.load_script(tavlen::testing::openai_preset(std::vector<std::string>{"lead", "w1", "w2"}));
        sql(fmt::format("UPDATE providers SET kind = 'open_ai_compatible', base_url = '{}v1' WHERE id = 'p'",
                        server_.base_url()));
    }

    // A collected mechanical_edit job of the chat whose answer renamed add, with its delegating call and
    // its task as job creation stores them.
    std::string edit_job(RunContext& owner) {
        // Doubled braces come out as single ones, leaving one real placeholder for the hash. It is
        // the hash of kCalc, the text LeaderTools wrote to calc.py, so a rework finds the file
        // unchanged until a test edits it.
        const std::string id =
            job(owner, "mechanical_edit",
                fmt::format(R"(collected = 1, result = '{{"replacements":[{{"path":"calc.py",)"
                            R"("old_text":"def add","new_text":"def plus","file_hash":"{}"}}]}}')",
                            workspace::content_hash(kCalc)));
        // Locked only after job() has returned, because job() takes the same lock itself.
        auto db = state_->db.lock();
        auto task = insert_task(db->connection, NewTask{"w", "Delegate mechanical_edit", "x", "p", "w1"});
        EXPECT_TRUE(task);
        EXPECT_TRUE(db->connection.execute("UPDATE team_jobs SET task_id = ?2 WHERE id = ?1", id, task->id));
        // Replaces the "{}" that job() stored, so the delegating call holds the real instructions
        // and input files.
        EXPECT_TRUE(db->connection.execute("UPDATE tool_actions SET arguments = ?2 WHERE id = ?1", id,
                                           std::string(kDelegated)));
        return id;
    }
    std::string task_status(const std::string& id) {
        auto db = state_->db.lock();
        // Works only for jobs made by edit_job(), as others have no task id to dereference.
        auto task = get_task(db->connection, *require_team_job(db->connection, id)->task_id);
        return std::string(to_text((*task)->status));
    }

    // Must stay byte for byte what the LeaderTools constructor writes to calc.py; otherwise the
    // stored hash would not match and every rework would be refused as files_changed.
    static constexpr std::string_view kCalc = "def add(a, b):\n    return a + b\n";
    static constexpr std::string_view kDelegated =
        R"({"job_type":"mechanical_edit","instructions":"Rename add to plus","inputs":{"files":["calc.py"]}})";
    // Long enough to be cut: it has 64 characters, and the user's line shows the first 60, ending
    // in "in the test " before the ellipsis. The model still gets the full text.
    static constexpr std::string_view kFeedback =
        "Rename the other call site as well, and the one in the test file";
    tavlen::testing::ScriptedServer server_;
};

TEST_F(Rework, SendsTheJobBackToItsWorkerOnce) {
    auto lead = chat();
    const std::string j = edit_job(*lead);
    // Starts the worker with a streak of 3, so that the 0 expected after the rework shows a reset
    // and not merely a missing record.
    sql("INSERT INTO trust_records (provider_id, model_id, job_type, streak) VALUES ('p', 'w1', "
        "'mechanical_edit', 3)");
    // Queued before the review, since the worker's request may arrive as soon as the rework is
    // recorded. The first chunk carries the whole answer, without a file_hash; the second has an
    // empty delta and ends the stream.
    server_.enqueue(
        {"POST", "/v1/chat/completions"},
        tavlen::testing::openai_stream_answer(
            {{{"choices",
               {{{"index", 0},
                 {"delta",
                  {{"content",
                    R"({"replacements":[{"path":"calc.py","old_text":"def add","new_text":"def plus"}]})"}}},
                 {"finish_reason", nullptr}}}}},
             {{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}}}));
    team_changes();

    auto sent = review(*lead, j, "rework", std::string(kFeedback));
    ASSERT_EQ(sent.status, ActionStatus::Done) << sent.model_result;
    EXPECT_EQ(sent.result, "Sent back to w1: " + std::string(kFeedback.substr(0, 60)) + "…");
    EXPECT_EQ(sent.model_result, fmt::format("job {} sent back (try 2 of 2); collect it with team_wait", j));
    EXPECT_EQ(trust("w1", "mechanical_edit").streak, 0u);
    // At least one, not exactly one: the worker runs on in the background and may already have
    // caused further events.
    EXPECT_GE(team_changes(), 1);

    // The worker hears the leader's feedback beside its previous answer, without the hashes it never wrote.
    wait_until([&] {
        for (const auto& r : server_.requests())
            if (r.path == "/v1/chat/completions") return true;
        return false;
    });
    json asked;
    for (const auto& r : server_.requests())
        if (r.path == "/v1/chat/completions") asked = json::parse(r.body);
    ASSERT_GE(asked["messages"].size(), 2u);
    EXPECT_EQ(asked["messages"][0]["content"], agent::worker_system_text(JobType::MechanicalEdit));
    const std::string user = asked["messages"][1]["content"];
    EXPECT_NE(user.find("\nThe lead model sent your answer back:\n" + std::string(kFeedback)),
              std::string::npos)
        << user;
    // new_text comes first although the stored answer began with path: the JSON library orders
    // object keys alphabetically, and file_hash, which would sort ahead of it, has been taken out.
    EXPECT_NE(user.find("--- your previous answer ---\n{\"replacements\":[{\"new_text\":\"def plus\""),
              std::string::npos)
        << user;
    EXPECT_EQ(user.find("file_hash"), std::string::npos);

    // Done again, a third try is refused.
    wait_until([&] { return row(j).status != "running"; });
    EXPECT_EQ(row(j).status, "done");
    EXPECT_EQ(row(j).tries, 2u);
    // Collects the second answer first, so that the refusal below is about the number of tries and
    // not about an unread result.
    call(*lead, "team_wait", json{{"job_ids", {j}}}.dump());
    EXPECT_EQ(review(*lead, j, "rework", "once more").model_result,
              fmt::format("Error (refused): job {} has had 2 tries; do it yourself or reject it", j));
}

TEST_F(Rework, WhileItRunsTheJobIsBackOnTheBoardAndItsTaskRunning) {
    auto lead = chat();
    const std::string j = edit_job(*lead);
    // The worker's answer never comes; the rework still returns at once.
    server_.enqueue({"POST", "/v1/chat/completions"}, tavlen::testing::ScriptedAnswer::never_answer());
    auto sent = review(*lead, j, "rework", "Rename it to plus_two");
    ASSERT_EQ(sent.status, ActionStatus::Done) << sent.model_result;
    EXPECT_EQ(sent.result, "Sent back to w1: Rename it to plus_two");
    const TeamJob now = row(j);
    EXPECT_EQ(now.status, "running");
    EXPECT_EQ(now.tries, 2u);
    // The first answer is cleared along with its collected mark, so the leader has to collect the
    // second answer afresh and cannot act on the old one.
    EXPECT_FALSE(now.collected);
    EXPECT_EQ(now.result, std::nullopt);
    EXPECT_EQ(task_status(j), "running");
    {
        auto db = state_->db.lock();
        auto note = query_optional<std::string>(
            db->connection, "SELECT note FROM task_events WHERE task_id = ?1 ORDER BY rowid DESC LIMIT 1",
            [](const Row& r) { return r.text(0); }, *now.task_id);
        ASSERT_TRUE(note && *note);
        EXPECT_EQ(**note, "sent back to the worker by the leader");
    }
    // edit_job() made no registry entry, so both the entry and the claim on calc.py come from the
    // rework itself.
    EXPECT_TRUE(agent::job_is_running(*state_->job_registry.lock(), j));
    EXPECT_EQ(state_->job_registry.lock()->claims["w"]["calc.py"], j);
    // A second rework meets the running job.
    EXPECT_EQ(review(*lead, j, "rework", "x").model_result,
              fmt::format("Error (refused): job {} is still running; collect it with team_wait first", j));
    lead->cancel.cancel();
}

TEST_F(Rework, RefusedWhenTheFilesOrTheWorkerChanged) {
    auto lead = chat();
    // A file of the answer edited meanwhile.
    const std::string edited = edit_job(*lead);
    tavlen::testing::write_text_file(root_ / "calc.py", "def add(a, b):\n    return b + a\n");
    EXPECT_EQ(
        review(*lead, edited, "rework", "again").model_result,
        "Error (files_changed): the files changed since the worker read them; reject it and start a new job");
    // A refused rework leaves the row as it was, done and on its first try. That is also why one
    // job, `held`, can serve all the refusals that follow.
    EXPECT_EQ(row(edited).status, "done");
    EXPECT_EQ(row(edited).tries, 1u);
    // Restores the hashed text, so the next cases reach their own refusals instead of
    // files_changed.
    tavlen::testing::write_text_file(root_ / "calc.py", std::string(kCalc));

    // Another job holds the file.
    const std::string held = edit_job(*lead);
    // M exists only in the registry, without a row; its claim on calc.py is all this case needs.
    // It is forgotten afterwards to free the file.
    board("M", *lead, agent::JobRunning{}, false, {"calc.py"});
    EXPECT_EQ(review(*lead, held, "rework", "again").model_result,
              "Error (files_busy): calc.py belongs to job M; wait for it with team_wait or reject it first");
    EXPECT_EQ(row(held).tries, 1u);
    agent::forget_job(*state_->job_registry.lock(), "M");

    // The worker left the team.
    sql("DELETE FROM team_workers WHERE model_id = 'w1'");
    EXPECT_EQ(review(*lead, held, "rework", "again").model_result,
              "Error (refused): w1 is no longer a worker on this team; reject it and do it yourself");
    // With M gone, an empty map shows that the refused reworks left no claim on calc.py behind.
    EXPECT_TRUE(state_->job_registry.lock()->claims["w"].empty());

    // An untrusted record.
    sql("INSERT INTO team_workers (provider_id, model_id, added_at) VALUES ('p', 'w1', 't3');"
        "INSERT INTO trust_records (provider_id, model_id, job_type, level) VALUES ('p', 'w1', "
        "'mechanical_edit', "
        "'untrusted')");
    EXPECT_EQ(review(*lead, held, "rework", "again").model_result,
              "Error (refused): w1 is untrusted for mechanical_edit now; reject it and do it yourself");
}

}  // namespace
}  // namespace tavlen::app
