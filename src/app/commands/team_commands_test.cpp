// The team setup commands through tavlen-invoke as the Team page calls them, against a real database
// file and scripted model servers on loopback.

#include "app/commands/team_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/job_records.hpp"
#include "storage/database.hpp"
#include "storage/providers.hpp"
#include "testing/invoke_driver.hpp"
#include "testing/model_server_presets.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tavlen::testing::ScriptedServer;

// The whole line tavlen-invoke prints for the event. reply() compares complete lines with it, so a
// change in key order or version would make an event pass for a reply and leave the count short.
constexpr std::string_view kTeamChanged = R"(event {"version":1,"event":{"type":"team_changed"}})";

// One input line for tavlen-invoke: the command, a tab, the arguments as compact JSON, a newline.
// dump() escapes tabs and newlines inside values, so a nickname holding a tab can't split the
// line. Such lines can be joined to make several calls in one run.
std::string team_call(const char* command, const json& args) {
    return fmt::format("{}\t{}\n", command, args.dump());
}

json worker_args(const std::string& model, bool available = true) {
    return {{"providerId", "P"}, {"modelId", model}, {"available", available}};
}

json nickname_args(const std::string& model, const json& nickname) {
    return {{"providerId", "P"}, {"modelId", model}, {"nickname", nickname}};
}

// Each test has a temporary directory and a model server of its own. A test runs tavlen-invoke
// many times over the same data directory, so a setting seen by a later call has outlived the run
// that made it.
class TeamCommands : public ::testing::Test {
  protected:
    TeamCommands() { lab_.load_script(tavlen::testing::openai_preset(std::vector<std::string>{"a", "b"})); }

    fs::path data() const { return dir_.path() / "data"; }

    // The replies and events of one run of tavlen-invoke.
    std::vector<std::string> invoke(const std::string& input) {
        auto r = tavlen::testing::run_invoke(TAVLEN_INVOKE, data(), input);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.lines;
    }
    // The one reply of a call, after checking how many team_changed events came with it.
    std::string reply(const std::string& input, std::size_t events) {
        // Fits input with one call: the last line that isn't the event wins, so with two calls the
        // first reply would be lost. With no reply at all the result is an empty string, which
        // then fails the caller's comparison.
        const auto lines = invoke(input);
        std::size_t seen = 0;
        std::string out;
        for (const auto& line : lines) {
            if (line == kTeamChanged)
                ++seen;
            else
                out = line;
        }
        EXPECT_EQ(seen, events) << input;
        return out;
    }
    // Creates the data directory first, because this runs before tavlen-invoke has had a chance
    // to. The database is closed again on return, before the next run opens it. A failed ASSERT
    // here leaves only this helper; the test itself goes on.
    void add_provider(const std::string& id, const std::string& name, storage::ProviderKind kind,
                      const std::string& base_url) {
        fs::create_directories(data());
        auto db = storage::open_database(data() / "tavlen.sqlite");
        ASSERT_TRUE(db);
        ASSERT_TRUE(storage::insert_provider(db->connection, id, name, kind, base_url,
                                             storage::ProviderScope::Loopback));
    }
    // Writes rows straight into the tables, past the checks the commands make, for states a test
    // can't or needn't reach through them. Several statements may be given, separated by
    // semicolons.
    void sql(const std::string& statements) {
        auto db = storage::open_database(data() / "tavlen.sqlite");
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->connection.execute_batch(statements));
    }
    void add_lab() {
        add_provider("P", "Lab", storage::ProviderKind::OpenAiCompatible, lab_.base_url() + "v1");
    }

    ScriptedServer lab_;
    tavlen::testing::TempDir dir_;
};

TEST_F(TeamCommands, LeaderAndWorkersKeepTheTeamOrder) {
    add_lab();
    EXPECT_EQ(reply(team_call("set_team_worker", worker_args("a")), 1), R"({"ok":null})");
    EXPECT_EQ(reply(team_call("set_team_worker", worker_args("b")), 1), R"({"ok":null})");
    // Adding a again succeeds and still sends the event, but makes no second entry: the lists
    // below hold a once.
    EXPECT_EQ(reply(team_call("set_team_worker", worker_args("a")), 1), R"({"ok":null})");

    const std::string a = R"({"provider_id":"P","model_id":"a"})";
    const std::string b = R"({"provider_id":"P","model_id":"b"})";
    // The cases run in order, each on the team the one before it left: workers a, b; then a leads
    // and b remains; then b leads and a remains. The last case shows that b lost its place as a
    // worker when it became leader and wasn't merely hidden, since it doesn't come back once there
    // is no leader.
    const struct {
        const char* name;
        json args;
        std::string expected;
    } cases[] = {
        {"a leads, b stays a worker",
         {{"leader", {{"provider_id", "P"}, {"model_id", "a"}}}},
         R"({"ok":{"leader":)" + a + R"(,"workers":[)" + b + R"(],"profiles":[]}})"},
        {"b leads, a goes back to the workers",
         {{"leader", json::array({"P", "b"})}},
         R"({"ok":{"leader":)" + b + R"(,"workers":[)" + a + R"(],"profiles":[]}})"},
        {"the same leader again changes nothing",
         {{"leader", {{"provider_id", "P"}, {"model_id", "b"}}}},
         R"({"ok":{"leader":)" + b + R"(,"workers":[)" + a + R"(],"profiles":[]}})"},
        {"no leader: b does not become a worker", json::object(),
         R"({"ok":{"leader":null,"workers":[)" + a + R"(],"profiles":[]}})"},
    };
    // One event is expected for each call, also for the one that names the leader already set.
    for (const auto& c : cases)
        EXPECT_EQ(reply(team_call("set_team_leader", c.args), 1), c.expected) << c.name;

    // Taken before the refused calls and compared after them, to show that none of them wrote
    // anything.
    const std::string unchanged = reply("team_config\t{}\n", 0);
    const struct {
        std::string args;  // as sent, so that a key may come twice
        std::string expected;
    } refusals[] = {
        {R"({"leader":{"provider_id":"P"}})", "missing field `model_id`"},
        {R"({"leader":{"provider_id":"P","model_id":"a","model_id":"b"}})", "duplicate field `model_id`"},
        {R"({"leader":["P"]})", "invalid length 1, expected struct ModelRef with 2 elements"},
        {R"({"leader":"P"})", "invalid type: string \"P\", expected struct ModelRef"},
    };
    // Arguments of the wrong shape are answered with a plain string under "error", while the
    // unknown provider below gets an object with code and message. The expected text goes through
    // dump() because one message contains quotes that must be escaped.
    for (const auto& r : refusals)
        EXPECT_EQ(
            reply("set_team_leader\t" + r.args + "\n", 0),
            (json{{"error", "invalid args `leader` for command `set_team_leader`: " + r.expected}}.dump()));
    EXPECT_EQ(
        reply(team_call("set_team_leader", {{"leader", {{"provider_id", "gone"}, {"model_id", "a"}}}}), 0),
        R"({"error":{"code":"not_found","message":"provider not found"}})");
    EXPECT_EQ(reply("team_config\t{}\n", 0), unchanged);
    EXPECT_EQ(
        reply(team_call("set_team_worker", {{"providerId", "gone"}, {"modelId", "a"}, {"available", true}}),
              0),
        R"({"error":{"code":"not_found","message":"provider not found"}})");
    // Taking out a model that was never a worker is no error, and the event is sent all the same.
    EXPECT_EQ(reply(team_call("set_team_worker", worker_args("zz", false)), 1), R"({"ok":null})");
}

TEST_F(TeamCommands, NicknamesAreTrimmedCheckedAndUnique) {
    add_lab();
    add_provider("Q", "Attic", storage::ProviderKind::OpenAiCompatible, lab_.base_url() + "v1");
    // Both calls go through one run. invoke() is used because reply() would keep just the second
    // answer; here only the exit code is checked.
    invoke(team_call("set_team_worker", worker_args("a")) + team_call("set_team_worker", worker_args("b")));
    // The trimming shows in the first case below, whose refusal quotes the stored name as Ada,
    // without the spaces.
    EXPECT_EQ(reply(team_call("set_model_nickname", nickname_args("a", "  Ada  ")), 1), R"({"ok":null})");

    std::string many_e;
    // The letter takes two bytes in UTF-8, so 32 of them are 64 bytes and still accepted, while
    // one more is refused: the limit counts characters, not bytes.
    for (int i = 0; i < 32; ++i) many_e += "é";
    // The order matters: an accepted name replaces the one b had, a refused one leaves it. So b
    // goes through its own id, the 32 letters and Bea, and ends as c, which the list further down
    // expects. ADA is refused although a is called Ada, so letter case doesn't make a name
    // different.
    const struct {
        const char* model;
        json nickname;
        std::string refusal;  // empty: accepted
    } cases[] = {
        {"b", "ADA", "a on Lab is already called Ada"},
        {"b", "a", "a is another model's id"},
        {"b", "b", ""},
        {"b", many_e, ""},
        {"b", many_e + "é", "a nickname can be at most 32 characters"},
        {"b", "Ad\u0007a", "a nickname can't contain control characters"},
        {"b", "\tBea\t", ""},
        {"b", "Ada\u2066", "a nickname can't contain invisible or text-direction characters"},
        {"b", "Ada\U000E0041", "a nickname can't contain invisible or text-direction characters"},
        {"b", "Z\u200Bz", "a nickname can't contain invisible or text-direction characters"},
        {"c", "x", ""},  // a model outside the team may carry a nickname
        {"b", "c", ""},  // the id of a model outside the team is free
    };
    for (const auto& c : cases) {
        // A refused nickname must not send the event, as nothing changed.
        const auto line = reply(team_call("set_model_nickname", nickname_args(c.model, c.nickname)),
                                c.refusal.empty() ? 1 : 0);
        const std::string expected =
            c.refusal.empty() ? R"({"ok":null})"
                              : json{{"error", {{"code", "storage"}, {"message", c.refusal}}}}.dump();
        EXPECT_EQ(line, expected) << c.nickname.dump();
    }
    // The same name on another server is refused naming that server; once that server is gone, naming it so.
    EXPECT_EQ(
        reply(team_call("set_model_nickname", {{"providerId", "Q"}, {"modelId", "a"}, {"nickname", "ada"}}),
              0),
        R"({"error":{"code":"storage","message":"a on Lab is already called Ada"}})");

    // The same clash from the other side: a model can't join the team while its id is another
    // model's nickname, again without regard to case. Once a's nickname is cleared below, the same
    // call is accepted.
    EXPECT_EQ(reply(team_call("set_team_worker", worker_args("ADA")), 0),
              R"({"error":{"code":"storage","message":"ADA is a's nickname; change that nickname first"}})");
    // A nickname of nothing but spaces and tabs is trimmed to nothing, which clears it. As a has
    // no other profile setting, it is gone from the list that follows, which holds just b and c.
    EXPECT_EQ(reply(team_call("set_model_nickname", nickname_args("a", " \t ")), 1), R"({"ok":null})");
    EXPECT_EQ(
        reply("model_profiles\t{}\n", 0),
        R"({"ok":[{"provider_id":"P","model_id":"b","nickname":"c","assigned_jobs":null,"direct_edits":false},)"
        R"({"provider_id":"P","model_id":"c","nickname":"x","assigned_jobs":null,"direct_edits":false}]})");
    EXPECT_EQ(reply(team_call("set_team_worker", worker_args("ADA")), 1), R"({"ok":null})");
    // Gives a nickname to a model that is neither leader nor worker. The call below is still
    // refused, so a name counts as taken even when its model is outside the team.
    sql("DELETE FROM providers WHERE id = 'Q'; INSERT INTO model_profiles (provider_id, model_id, nickname) "
        "VALUES ('P', 'old', 'Nan');");
    EXPECT_EQ(reply(team_call("set_model_nickname",
                              {{"providerId", "P"}, {"modelId", "gone"}, {"nickname", "NAN"}}),
                    0),
              R"({"error":{"code":"storage","message":"old on Lab is already called Nan"}})");
}

TEST_F(TeamCommands, AssignedJobsAreNormalised) {
    add_lab();
    // The auto return type copies the list out of the parsed document, which is destroyed when the
    // lambda returns; returning a reference would leave it dangling.
    const auto profiles = [&] { return json::parse(reply("model_profiles\t{}\n", 0))["ok"]; };
    // Sent as code_task, summarize_file, code_task and stored as summarize_file, code_task: the
    // repeat is dropped and the order sent isn't kept.
    EXPECT_EQ(reply(team_call("set_worker_jobs", {{"providerId", "P"},
                                                  {"modelId", "a"},
                                                  {"jobs", {"code_task", "summarize_file", "code_task"}}}),
                    1),
              R"({"ok":null})");
    EXPECT_EQ(profiles()[0]["assigned_jobs"].dump(), R"(["summarize_file","code_task"])");

    // An empty list is refused because it would leave the worker no job; null, further down, is
    // the way to allow any job.
    EXPECT_EQ(
        reply(team_call("set_worker_jobs", {{"providerId", "P"}, {"modelId", "a"}, {"jobs", json::array()}}),
              0),
        R"({"error":{"code":"storage","message":"choose at least one job, or let it take any job"}})");
    // The provider doesn't exist either, yet the job name is what gets reported: names are checked
    // before the provider is looked up. They are case-sensitive, and with review_diff spelt right
    // the next call reaches the provider check.
    const auto unknown = reply(
        team_call("set_worker_jobs", {{"providerId", "gone"}, {"modelId", "a"}, {"jobs", {"Review_diff"}}}),
        0);
    EXPECT_NE(unknown.find("unknown variant `Review_diff`"), std::string::npos) << unknown;
    EXPECT_EQ(reply(team_call("set_worker_jobs",
                              {{"providerId", "gone"}, {"modelId", "a"}, {"jobs", {"review_diff"}}}),
                    0),
              R"({"error":{"code":"not_found","message":"provider not found"}})");

    // With null the profile has no setting left, so it disappears from the list instead of staying
    // as an empty row.
    EXPECT_EQ(
        reply(team_call("set_worker_jobs", {{"providerId", "P"}, {"modelId", "a"}, {"jobs", nullptr}}), 1),
        R"({"ok":null})");
    EXPECT_EQ(profiles(), json::array());
}

TEST_F(TeamCommands, ModelsAndDirectEditsComeFromTheServer) {
    ScriptedServer ollama;
    ollama.load_script(tavlen::testing::ollama_preset(
        {{"chat:7b", json::object(), json{{"capabilities", {"completion", "tools"}}}},
         {"plain:1b", json::object(), std::nullopt}}));
    add_provider("O", "Lab", storage::ProviderKind::Ollama, ollama.base_url());
    // Records a passed tool test for chat:7b without running one; plain:1b gets no record. The
    // insert names no columns, so it must give a value for every column of the table and needs
    // changing when one is added.
    sql("INSERT INTO model_checks VALUES ('O', 'chat:7b', 1, 'called the tool', "
        "'2026-01-02T03:04:05.006Z');");

    const auto listed = json::parse(reply(team_call("team_models", {{"providerId", "O"}}), 0))["ok"];
    ASSERT_EQ(listed.size(), 2u) << listed;
    EXPECT_EQ(listed[0]["id"], "chat:7b");
    EXPECT_EQ(listed[0]["tool_test"]["passed"], true);
    // A model that was never tested has null here, which is different from a failed test.
    EXPECT_TRUE(listed[1]["tool_test"].is_null());
    // An unknown provider is invalid_input for this command but not_found for set_worker_direct at
    // the end of the test.
    EXPECT_EQ(reply(team_call("team_models", {{"providerId", "gone"}}), 0),
              R"({"error":{"code":"invalid_input","message":"provider not found"}})");

    const auto direct = [](const char* model, bool on) {
        return json{{"providerId", "O"}, {"modelId", model}, {"on", on}};
    };
    const std::string refused =
        R"({"error":{"code":"invalid_input","message":"it can only change files directly after passing the tool test"}})";
    // A model without a passed test and one the server doesn't have get the same refusal, and
    // neither sends the event.
    EXPECT_EQ(reply(team_call("set_worker_direct", direct("plain:1b", true)), 0), refused);
    EXPECT_EQ(reply(team_call("set_worker_direct", direct("missing", true)), 0), refused);
    EXPECT_EQ(reply(team_call("set_worker_direct", direct("chat:7b", true)), 1), R"({"ok":null})");
    EXPECT_EQ(json::parse(reply("model_profiles\t{}\n", 0))["ok"][0]["direct_edits"], true);

    // Turning direct edits off must work without asking the server anything, so the number of
    // requests it has seen has to stay the same across the call.
    const auto asked = ollama.requests().size();
    EXPECT_EQ(reply(team_call("set_worker_direct", direct("chat:7b", false)), 1), R"({"ok":null})");
    EXPECT_EQ(ollama.requests().size(), asked);
    EXPECT_EQ(reply("model_profiles\t{}\n", 0), R"({"ok":[]})");
    EXPECT_EQ(
        reply(team_call("set_worker_direct", {{"providerId", "gone"}, {"modelId", "a"}, {"on", false}}), 0),
        R"({"error":{"code":"not_found","message":"provider not found"}})");
}

TEST_F(TeamCommands, TrustIsListedAndReset) {
    add_lab();
    // Chosen so that each reset value differs from the stored one: a has a trusted and an
    // untrusted record, with shares of 50 and 25. The first is pinned as well, and b's record is
    // there to show that other models are left alone.
    sql("INSERT INTO trust_records (provider_id, model_id, job_type, level, runs, accepted_by_leader, "
        "total_latency_ms, timed_runs, last_run_at, pinned_by_user, streak, share) VALUES "
        "('P', 'a', 'code_task', 'trusted', 4, 3, 5000, 2, '2026-01-02T03:04:05.006Z', 1, 7, 50),"
        "('P', 'a', 'summarize_file', 'untrusted', 1, 0, 0, 0, NULL, 0, 0, 25),"
        "('P', 'b', 'review_diff', 'autonomous', 9, 9, 900, 9, NULL, 0, 12, 100);");
    const auto records = json::parse(reply("trust_records\t{}\n", 0))["ok"];
    ASSERT_EQ(records.size(), 3u);
    std::vector<std::string> keys;
    // Parsed a second time as ordered_json because the plain json type sorts its keys, and this
    // check is about the order in which they are sent.
    const auto in_order = nlohmann::ordered_json::parse(reply("trust_records\t{}\n", 0));
    for (const auto& [key, value] : in_order["ok"][0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"provider_id", "model_id", "job_type", "level", "runs",
                                              "accepted_by_leader", "rejected_by_leader", "rejected_by_user",
                                              "declined", "invalid", "avg_latency_ms", "last_run_at",
                                              "pinned_by_user", "streak", "failed_tests", "share"}));
    // The average is taken over the timed runs, not all runs: 5000 ms over 2 timed runs is 2500,
    // although the record counts 4 runs. With no timed run it is null, not zero.
    EXPECT_EQ(records[0]["avg_latency_ms"], 2500);
    EXPECT_TRUE(records[1]["avg_latency_ms"].is_null());

    const auto after =
        json::parse(reply(team_call("reset_trust", {{"providerId", "P"}, {"modelId", "a"}}), 1))["ok"];
    ASSERT_EQ(after.size(), 3u);
    // Both job types of a go to probation whether they stood above or below it, with streak 0 and
    // share 100. The run counts stay, and so does the pin, which doesn't protect the level from
    // the reset.
    for (int i : {0, 1}) {
        EXPECT_EQ(after[i]["level"], "probation");
        EXPECT_EQ(after[i]["streak"], 0);
        EXPECT_EQ(after[i]["share"], 100);
        EXPECT_EQ(after[i]["runs"], records[i]["runs"]);
        EXPECT_EQ(after[i]["accepted_by_leader"], records[i]["accepted_by_leader"]);
        EXPECT_EQ(after[i]["pinned_by_user"], records[i]["pinned_by_user"]);
    }
    EXPECT_EQ(after[2], records[2]);
    // Resetting a model without records changes nothing, but it still sends the event and answers
    // with the full list.
    EXPECT_EQ(
        json::parse(reply(team_call("reset_trust", {{"providerId", "none"}, {"modelId", "x"}}), 1))["ok"],
        after);
}

TEST_F(TeamCommands, BarriersSayWhatEachWorkerCannotTake) {
    ScriptedServer shop;
    shop.load_script(tavlen::testing::openai_preset(std::vector<std::string>{"boss", "text-embed", "chat"}));
    ScriptedServer down;
    // This server fails when asked for its models, so nothing is known about its worker far. The
    // expected answer has no row for far, and the failure doesn't spoil the rows of the other
    // server.
    down.set_default({"GET", "/v1/models"}, tavlen::testing::ScriptedAnswer::text(500, "boom"));
    add_provider("S", "Shop", storage::ProviderKind::OpenAiCompatible, shop.base_url() + "v1");
    add_provider("D", "Down", storage::ProviderKind::OpenAiCompatible, down.base_url() + "v1");
    // Makes boss leader and worker at once, which set_team_leader wouldn't leave behind; no
    // barrier is expected for it. The added_at texts give the workers their order, so text-embed
    // comes before chat in the answer.
    sql("INSERT INTO team_leader (id, provider_id, model_id) VALUES (1, 'S', 'boss');"
        "INSERT INTO team_workers (provider_id, model_id, added_at) VALUES ('S', 'boss', 't1'), "
        "('S', 'text-embed', 't2'), ('D', 'far', 't3'), ('S', 'chat', 't4');");

    json expected = json::array();
    // A model that isn't a chat model is kept from every job type, so it gets one row for each, in
    // the order of kAllJobTypes. The chat model is kept from two only, each for its own reason.
    // The order of the rows is part of the comparison.
    for (const auto type : agent::kAllJobTypes)
        expected.push_back({{"provider_id", "S"},
                            {"model_id", "text-embed"},
                            {"job_type", storage::to_text(type)},
                            {"reason", "it is not a chat model"}});
    expected.push_back({{"provider_id", "S"},
                        {"model_id", "chat"},
                        {"job_type", "find_usages"},
                        {"reason", "the job needs tools and it has not passed the tool test"}});
    expected.push_back({{"provider_id", "S"},
                        {"model_id", "chat"},
                        {"job_type", "review_diff"},
                        {"reason",
                         "the job needs reasoning and the server does not report it (assign Code review "
                         "to it on the Team page to use it anyway)"}});
    EXPECT_EQ(json::parse(reply("team_barriers\t{}\n", 0)), json({{"ok", expected}}));
}

}  // namespace
}  // namespace tavlen::app
