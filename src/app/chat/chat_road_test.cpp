// One message's whole road through the program, as the page drives it: a chat with full access answers
// through a read, an edit and a command the user approves, once in each protocol.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <signal.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/chat/scripted_chat_fixture.hpp"
#include "core/landlock.hpp"
#include "testing/git_fixture.hpp"
#include "testing/invoke_driver.hpp"
#include "testing/model_server_presets.hpp"
#include "testing/probes.hpp"
#include "testing/scripted_server.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using scripted_chat::call_delta;
using scripted_chat::chunk;

// Drives the program as a separate process against a scripted model server, then judges its event
// lines, the files it changed, the records it stored and the requests the server received.
// `script_reply` queues the same four answers in either wire format, so the parameterised test
// holds both protocols to one set of expectations. The answers have to be queued before the
// message is sent, because each model request of the reply takes the next one. The crash tests
// share `run_command_then_end_the_program`, which learns process ids from a file the command
// writes and watches those processes after the program has ended.
struct RoadProtocol {
    const char* name;
    bool ollama;
};

// The four answers of the reply: think, say a word and read the file; edit it; count its lines; done.
void script_reply(tavlen::testing::ScriptedServer& server, bool ollama) {
    if (ollama) {
        // Builds one line of a streamed answer. A message without text still gets an empty
        // `content`, and `done_reason` goes only on the closing line.
        const auto line = [](json message, bool done = false) {
            message["role"] = "assistant";
            if (!message.contains("content")) message["content"] = "";
            json out = {{"model", "m"}, {"message", message}, {"done", done}};
            if (done) out["done_reason"] = "stop";
            return out;
        };
        // Arguments travel here as a JSON object, while the other protocol's `calling` dumps them
        // into a string.
        const auto calling = [&](const char* name, json args) {
            return tavlen::testing::ollama_lines_answer(
                {line({{"tool_calls", json::array({{{"function", {{"name", name}, {"arguments", args}}}}})}}),
                 line(json::object(), true)});
        };
        server.enqueue(
            scripted_chat::kOllamaChat,
            tavlen::testing::ollama_lines_answer(
                {line({{"thinking", "The notes need reading."}}), line({{"content", "Reading them."}}),
                 line({{"tool_calls", json::array({{{"function",
                                                     {{"name", "workspace_read"},
                                                      {"arguments", {{"path", "notes.txt"}}}}}}})}}),
                 line(json::object(), true)}));
        server.enqueue(
            scripted_chat::kOllamaChat,
            calling("edit_file", {{"path", "notes.txt"}, {"old_text", "beta"}, {"new_text", "BETA"}}));
        server.enqueue(scripted_chat::kOllamaChat,
                       calling("run_command", {{"program", "wc"}, {"args", {"-l", "notes.txt"}}}));
        // The text comes in two pieces on purpose: "Do" starts at offset 0 and "ne." at offset 2,
        // which gives the test's offset check a value other than zero to compare.
        server.enqueue(scripted_chat::kOllamaChat, tavlen::testing::ollama_lines_answer(
                                                       {line({{"content", "Do"}}), line({{"content", "ne."}}),
                                                        line(json::object(), true)}));
        return;
    }
    // This protocol carries the arguments as a string of JSON, hence `args.dump()`, and gives each
    // call an id that its result must name again.
    const auto calling = [](const char* id, const char* name, const json& args) {
        return tavlen::testing::openai_stream_answer(
            {chunk(call_delta(0, id, name, args.dump())), chunk(json::object(), "tool_calls")});
    };
    // The id "c1" comes back as `tool_call_id` in the second request, where the test looks for it.
    server.enqueue(
        scripted_chat::kOpenAiChat,
        tavlen::testing::openai_stream_answer(
            {chunk({{"reasoning_content", "The notes need reading."}}), chunk({{"content", "Reading them."}}),
             chunk(call_delta(0, "c1", "workspace_read", R"({"path":"notes.txt"})")),
             chunk(json::object(), "tool_calls")}));
    server.enqueue(
        scripted_chat::kOpenAiChat,
        calling("e1", "edit_file", {{"path", "notes.txt"}, {"old_text", "beta"}, {"new_text", "BETA"}}));
    server.enqueue(scripted_chat::kOpenAiChat,
                   calling("r1", "run_command", {{"program", "wc"}, {"args", {"-l", "notes.txt"}}}));
    server.enqueue(scripted_chat::kOpenAiChat, tavlen::testing::openai_stream_answer(
                                                   {chunk({{"content", "Do"}}), chunk({{"content", "ne."}}),
                                                    chunk(json::object(), "stop")}));
}

class ChatRoad : public ::testing::TestWithParam<RoadProtocol> {};

// The reply of a call the test makes and waits for, past any events.
json road_call(tavlen::testing::InvokeSession& session, const std::string& name, const json& args) {
    // The expectation is not fatal: a reply without "ok" fails the test but yields null here, and
    // the caller carries on.
    const json reply = json::parse(session.call(name, args.dump()));
    EXPECT_TRUE(reply.contains("ok")) << name << ": " << reply.dump();
    return reply.value("ok", json());
}

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string road_file_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_P(ChatRoad, AMessageIsAnsweredThroughToolsTheUserApproves) {
    const bool ollama = GetParam().ollama;
    tavlen::testing::GitSandbox sandbox;
    const fs::path repo = sandbox.make_repo("project");
    sandbox.commit_file(repo, "notes.txt", "alpha\nbeta\n");
    tavlen::testing::ScriptedServer server;
    server.load_script(ollama ? tavlen::testing::ollama_preset({tavlen::testing::OllamaModel{.name = "m"}})
                              : tavlen::testing::openai_preset(std::vector<std::string>{"m"}));
    script_reply(server, ollama);
    const fs::path data = sandbox.root() / "data";

    tavlen::testing::InvokeSession session(TAVLEN_INVOKE, data);
    const json provider = road_call(session, "create_provider",
                                    {{"input",
                                      {{"name", "Lab"},
                                       {"kind", ollama ? "ollama" : "open_ai_compatible"},
                                       {"base_url", ollama ? server.base_url() : server.base_url() + "v1"},
                                       {"allow_public", false}}}});
    const json workspace = road_call(session, "open_workspace_path", {{"path", repo.string()}});
    const json chat = road_call(session, "create_session",
                                {{"workspaceId", workspace["id"]},
                                 {"providerId", provider["id"]},
                                 {"modelId", "m"},
                                 {"mode", "chat"},
                                 {"access", "agent"},
                                 {"skills", json::array()}});
    // With manual approval the edit and the command wait for a decision. The read does not: its
    // stored decision is expected to be "auto" further down.
    road_call(session, "set_session_approval", {{"sessionId", chat["id"]}, {"approval", "manual"}});
    // Sent without waiting for its reply, since the run can only go on once the approvals below
    // are answered from the event stream.
    session.send("send_message", json{{"sessionId", chat["id"]}, {"content", "Make beta loud."}}.dump());
    int approved = 0;
    // The predicate does the user's part: each action that awaits approval is approved as its
    // event arrives. The wait ends at the second, the command, after the edit. `substr(6)` drops
    // the "event " prefix.
    session.wait_for([&](const std::string& line) {
        if (!line.starts_with("event ")) return false;
        const json e = json::parse(line.substr(6))["event"];
        if (e["type"] == "tool_action_updated" && e["action"]["status"] == "awaiting_approval") {
            session.send("decide_action", json{{"actionId", e["action"]["id"]}, {"approve", true}}.dump());
            ++approved;
        }
        return approved == 2;
    });
    const auto run = session.finish();
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(road_file_text(repo / "notes.txt"), "alpha\nBETA\n");

    // The events: text offsets carried piece by piece, the edit's road to done and what it changed, one
    // chat_finished per step.
    std::vector<json> events;
    // `run.lines` holds the session's output from its start, including the lines `wait_for` has
    // already looked at, so the edit's first status is found here too.
    for (const auto& line : run.lines)
        if (line.starts_with("event ")) events.push_back(json::parse(line.substr(6))["event"]);
    std::map<std::string, std::size_t> text_so_far;
    std::vector<std::string> edit_road;
    bool edit_done = false;
    int finished = 0;
    for (const json& e : events) {
        const std::string type = e["type"];
        if (type == "chat_delta") {
            const std::string message = e["message_id"];
            // The map starts an unseen message at 0. For the last answer, "Do" must claim offset 0
            // and "ne." offset 2, after which the total stands at 5.
            EXPECT_EQ(e["content_at"].get<std::size_t>(), text_so_far[message]) << e.dump();
            text_so_far[message] += e["content"].get<std::string>().size();  // ASCII: bytes are UTF-16 units
        } else if (type == "tool_action_updated" && e["action"]["tool"] == "edit_file") {
            edit_road.push_back(e["action"]["status"]);
            // True only from the edit's "done" until the next tool update, so a change event is
            // put down to the edit only when it falls in that gap.
            edit_done = e["action"]["status"] == "done";
        } else if (type == "tool_action_updated") {
            edit_done = false;  // what follows belongs to the next call
        } else if (edit_done && (type == "files_changed" || type == "git_changed")) {
            edit_road.push_back(type == "files_changed" ? "files_changed " + e["paths"].dump() : type);
        } else if (type == "chat_finished") {
            ++finished;
        }
    }
    // The whole list is compared, so a repeated status, a missing event or `git_changed` ahead of
    // `files_changed` fails as well.
    EXPECT_EQ(edit_road, (std::vector<std::string>{"awaiting_approval", "running", "done",
                                                   R"(files_changed ["notes.txt"])", "git_changed"}));
    EXPECT_EQ(finished, 4);

    const auto after =
        tavlen::testing::run_invoke(TAVLEN_INVOKE, data,
                                    "list_actions\t" + json{{"sessionId", chat["id"]}}.dump() +
                                        "\nlist_messages\t" + json{{"sessionId", chat["id"]}}.dump() + "\n");
    ASSERT_EQ(after.exit_code, 0) << after.err;
    const json actions = json::parse(after.lines.at(0))["ok"];
    // Fatal, because the lines below index the three actions.
    ASSERT_EQ(actions.size(), 3u) << actions.dump();
    EXPECT_EQ(actions[0]["tool"], "workspace_read");
    EXPECT_EQ(actions[0]["status"], "done");
    EXPECT_EQ(actions[0]["decision"], "auto");
    EXPECT_EQ(actions[0]["result"], "notes.txt (2 lines)");
    EXPECT_EQ(actions[1]["tool"], "edit_file");
    EXPECT_EQ(actions[1]["decision"], "approved");
    // The sign before the second 1 is U+2212, the minus sign, not a hyphen. Replacing "beta" with
    // "BETA" counts as one line added and one removed.
    EXPECT_EQ(actions[1]["result"],
              "Applied: notes.txt (+1 \u2212"
              "1)");
    EXPECT_EQ(actions[1]["preview"]["kind"], "patch");
    EXPECT_EQ(actions[2]["tool"], "run_command");
    EXPECT_EQ(actions[2]["decision"], "approved");
    // Searched in the raw line, so the order of the keys and the lack of spaces are checked along
    // with the values.
    EXPECT_NE(after.lines[0].find(
                  R"("preview":{"kind":"command","program":"wc","args":["-l","notes.txt"],"cwd":"."})"),
              std::string::npos);
    // The duration differs from run to run, so only its form is fixed: digits, a point and one
    // decimal.
    EXPECT_TRUE(std::regex_match(actions[2]["result"].get<std::string>(),
                                 std::regex(R"(^exit code 0 in [0-9]+\.[0-9] s$)")))
        << actions[2]["result"];

    const json messages = json::parse(after.lines.at(1))["ok"];
    // One message from the user and one from the assistant for each of the four answers; tool
    // results are not listed as messages of their own.
    ASSERT_EQ(messages.size(), 5u) << messages.dump();
    EXPECT_EQ(messages[0]["role"], "user");
    EXPECT_EQ(messages[1]["reasoning"], "The notes need reading.");
    EXPECT_EQ(messages[4]["content"], "Done.");
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(messages[i]["status"], "complete") << i;

    // The second request answers the read with the file's text.
    std::vector<json> bodies;
    const auto route = ollama ? scripted_chat::kOllamaChat : scripted_chat::kOpenAiChat;
    // Requests to other routes are left out. A body that isn't JSON is kept as null, so it still
    // counts towards the four.
    for (const auto& r : server.requests())
        if (r.method == route.method && r.path == route.path) bodies.push_back(r.json.value_or(json()));
    ASSERT_EQ(bodies.size(), 4u);
    // Request n carries the result of the call made in answer n - 1, counting from 0: `bodies[1]`
    // ends with the read's result and `bodies[3]` with the command's.
    const json& tool_message = bodies[1]["messages"].back();
    EXPECT_EQ(tool_message["role"], "tool");
    EXPECT_NE(tool_message["content"].get<std::string>().find("alpha\nbeta"), std::string::npos)
        << tool_message.dump();
    // The Ollama script gives its calls no ids, so there is none to compare.
    if (!ollama) EXPECT_EQ(tool_message["tool_call_id"], "c1");
    // What the model read of the command.
    const std::string command_result = bodies[3]["messages"].back()["content"];
    EXPECT_TRUE(command_result.starts_with("exit code 0\n--- stdout ---\n")) << command_result;
}

// A command that leaves processes behind, in its group, in a session of their own and orphaned by a double
// fork, running when the program is killed outright (`quits` false) or quits as a logout makes it.
void run_command_then_end_the_program(bool quits) {
    tavlen::testing::GitSandbox sandbox;
    const fs::path repo = sandbox.make_repo("project");
    // `$member` stays in the script's group. The second child starts a new session, forks again
    // and exits, which orphans the daemon; the daemon's pid comes back through the pipe. The ids
    // are written to `pids.tmp` and renamed, so whoever sees `pids` sees it complete.
    sandbox.commit_file(repo, "spawn.pl",
                        "use POSIX ();\n"
                        "my $member = fork();\n"
                        "if ($member == 0) { sleep 300; exit 0; }\n"
                        "pipe(my $r, my $w);\n"
                        "if (fork() == 0) { POSIX::setsid(); if (fork() == 0) { close $r; print $w \"$$\\n\"; close $w; sleep 300; exit 0; } exit 0; }\n"
                        "close $w; my $daemon = <$r>; chomp $daemon;\n"
                        "open(my $f, '>', 'pids.tmp'); print $f \"$$ $member $daemon $ENV{TMPDIR}\\n\"; close $f;\n"
                        "rename('pids.tmp', 'pids');\n"
                        "sleep 300;\n");
    tavlen::testing::ScriptedServer server;
    server.load_script(tavlen::testing::openai_preset(std::vector<std::string>{"m"}));
    // The timeout of 600 seconds outlasts the script's sleeps of 300, so it can't be what ends the
    // command. One answer is enough, as the program ends while the command runs.
    server.enqueue(scripted_chat::kOpenAiChat,
                   tavlen::testing::openai_stream_answer(
                       {chunk(call_delta(0, "r1", "run_command",
                                         json{{"program", "perl"}, {"args", {"spawn.pl"}}, {"timeout_seconds", 600}}.dump())),
                        chunk(json::object(), "tool_calls")}));
    const fs::path data = sandbox.root() / "data";

    // Declared outside the session's block because they are checked after it. An id that can't be
    // read stays -1 and is stopped by `ASSERT_GT`; it must never reach `kill`, where -1 addresses
    // every process the user may signal.
    std::vector<pid_t> pids(3, -1);
    std::string temp;
    {
        tavlen::testing::InvokeSession session(TAVLEN_INVOKE, data);
        const json provider = road_call(session, "create_provider",
                                        {{"input",
                                          {{"name", "Lab"},
                                           {"kind", "open_ai_compatible"},
                                           {"base_url", server.base_url() + "v1"},
                                           {"allow_public", false}}}});
        const json workspace = road_call(session, "open_workspace_path", {{"path", repo.string()}});
        const json chat = road_call(session, "create_session",
                                    {{"workspaceId", workspace["id"]},
                                     {"providerId", provider["id"]},
                                     {"modelId", "m"},
                                     {"mode", "chat"},
                                     {"access", "agent"},
                                     {"skills", json::array()}});
        // With "bypass" the command starts without a decision, so nothing has to answer an
        // approval here.
        road_call(session, "set_session_approval", {{"sessionId", chat["id"]}, {"approval", "bypass"}});
        session.send("send_message", json{{"sessionId", chat["id"]}, {"content", "Run it."}}.dump());
        ASSERT_TRUE(session.wait_for([](const std::string& line) {
            if (!line.starts_with("event ")) return false;
            const json e = json::parse(line.substr(6))["event"];
            return e["type"] == "tool_action_updated" && e["action"]["tool"] == "run_command" &&
                   e["action"]["status"] == "running";
        }));
        // The script names its pid, its members' and its temporary folder once all of them run.
        for (int i = 0; i < 6000 && !fs::exists(repo / "pids"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::istringstream noted(road_file_text(repo / "pids"));
        noted >> pids[0] >> pids[1] >> pids[2] >> temp;
        for (pid_t pid : pids) {
            ASSERT_GT(pid, 0);
            ASSERT_TRUE(tavlen::testing::process_alive(pid));
        }
        if (quits) {
            session.signal(SIGTERM);
            session.finish();
        }
    }  // the session ends the program with SIGKILL

    // Every process of the command, the daemons among them, ends with the program.
    for (pid_t pid : pids) {
        // Up to 30 seconds for each process, 90 for the three, well short of the 300 they sleep,
        // so one that merely ran out its sleep can't pass as ended.
        for (int i = 0; i < 3000 && tavlen::testing::process_alive(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(tavlen::testing::process_alive(pid)) << pid << " outlived the program";
        // A survivor has already failed the test; it is killed so that it doesn't sleep on
        // afterwards.
        if (tavlen::testing::process_alive(pid)) ::kill(pid, SIGKILL);
    }

    // The confined call's private temporary folder goes at the latest with the next start's settlement;
    // a program killed outright leaves it until then.
    if (core::landlock_abi() > 0) ASSERT_TRUE(temp.starts_with(fs::temp_directory_path().string())) << temp;
    // Shows that the folder outlived the kill, so its absence at the end is the work of the next
    // start.
    if (!quits && !temp.empty()) EXPECT_TRUE(fs::exists(temp)) << "nothing is left for the settlement to remove";
    if (!temp.empty() && fs::exists(temp)) {
        // Any call would do: starting on the same data folder is what matters.
        const auto restarted = tavlen::testing::run_invoke(TAVLEN_INVOKE, data, "app_info\t{}\n");
        ASSERT_EQ(restarted.exit_code, 0) << restarted.err;
    }
    if (!temp.empty()) EXPECT_FALSE(fs::exists(temp)) << "the command's temporary folder was left behind";
}

TEST(ChatRoadCrash, AKilledProgramLeavesNoCommandRunningNorItsTemporaryFolder) {
    run_command_then_end_the_program(false);
}

TEST(ChatRoadCrash, AProgramThatQuitsLeavesNoCommandRunning) { run_command_then_end_the_program(true); }

// The name function supplies the test's suffix, for which GoogleTest takes only letters, digits
// and underscores, so `name` can hold no spaces or hyphens.
INSTANTIATE_TEST_SUITE_P(Protocols, ChatRoad,
                         ::testing::Values(RoadProtocol{"OpenAiCompatible", false},
                                           RoadProtocol{"Ollama", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavlen::app
