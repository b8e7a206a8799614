/*
 * Runs worker jobs against scripted HTTP servers and checks both the outcome and the requests that
 * reached the server. A test queues streamed replies, builds a run with job(), drives it through
 * turns() and then reads the recorded request bodies, because the tools and the JSON mode offered
 * at each step show only there. Replies have to be queued before the run that consumes them. The
 * requests and the replied_ flag last for a whole test, so a test with several runs counts
 * requests across all of them and resets the flag itself.
 */
#include <atomic>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/team/job_run.hpp"
#include "app/team/job_run_fixture.hpp"
#include "storage/database.hpp"
#include "storage/providers.hpp"
#include "testing/model_server_presets.hpp"
#include "testing/scripted_server.hpp"

namespace tavlen::app {
namespace {

using namespace std::chrono_literals;
using agent::FailureCode;
using agent::JobFailure;
using nlohmann::json;
using testing::ScriptedAnswer;
using Turns = std::expected<std::string, JobFailure>;

// The path tells the two protocols apart: an OpenAI-style server streams from
// /v1/chat/completions, Ollama from /api/chat.
const testing::RouteKey kWorkerOpenAiChat{"POST", "/v1/chat/completions", std::nullopt};
const testing::RouteKey kWorkerOllamaChat{"POST", "/api/chat", std::nullopt};

// A piece of answer text. The null finish_reason leaves the reply open, so a later chunk has to
// end it.
json worker_content_chunk(const std::string& text) {
    // nlohmann reads a braced list of pairs that start with a string as an object. The extra brace
    // level around the single choice is what makes choices an array of one object.
    return {{"choices", {{{"delta", {{"content", text}}}, {"finish_reason", nullptr}}}}};
}
json worker_finish_chunk(const std::string& reason) {
    // The delta is an explicit empty object, so this chunk adds no text and only gives the reason
    // the reply ended.
    return {{"choices", {{{"delta", json::object()}, {"finish_reason", reason}}}}};
}
// A reply that only calls the tool.
ScriptedAnswer worker_tool_call_reply(const std::string& name, const json& arguments) {
    // The arguments travel as JSON text inside a string, hence dump(): {"path":"a"} is sent as a
    // quoted string, not as a nested object. The id is built from the name, so repeated calls of
    // one tool share an id.
    const json call = {{"index", 0},
                       {"id", "call-" + name},
                       {"type", "function"},
                       {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
    return testing::openai_stream_answer(
        {{{"choices", {{{"delta", {{"tool_calls", {call}}}}, {"finish_reason", nullptr}}}}},
         worker_finish_chunk("tool_calls")});
}
// A complete text reply in two chunks. Passing another finish reason than "stop" plays a reply
// that ended badly after its text had arrived.
ScriptedAnswer worker_text_reply(const std::string& text, const std::string& finish = "stop") {
    return testing::openai_stream_answer({worker_content_chunk(text), worker_finish_chunk(finish)});
}

// Puts worker w1 of provider lab in front of server_, on the base fixture's database file reopened
// with short time limits.
class WorkerTurns : public team_fixture::JobRunFixture {
  protected:
    WorkerTurns() {
        // The same database, on a state whose requests give up quickly when the server stays silent.
        state_.reset();
        // The old state is released before the file is opened again, so the two states do not hold
        // the same database at once.
        auto db = storage::open_database(dir_.path() / "tavlen.sqlite");
        // GoogleTest's fatal assertions cannot be used in a constructor, so this is the non-fatal
        // kind.
        EXPECT_TRUE(db);
        providers::ProviderLimits limits;
        // A scripted reply that stalls waits out one of these limits, so they set how long such a
        // case takes. Much lower values could make a merely slow reply look silent.
        limits.first_data_timeout = 400ms;
        limits.line_timeout = 400ms;
        state_ = std::make_unique<AppState>(core::UniqueFd{}, std::move(*db), dir_.path(),
                                            providers::ProviderContext(limits, core::loopback_only_guard()));
        // Jobs find the server by this id, the same one job() passes to stored_job.
        add_provider("lab", server_);
    }

    // Builds a run ready for turns(). The context length is an unusual number so that a test can
    // recognise it in a request, and the two messages are the system text followed by the user
    // text.
    JobRun job(storage::JobType type, bool tools) {
        JobRun run = stored_job("lab", "w1", type);
        run.worker.uses_tools = tools;
        run.worker.context_length = 12345;
        run.messages = {"the system text", "the user text"};
        return run;
    }
    // Each run gets the same flag object, so a value left by an earlier run is still there when
    // the next one starts.
    Turns turns(JobRun& run) { return finish(jobs_.run_worker_turns(run, replied_)); }
    std::vector<testing::RecordedRequest> chats() const {
        std::vector<testing::RecordedRequest> out;
        // Keeps the order of arrival and drops requests to other paths, so an index into the
        // result counts model turns only.
        for (auto& r : server_.requests())
            if (r.target.find("chat") != std::string::npos) out.push_back(r);
        return out;
    }
    static std::vector<std::string> tool_names(const json& body) {
        std::vector<std::string> names;
        // A body without a tools member gives an empty list instead of an error.
        for (const auto& t : body.value("tools", json::array())) names.push_back(t["function"]["name"]);
        return names;
    }
    // The tool messages the request sent back to the model.
    static std::vector<std::string> tool_texts(const json& body) {
        std::vector<std::string> out;
        // A request repeats the conversation so far, so the last request of a run holds the
        // results of all earlier calls, in call order.
        for (const auto& m : body["messages"])
            if (m["role"] == "tool") out.push_back(m["content"]);
        return out;
    }

    // Members are built before the constructor body runs, so the server already has its address
    // when add_provider uses it.
    testing::ScriptedServer server_;
    TeamJobs jobs_;
    std::shared_ptr<std::atomic<bool>> replied_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(WorkerTurns, AJobWithoutToolsSendsOneJsonRequestOnOllamaAndIgnoresToolCalls) {
    testing::ScriptedServer ollama;
    // A second provider of another kind, stored as a plain row. The job below is pointed at it by
    // id.
    sql("INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) VALUES ('oll', "
        "'Oll', "
        "'ollama', '" +
        ollama.base_url().substr(0, ollama.base_url().size() - 1) + "', 'loopback', 't', 't')");
    const std::string answer = R"({"summary":"s","symbols":[]})";
    // The first line carries the answer together with a tool call, and the second only ends the
    // reply. The call has to be dropped without losing the text beside it.
    ollama.enqueue(kWorkerOllamaChat,
                   testing::ollama_lines_answer(
                       {{{"model", "w1"},
                         {"message",
                          {{"role", "assistant"},
                           {"content", answer},
                           {"tool_calls",
                            {{{"function", {{"name", "workspace_read"}, {"arguments", {{"path", "a"}}}}}}}}}},
                         {"done", false}},
                        {{"model", "w1"},
                         {"message", {{"role", "assistant"}, {"content", ""}}},
                         {"done", true},
                         {"done_reason", "stop"}}}));
    JobRun run = job(storage::JobType::SummarizeFile, false);
    // The job was stored for lab; changing the provider in the run's worker is enough to send the
    // request to the other server.
    run.worker.provider_id = "oll";
    EXPECT_EQ(turns(run), Turns(answer));
    // These are all requests, not just chats, so one entry means nothing else was asked of this
    // server.
    const auto requests = ollama.requests();
    ASSERT_EQ(requests.size(), 1u);
    const json& body = *requests[0].json;
    // Ollama asks for JSON output with format, where the OpenAI-style route uses response_format.
    EXPECT_EQ(body["format"], "json");
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_EQ(body["options"]["num_ctx"], 12345);
    EXPECT_EQ(body["messages"][0], (json{{"role", "system"}, {"content", "the system text"}}));
    EXPECT_EQ(body["messages"][1], (json{{"role", "user"}, {"content", "the user text"}}));
    EXPECT_TRUE(replied_->load());
}

TEST_F(WorkerTurns, AToolUsingWorkerGetsSixRoundsAndALastRequestWithoutTools) {
    // A responder answers as often as it is asked, unlike a queue. As the model keeps calling a
    // tool, only the worker's own round limit can end the run.
    server_.set_responder(kWorkerOpenAiChat, [](const testing::RecordedRequest&) {
        return std::optional(worker_tool_call_reply("workspace_list", json::object()));
    });
    JobRun run = job(storage::JobType::WriteUnitTest, true);
    EXPECT_EQ(turns(run), Turns(std::unexpected(JobFailure{"the worker did not answer within 6 tool rounds",
                                                           FailureCode::BudgetExceeded, false})));
    const auto requests = chats();
    // Six rounds with tools plus the last request without them: 6 + 1 = 7.
    ASSERT_EQ(requests.size(), 7u);
    // Tools and JSON mode exclude each other here: requests 0 to 5 offer the three tools without
    // response_format, and request 6 asks for JSON without tools.
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(tool_names(*requests[i].json),
                  (std::vector<std::string>{"workspace_list", "workspace_read", "workspace_search"}));
        EXPECT_FALSE(requests[i].json->contains("response_format")) << i;
    }
    EXPECT_FALSE(requests[6].json->contains("tools"));
    EXPECT_EQ((*requests[6].json)["response_format"], (json{{"type", "json_object"}}));
    // Each round's calls went back to the model.
    EXPECT_EQ(tool_texts(*requests[6].json).size(), 6u);
}

TEST_F(WorkerTurns, AWorkerOnlyRunsTheReadToolsAndNeverReadsOutsideTheProject) {
    {
        // The streams are temporaries, so both files are flushed and closed before the worker
        // runs.
        std::ofstream(root_.parent_path() / "secret.txt") << "the neighbour's secret";
        std::ofstream(root_ / "notes.txt") << "inside the project";
    }
    // Four turns: a tool workers may not use, a path that leaves the project, a permitted read and
    // the final text. The first two must come back as tool messages, since the job has to go on
    // after them.
    server_.enqueue(kWorkerOpenAiChat, worker_tool_call_reply("git_diff", json::object()));
    server_.enqueue(kWorkerOpenAiChat, worker_tool_call_reply("workspace_read", {{"path", "../secret.txt"}}));
    server_.enqueue(kWorkerOpenAiChat, worker_tool_call_reply("workspace_read", {{"path", "notes.txt"}}));
    server_.enqueue(kWorkerOpenAiChat, worker_text_reply("{}"));
    JobRun run = job(storage::JobType::FindUsages, true);
    EXPECT_EQ(turns(run), Turns("{}"));

    const auto requests = chats();
    ASSERT_EQ(requests.size(), 4u);
    const auto texts = tool_texts(*requests[3].json);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(
        texts[0],
        "Error (not_allowed): workers can only use workspace_list, workspace_read and workspace_search, not "
        "git_diff");
    EXPECT_TRUE(texts[1].starts_with("Error (")) << texts[1];
    EXPECT_NE(texts[2].find("inside the project"), std::string::npos) << texts[2];
    // Searches the raw bodies rather than the tool messages, so the text would be found in
    // whichever field it leaked into.
    for (const auto& r : requests) EXPECT_EQ(r.body.find("neighbour's secret"), std::string::npos);
    // The refused git_diff was answered directly and did not leave a question waiting for the
    // user.
    EXPECT_TRUE(state_->pending_approvals.lock()->empty());
}

TEST_F(WorkerTurns, AServerThatRefusesJsonModeIsAskedOnceMoreWithoutIt) {
    const ScriptedAnswer refusal = ScriptedAnswer::json(422, {{"error", {{"message", "no json here"}}}});
    server_.enqueue(kWorkerOpenAiChat, refusal);
    server_.enqueue(kWorkerOpenAiChat, worker_text_reply("fine"));
    JobRun run = job(storage::JobType::SummarizeFile, false);
    EXPECT_EQ(turns(run), Turns("fine"));
    auto requests = chats();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].json->contains("response_format"));
    EXPECT_FALSE(requests[1].json->contains("response_format"));

    // Refused twice: the second refusal ends the job with its text.
    server_.enqueue(kWorkerOpenAiChat, refusal);
    // The second job needs two refusals: one for the request in JSON mode and one for the repeat
    // without it.
    server_.enqueue(kWorkerOpenAiChat, refusal);
    JobRun again = job(storage::JobType::SummarizeFile, false);
    const Turns failed = turns(again);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, FailureCode::Failed);
    EXPECT_NE(failed.error().message.find("no json here"), std::string::npos) << failed.error().message;
    // Two requests from each job, 2 + 2 = 4: a second refusal is not followed by a third attempt.
    EXPECT_EQ(chats().size(), 4u);
}

TEST_F(WorkerTurns, HowAReplyEndsDecidesTheFailure) {
    struct Case {
        std::string name;
        ScriptedAnswer answer;
        Turns expected;
        bool replied;
    };
    // The limit is inclusive: 65536 bytes pass, and the extra "b" in the next case makes 65537 and
    // fails.
    const std::string full(65536, 'a');
    std::vector<Case> cases;
    cases.push_back({"exactly the limit", worker_text_reply(full), Turns(full), true});
    // Past the limit the request is dropped while the server would go on.
    ScriptedAnswer runaway =
        testing::openai_stream_answer({worker_content_chunk(full), worker_content_chunk("b")}, false);
    // The stall keeps the connection open, so the exchange ends only when the client hangs up.
    runaway.body.push_back(testing::BodyAction::stall());
    cases.push_back(
        {"one byte over", runaway,
         std::unexpected(JobFailure{"the worker's answer was too long", FailureCode::BudgetExceeded, true}),
         true});
    // The same text "{" arrives in this case and the next; the finish reason alone decides between
    // running out of budget and a plain failure.
    cases.push_back({"cut off", worker_text_reply("{", "length"),
                     std::unexpected(JobFailure{
                         "the worker's reply was cut off, most likely because its model ran out of context",
                         FailureCode::BudgetExceeded, false}),
                     true});
    cases.push_back({"broke off", worker_text_reply("{", "error"),
                     std::unexpected(JobFailure{"the worker's reply broke off", FailureCode::Failed, false}),
                     true});
    // Reading the prompt is no reply: the server counts as silent.
    ScriptedAnswer reading = testing::openai_stream_answer(
        {{{"prompt_progress", {{"processed", 10}, {"total", 100}, {"cache", 0}}}}}, false);
    // After the progress line nothing more comes, so the run ends by the 400 ms limit.
    reading.body.push_back(testing::BodyAction::stall());
    cases.push_back(
        {"only prompt progress", reading, std::unexpected(silent_server_failure("w1 on lab")), false});

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.enqueue(kWorkerOpenAiChat, c.answer);
        // The flag is shared by the runs, and a true left from the case before would hide a run
        // that did not set it.
        replied_->store(false);
        JobRun run = job(storage::JobType::SummarizeFile, false);
        EXPECT_EQ(turns(run), c.expected);
        EXPECT_EQ(replied_->load(), c.replied);
    }
    // The server notices a closed connection only some time after the client drops it, so the
    // check has to wait until it is idle.
    ASSERT_TRUE(server_.wait_for_idle(5000ms));
    // Index 1 is the "one byte over" case, as the case before it takes a single request.
    EXPECT_TRUE(chats()[1].client_closed_early);
}

TEST_F(WorkerTurns, AModelSeenReasoningIsNotedOnce) {
    // The reasoning comes before the text and must not become part of the answer, which stays
    // "{}".
    const ScriptedAnswer reasoning = testing::openai_stream_answer(
        {{{"choices", {{{"delta", {{"reasoning_content", "hmm"}}}, {"finish_reason", nullptr}}}}},
         worker_content_chunk("{}"),
         worker_finish_chunk("stop")});
    server_.enqueue(kWorkerOpenAiChat, reasoning);
    server_.enqueue(kWorkerOpenAiChat, reasoning);
    for (int i = 0; i < 2; ++i) {
        JobRun run = job(storage::JobType::SummarizeFile, false);
        EXPECT_EQ(turns(run), Turns("{}"));
    }
    // Two replies with reasoning, one event: only the first sighting of this model is announced.
    EXPECT_EQ(events_of("providers_changed").size(), 1u);
    // The row is there: adding it again adds nothing.
    auto db = state_->db.lock();
    EXPECT_EQ(storage::insert_reasoning_seen(db->connection, "lab", "w1"), false);
}

}  // namespace
}  // namespace tavlen::app
