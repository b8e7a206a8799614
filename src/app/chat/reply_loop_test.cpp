// Whole replies against a scripted model server: steps stored and announced one by one, the limits and
// guards that end a reply, and what the end of a reply does with messages typed meanwhile.

#include "app/chat/reply_loop.hpp"

#include <fstream>
#include <iterator>

#include "app/chat/context_probe.hpp"
#include "app/base/run_registry.hpp"
#include "app/chat/scripted_chat_fixture.hpp"
#include "storage/query.hpp"
#include "storage/settings.hpp"
#include "storage/tool_actions.hpp"
#include "testing/temp_dir.hpp"
#include "testing/write_refusal.hpp"

namespace tavlen::app {
namespace {

using namespace scripted_chat;
using Kind = RunOutcome::Kind;
using storage::ApprovalMode;

// One scripted tool call. The arguments are JSON in text form and go into the stream as written,
// so a test must spell out a valid object, even if only "{}".
struct Call {
    std::string name;
    std::string arguments;
};

// An answer that only calls tools.
ScriptedAnswer calls_answer(const std::vector<Call>& calls) {
    std::vector<json> events;
    // The position in the list becomes both the call's index and its id: two calls give index 0
    // with "call0" and index 1 with "call1". Numbering starts again with every answer, so the same
    // ids come back in later steps of one reply.
    for (std::size_t i = 0; i < calls.size(); ++i)
        events.push_back(chunk(
            call_delta(static_cast<int>(i), fmt::format("call{}", i), calls[i].name, calls[i].arguments)));
    // The finish reason travels in a chunk of its own with an empty delta, after all the calls.
    events.push_back(chunk(json::object(), "tool_calls"));
    // The token usage comes last, in a chunk without choices.
    // EachStepIsStoredAndAnnouncedUntilTheFinalAnswer looks for this 500 and 20 in the finished
    // event, so the numbers must change together.
    events.push_back(
        {{"choices", json::array()}, {"usage", {{"prompt_tokens", 500}, {"completion_tokens", 20}}}});
    return testing::openai_stream_answer(events);
}

// Compared for equality with whole messages taken from the requests, so it has to match the note
// the reply loop sends character for character.
const std::string kRepeatNote =
    "You have made the same call 3 times and got the same result each time. Repeating it will not change that. Do something different, or stop and tell the user what is blocking you.";

// A test makes a chat, queues the server's answers, runs the reply and then compares the outcome
// with the stored rows, the announced events and the requests the server got. The reply works on
// the fixture's runtime while the test thread waits on a future.
class ReplyLoop : public ScriptedChat {
  protected:
    ReplyLoop() { serve_models(32768); }

    // A chat whose reply may use every tool without asking.
    std::string agent_chat(const std::string& user_text = "please help") {
        const std::string session = chat("o", AccessMode::Agent, user_text);
        auto lock = state_->db.lock();
        // EXPECT and not ASSERT, because an ASSERT macro returns without a value and this method
        // returns the chat's id.
        EXPECT_TRUE(storage::update_session_approval(lock->connection, session, ApprovalMode::Bypass));
        return session;
    }
    void set_max_steps(std::uint32_t n) {
        auto lock = state_->db.lock();
        // The stored settings are loaded and saved back with one field changed, so the others keep
        // their values. A failed ASSERT leaves only this helper, not the test that called it.
        auto settings = storage::load_settings(lock->connection);
        ASSERT_TRUE(settings);
        settings->agent_max_steps = n;
        ASSERT_TRUE(storage::save_settings(lock->connection, *settings));
    }

    // Registers the chat's run as the send command does and starts its reply.
    std::future<RunOutcome> start_reply(const std::string& session,
                                        std::optional<std::string> task = std::nullopt) {
        // Registering comes first because it yields the handles the context needs. The claim gets
        // a copy of the task id; the original is moved into the context only further down, so the
        // two steps cannot change places.
        auto handles = register_run(*state_, session, RunClaim{std::string("w"), "o", task});
        EXPECT_TRUE(handles);
        run_ = reply(session, "o", AccessMode::Agent);
        // With the registry's own cancel and pause handles in the context, a test that cancels
        // run_->cancel stops the registered run.
        run_->cancel = handles->cancel;
        run_->pause = handles->pause;
        run_->task_id = std::move(task);
        // Shared between this method and the coroutine, since start_reply returns while the reply
        // is still running.
        auto done = std::make_shared<std::promise<RunOutcome>>();
        auto result = done->get_future();
        // The lambda captures nothing and takes all it needs as parameters: parameters are kept in
        // the coroutine's frame, while captures would die with the lambda object at the end of
        // this statement. The context goes in by reference and stays alive through run_.
        runtime_.spawn([](RunContext& run, std::string message,
                          std::shared_ptr<std::promise<RunOutcome>> out) -> core::Task<void> {
            RunOutcome outcome = co_await run_reply(run, std::move(message));
            // Set only after run_reply has returned, so once the future is ready the run has left
            // the registry and a test may check that at once.
            out->set_value(std::move(outcome));
        }(*run_, message_, done));
        return result;
    }
    // Blocks the test thread until the reply has ended, so answers must be queued before this
    // call. Tests that act while the reply runs use start_reply instead.
    RunOutcome run_to_end(const std::string& session, std::optional<std::string> task = std::nullopt) {
        return start_reply(session, std::move(task)).get();
    }

    bool registered(const std::string& session) {
        // The callback gets a null pointer when the chat has no run.
        return with_run(*state_, session, [](ActiveRun* run) { return run != nullptr; });
    }
    // Copies of the chat's assistant messages in the order they were loaded, usable after the lock
    // is gone. Tests take the front as the first step and the back as the latest.
    std::vector<storage::ChatMessage> assistant_rows(const std::string& session) {
        auto lock = state_->db.lock();
        auto rows = storage::load_messages(lock->connection, session);
        std::vector<storage::ChatMessage> out;
        for (auto& m : *rows)
            if (m.role == MessageRole::Assistant) out.push_back(m);
        return out;
    }
    // The text of the last message of each chat request: what the model was asked last.
    std::vector<std::string> last_asked() const {
        // Covers every chat request since the fixture was set up, whichever chat sent it. A test
        // with more than one reply has to skip the requests of the earlier ones.
        std::vector<std::string> out;
        for (const auto& body : sent(kOpenAiChat)) {
            const json& last = body["messages"].back();
            // A request that ends in something other than a user message, such as a tool result,
            // gives an empty string. That keeps the positions in line with the requests and makes
            // a note added as a user message stand out.
            out.push_back(last["role"] == "user" ? last.value("content", "") : "");
        }
        return out;
    }

    // Owns the context that the running coroutine refers to. The next start_reply replaces it, so
    // the earlier reply must have ended by then, and also before the test ends.
    std::unique_ptr<RunContext> run_;
};

// A read, a write and a closing text make three steps, each answered by the next scripted answer
// in the queue.
TEST_F(ReplyLoop, EachStepIsStoredAndAnnouncedUntilTheFinalAnswer) {
    testing::write_text_file(root_ / "a.txt", "one\n");
    const std::string session = agent_chat();
    const std::string first = message_;
    server_.enqueue(kOpenAiChat, calls_answer({{"workspace_read", R"({"path":"a.txt"})"}}));
    server_.enqueue(kOpenAiChat, calls_answer({{"write_file", R"({"path":"a.txt","content":"two\n"})"}}));
    server_.enqueue(kOpenAiChat, plain_answer("Changed a.txt."));

    EXPECT_EQ(run_to_end(session), (RunOutcome{Kind::Done, "", false}));
    EXPECT_FALSE(registered(session));
    std::ifstream written(root_ / "a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "two\n");

    const auto rows = assistant_rows(session);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, first);
    EXPECT_EQ(rows[2].content, "Changed a.txt.");
    const auto started = events_of("chat_message_started");
    // Three steps give only two started events: the first message was there before the reply
    // began, so only the second and third are announced as new. All three are announced as
    // finished.
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0]["message"]["id"], rows[1].id);
    EXPECT_EQ(started[1]["message"]["id"], rows[2].id);
    const auto finished = events_of("chat_finished");
    ASSERT_EQ(finished.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(finished[i]["message"]["id"], rows[i].id);
        EXPECT_EQ(finished[i]["message"]["status"], "complete");
    }
    EXPECT_EQ(finished[0]["message"]["prompt_tokens"], 500);
    EXPECT_EQ(finished[0]["message"]["completion_tokens"], 20);
}

// Each limit is tried on both sides: a setting of 7 lets 6 steps pass and ends at 7, a setting of
// 1 counts as 5, and 300 counts as 200. With 0 a chat still goes on after a million steps, while a
// task ends at 200.
TEST(StepLimit, SettingsKeepWithinFiveToTwoHundredAndTasksHaveASafeguard) {
    struct Case {
        std::uint32_t setting;
        bool task;
        std::uint64_t steps;
        std::optional<std::string> want;
    };
    // Differs from the text for a limit from Settings. A task with the setting 300 also ends at
    // 200 but gets the Settings text, because a limit that was set takes precedence over the
    // safeguard.
    const std::string safeguard =
        "Stopped after 200 steps, Tavlen's safeguard for a task nobody is watching. Resume it to go on.";
    const std::vector<Case> cases = {
        {7, false, 6, std::nullopt},
        {7, true, 7, "Stopped after 7 steps, the limit set in Settings."},
        {1, false, 4, std::nullopt},
        {1, false, 5, "Stopped after 5 steps, the limit set in Settings."},
        {300, false, 199, std::nullopt},
        {300, true, 200, "Stopped after 200 steps, the limit set in Settings."},
        {0, true, 199, std::nullopt},
        {0, true, 200, safeguard},
        {0, false, 1'000'000, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(step_limit_notice(c.setting, c.task, c.steps), c.want) << c.setting << " " << c.steps;
}

// Ten answers are queued and seven are fetched: the reply ends after the seventh step without
// asking the model an eighth time.
TEST_F(ReplyLoop, TheReplyStopsAtTheStepLimitSetInSettings) {
    set_max_steps(7);
    const std::string session = agent_chat();
    // Every step lists another folder, so no two steps repeat each other.
    for (int i = 0; i < 10; ++i)
        server_.enqueue(kOpenAiChat,
                        calls_answer({{"workspace_list", fmt::format(R"({{"path":"d{}"}})", i)}}));
    EXPECT_EQ(run_to_end(session), (RunOutcome{Kind::StepLimit, "", false}));
    EXPECT_EQ(sent(kOpenAiChat).size(), 7u);
    EXPECT_EQ(notices(session),
              std::vector<std::string>{"Stopped after 7 steps, the limit set in Settings."});
    auto lock = state_->db.lock();
    // The notice is the chat's last message and carries the notice flag, which sets it apart from
    // what the model wrote.
    EXPECT_EQ(storage::load_messages(lock->connection, session)->back().notice, true);
}

TEST_F(ReplyLoop, TheSameCallWithTheSameResultIsNotedAtThreeAndStoppedAtTheThreshold) {
    // git_status outside a repository gives the same refusal every time.
    ScriptedAnswer status = calls_answer({{"git_status", "{}"}});
    // A repeating answer is not used up, so the script sets no end to the reply and only the guard
    // can stop it.
    status.repeat = true;
    server_.enqueue(kOpenAiChat, status);
    const std::string session = agent_chat();
    EXPECT_EQ(run_to_end(session), (RunOutcome{Kind::Repeating, "", false}));
    const auto asked = last_asked();
    ASSERT_EQ(asked.size(), 6u);
    // The first three requests bring three equal results, so the note closes the fourth, at index
    // 3. It is sent once: the fifth and sixth end in tool results again, and the sixth equal
    // result ends the reply.
    for (std::size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(asked[i] == kRepeatNote, i == 3) << i;
    EXPECT_EQ(notices(session),
              std::vector<std::string>{
                  "Stopped after 6 steps: the model made the same call 6 times and got the same result each time."});
}

// A step that also runs a command is stopped after 15 equal rounds, where git_status alone is
// stopped after 6.
TEST_F(ReplyLoop, RunningCommandsMayRepeatLongerAndABlankStepStartsTheCountAgain) {
    const std::string session = agent_chat("run the commands");
    ScriptedAnswer both = calls_answer({{"git_status", "{}"}, {"run_command", R"({"program":"true"})"}});
    both.repeat = true;
    // The repeating answer stays with the server after the first reply. Tied to this chat's text,
    // it cannot answer the second chat, which says "please help".
    both.when_body_contains = "run the commands";
    server_.enqueue(kOpenAiChat, both);
    EXPECT_EQ(run_to_end(session).kind, Kind::Repeating);
    EXPECT_EQ(sent(kOpenAiChat).size(), 15u);

    const std::string again = agent_chat();
    // Two equal calls, a blank answer, then three more equal calls. The count starts again at the
    // blank, so the note waits for the third call after it and closes the seventh request, index
    // before + 6. Had the count gone on, the note would already stand at before + 4.
    for (const auto& answer :
         {calls_answer({{"git_status", "{}"}}), calls_answer({{"git_status", "{}"}}), plain_answer(" \n"),
          calls_answer({{"git_status", "{}"}}), calls_answer({{"git_status", "{}"}}),
          calls_answer({{"git_status", "{}"}}), plain_answer("I am stuck: this is not a Git repository.")})
        server_.enqueue(kOpenAiChat, answer);
    const std::size_t before = sent(kOpenAiChat).size();
    EXPECT_EQ(run_to_end(again).kind, Kind::Done);
    const auto asked = last_asked();
    ASSERT_EQ(asked.size(), before + 7);
    for (std::size_t i = before; i < asked.size(); ++i)
        EXPECT_EQ(asked[i] == kRepeatNote, i == before + 6) << i;
}

// The first blank is followed by a tool call, which clears the count, so it takes the third and
// fourth answers together to end the reply. The ideographic space U+3000 counts as blank too.
TEST_F(ReplyLoop, TwoBlankAnswersInARowEndTheReplyWithoutTellingTheModel) {
    const std::string session = agent_chat();
    for (const auto& answer : {plain_answer(""), calls_answer({{"workspace_list", "{}"}}),
                               plain_answer("\u3000 "), plain_answer("")})
        server_.enqueue(kOpenAiChat, answer);
    EXPECT_EQ(run_to_end(session), (RunOutcome{Kind::Empty, "", false}));
    EXPECT_EQ(sent(kOpenAiChat).size(), 4u);
    // After a blank answer the model is simply asked again: a request ends in the user's own text
    // or in a tool result, never in an added note.
    for (const auto& asked : last_asked()) EXPECT_TRUE(asked.empty() || asked == "please help") << asked;
    EXPECT_EQ(notices(session),
              std::vector<std::string>{
                  "The model returned nothing. Send a message to try again, or switch to another model."});
}

// The boundary lies at a quarter of the window. With 74 of 100 used, 26 are free and the output
// limit is blamed; with 75 used, exactly 25 are free and that already counts as running out.
// Without a known limit or state the notice also falls back to the context.
TEST(CutOffNotice, RoomLeftInTheContextMeansTheServersOutputLimit) {
    const std::string output_limit =
        "The reply was cut off by the server's output limit, with room left in the context. Any tool call in it was not run. Raise max_tokens, n_predict or num_predict on the server, or ask for a smaller step: a large file written in one call will be cut off the same way again.";
    const std::string out_of_context =
        "The reply was cut off before it finished, most likely because the model ran out of context. Any tool call in it was not run. Send a message to carry on.";
    auto state = [](std::uint32_t used, std::optional<std::uint32_t> limit) {
        ContextState s;
        s.used = used;
        s.limit = limit;
        return std::optional<ContextState>(s);
    };
    EXPECT_EQ(cut_off_notice(state(74, 100)), output_limit);
    EXPECT_EQ(cut_off_notice(state(75, 100)), out_of_context);
    EXPECT_EQ(cut_off_notice(state(10, std::nullopt)), out_of_context);
    EXPECT_EQ(cut_off_notice(std::nullopt), out_of_context);
}

// The finish reason "length" outweighs the calls in the answer: no second request follows, and the
// calls are not even stored as tool actions.
TEST_F(ReplyLoop, ACutOffAnswerEndsTheReplyWithItsCallsUnrun) {
    const std::string session = agent_chat();
    server_.enqueue(kOpenAiChat, answer_with_calls("length"));
    EXPECT_EQ(run_to_end(session), (RunOutcome{Kind::CutOff, "", false}));
    EXPECT_EQ(sent(kOpenAiChat).size(), 1u);
    auto lock = state_->db.lock();
    EXPECT_TRUE(storage::list_tool_actions(lock->connection, session)->empty());
}

TEST_F(ReplyLoop, ALostConnectionMayBeRetriedOnlyBeforeAnythingChanged) {
    // The server goes away whenever a request mentions new.txt.
    ScriptedAnswer lost = ScriptedAnswer::close_after_request();
    lost.repeat = true;
    // Matched against the whole request, history included. The first chat names the file in its
    // user text and fails at once. The second says "write the file", gets its tool call answered,
    // and fails on the next request, whose history now holds the call with new.txt.
    lost.when_body_contains = "new.txt";
    server_.enqueue(kOpenAiChat, lost);

    const std::string untouched = agent_chat("write new.txt");
    const RunOutcome early = run_to_end(untouched);
    EXPECT_EQ(early.kind, Kind::Error);
    // Either wording is accepted, since the loss may show while connecting or while waiting for
    // the answer.
    EXPECT_TRUE(early.message.starts_with("could not reach the server") ||
                early.message.starts_with("the connection to the server was lost"))
        << early.message;
    EXPECT_TRUE(early.retryable);
    EXPECT_EQ(assistant_rows(untouched).back().status, storage::MessageStatus::Error);

    const std::string changed = agent_chat("write the file");
    server_.enqueue(kOpenAiChat, calls_answer({{"write_file", R"({"path":"new.txt","content":"x"})"}}));
    const RunOutcome late = run_to_end(changed);
    EXPECT_EQ(late.kind, Kind::Error);
    // Same failure, same message, yet this one is not retryable: the file has been written in
    // between, and a retry would run on changed ground.
    EXPECT_EQ(late.message, early.message);
    EXPECT_FALSE(late.retryable);
    EXPECT_FALSE(registered(changed));
}

// A failed reply may be tried again when the server was out of reach, never when it answered, however the
// failure is worded.
TEST_F(ReplyLoop, OnlyAServerOutOfReachMakesAFailedReplyRetryable) {
    // Some text arrives before the connection is aborted. The case still expects a retryable
    // failure, so streamed text alone does not count as a change.
    ScriptedAnswer dropped = testing::openai_stream_answer({chunk({{"content", "Let me"}})}, false);
    dropped.body.push_back(testing::BodyAction::abort());
    struct Case {
        std::string name;
        ScriptedAnswer answer;
        bool retryable;
    };
    // The first two cases lose the connection and the last two get a reply from the server. The
    // finish reason "error" arrives over a working connection, so it belongs with the error status
    // and rules out a retry.
    const std::vector<Case> cases = {
        {"the connection closes unanswered", ScriptedAnswer::close_after_request(), true},
        {"the connection breaks mid-answer", dropped, true},
        {"an error status", ScriptedAnswer::json(500, {{"error", {{"message", "overloaded"}}}}), false},
        {"an answer that broke off",
         testing::openai_stream_answer({chunk({{"content", "par"}}), chunk(json::object(), "error")}), false},
    };
    for (const auto& c : cases) {
        // A request the client sends again on a fresh connection meets the same answer.
        ScriptedAnswer answer = c.answer;
        answer.repeat = true;
        // The case's name is also the chat's user text, so each repeating answer serves its own
        // chat and none left over from an earlier case can step in.
        answer.when_body_contains = c.name;
        server_.enqueue(kOpenAiChat, answer);
        const std::string session = agent_chat(c.name);
        const RunOutcome outcome = run_to_end(session);
        EXPECT_EQ(outcome.kind, Kind::Error) << c.name;
        EXPECT_EQ(outcome.retryable, c.retryable) << c.name << ": " << outcome.message;
        EXPECT_FALSE(registered(session)) << c.name;
    }
}

TEST_F(ReplyLoop, AMessageTypedDuringTheReplyGetsOneMoreStep) {
    const std::string session = agent_chat();
    {
        // Typed while the first step's answer was on its way.
        auto lock = state_->db.lock();
        // Stored before the reply starts, yet the first request still ends in "please help". The
        // message is found once the first answer is complete and leads to the second request. The
        // enclosing block gives the database back before the test waits for the reply.
        ASSERT_TRUE(
            storage::insert_message(lock->connection, session, MessageRole::User, "and also this", false));
    }
    server_.enqueue(kOpenAiChat, plain_answer("Here you are."));
    server_.enqueue(kOpenAiChat, plain_answer("And that too."));
    EXPECT_EQ(run_to_end(session).kind, Kind::Done);
    const auto asked = last_asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], "please help");
    EXPECT_EQ(asked[1], "and also this");
    EXPECT_EQ(assistant_rows(session).back().content, "And that too.");
}

// When the notice cannot be stored, the reply still ends stopped and leaves the registry, and the
// failure is one line naming the chat.
TEST_F(ReplyLoop, AStoppedReplyTellsOfTheUnreadMessageAndLeavesTheRegistry) {
  // Both rounds share one server and one database, so requests are counted from asked_before and
  // the refusing trigger is set only after the chat has been created.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the notice cannot be stored" : "the notice is stored");
    const std::string session = agent_chat();
    ScriptedAnswer held = testing::openai_stream_answer({chunk({{"content", "Let me"}})}, false);
    // The answer begins and then hangs, which keeps the reply in the middle of its first step
    // until the test cancels it.
    held.body.push_back(testing::BodyAction::stall());
    server_.enqueue(kOpenAiChat, held);
    if (refused)
        ASSERT_TRUE(state_->db.lock()->connection.execute_batch(
            tavlen::testing::refusing_trigger("UPDATE OF notice ON chat_messages")));
    const std::size_t asked_before = sent(kOpenAiChat).size();
    auto outcome = start_reply(session);
    // Waits until the server has the request, so that the stop meets a reply under way and not one
    // still starting. The 30 seconds only keep a broken run from hanging; the check below then
    // reports it.
    for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         sent(kOpenAiChat).size() == asked_before && std::chrono::steady_clock::now() < give_up;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(sent(kOpenAiChat).size(), asked_before + 1);
    // The user types a message while the reply runs, then stops it.
    with_run(*state_, session, [](ActiveRun* run) { run->message_queued = true; });
    ::testing::internal::CaptureStderr();
    run_->cancel.cancel();
    // Waiting for the outcome before reading the captured output makes sure that everything the
    // ending reply writes is included.
    EXPECT_EQ(outcome.get().kind, Kind::Cancelled);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(registered(session));
    if (refused) {
        EXPECT_TRUE(tavlen::testing::one_refusal_line(err, "could not store a notice in chat " + session));
        EXPECT_EQ(notices(session), std::vector<std::string>{});
        ASSERT_TRUE(state_->db.lock()->connection.execute_batch(tavlen::testing::kDropRefusal));
    } else {
        EXPECT_EQ(err, "");
        EXPECT_EQ(notices(session),
                  std::vector<std::string>{"The message you sent during this reply was not read, because the reply was stopped. The model will see it with your next message."});
    }
    // Holds in both rounds: a notice that cannot be stored does not keep the step's message from
    // being marked as cancelled.
    EXPECT_EQ(assistant_rows(session).front().status, storage::MessageStatus::Cancelled);
  }
}

// When the mark that the note was told cannot be stored, the reply goes on and the failure is one line
// naming the chat; the jobs stay unreported, so a later reply tells them again.
TEST_F(ReplyLoop, UnreviewedDirectChangesAreToldToTheFirstTurnOnce) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the mark cannot be stored" : "the mark is stored");
    const std::string session = agent_chat();
    std::string job;
    {
        auto lock = state_->db.lock();
        auto& c = lock->connection;
        // The tool action needs a message to belong to, so an empty assistant message is stored
        // for it first.
        const auto message = storage::insert_message(c, session, MessageRole::Assistant, "", false)->id;
        storage::NewToolAction n{session,
                                 message,
                                 "c",
                                 "team_delegate",
                                 "s",
                                 "{}",
                                 "o",
                                 "m",
                                 storage::ToolCategory::Read,
                                 storage::ActionStatus::Done,
                                 std::nullopt,
                                 std::nullopt};
        const auto id = storage::insert_tool_action(c, n)->id;
        // The job takes the tool action's id. It is done, direct and unreviewed, with two changed
        // files, and its reported flag is left at the default, which makes it due to be told.
        ASSERT_TRUE(c.execute(
            "INSERT INTO team_jobs (id, session_id, job_type, provider_id, model_id, status, "
            "created_at, direct, decision, changed_files) VALUES (?1, ?2, 'code_task', 'o', 'worker', "
            "'done', 't', 1, 'unreviewed', '[\"a.txt\",\"b.txt\"]')",
            id, session));
        job = id;
        // Refuses only updates of the reported column, so the rest of the reply is stored as
        // usual.
        if (refused) ASSERT_TRUE(c.execute_batch(tavlen::testing::refusing_trigger("UPDATE OF reported ON team_jobs")));
    }
    const std::size_t asked_before = sent(kOpenAiChat).size();
    server_.enqueue(kOpenAiChat, calls_answer({{"workspace_list", "{}"}}));
    server_.enqueue(kOpenAiChat, plain_answer("Checked."));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_to_end(session).kind, Kind::Done);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The good round looks only for "could not" instead of demanding silence, so unrelated output
    // does not fail it.
    if (refused)
        EXPECT_TRUE(tavlen::testing::one_refusal_line(
            err, "could not note that chat " + session + " was told of its unreviewed team jobs"));
    else
        EXPECT_EQ(err.find("could not"), std::string::npos) << err;
    const auto asked = sent(kOpenAiChat);
    // The server's record also holds the requests of the earlier round, so only those sent since
    // asked_before are kept.
    const decltype(asked) bodies(asked.begin() + static_cast<std::ptrdiff_t>(asked_before), asked.end());
    ASSERT_EQ(bodies.size(), 2u);
    const std::string line = fmt::format("- job {} (worker): a.txt, b.txt", job);
    EXPECT_NE(bodies[0].dump().find("never reviewed"), std::string::npos);
    EXPECT_NE(bodies[0]["messages"].dump().find(line), std::string::npos);
    // The second request must not name the job even when the mark could not be stored: within one
    // reply, telling it once does not depend on the stored flag.
    EXPECT_EQ(bodies[1]["messages"].dump().find(line), std::string::npos);
    auto lock = state_->db.lock();
    auto reported = storage::query_optional<bool>(
        lock->connection, "SELECT reported FROM team_jobs WHERE id = ?1",
        [](const storage::Row& row) { return row.flag(0); }, job);
    // Two layers to check: the outer one says the query worked, the inner one that the job's row
    // was found. Only then is the flag itself read.
    ASSERT_TRUE(reported && *reported);
    EXPECT_EQ(**reported, !refused);
    if (refused) ASSERT_TRUE(lock->connection.execute_batch(tavlen::testing::kDropRefusal));
  }
}

}  // namespace
}  // namespace tavlen::app
