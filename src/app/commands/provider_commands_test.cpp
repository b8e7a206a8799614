// The provider commands driven through tavlen-invoke, as the window calls them, against scripted model
// servers on loopback and, for API keys, a real Secret Service in a private D-Bus session.

#include "app/commands/provider_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/commands/router.hpp"
#include "core/runtime.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "storage/database.hpp"
#include "storage/providers.hpp"
#include "testing/fake_shell.hpp"
#include "testing/invoke_fixture.hpp"
#include "testing/model_server_presets.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/write_refusal.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScriptedAnswer;
using testing::ScriptedServer;

// The driver prints this line before the reply of the command that caused it, so a successful
// create fills two places in r.lines: the event first, then the reply.
constexpr std::string_view kChanged = R"(event {"version":1,"event":{"type":"providers_changed"}})";

// Builds one call for the driver: command name, tab, JSON arguments, newline. dump() escapes tabs
// and newlines inside strings, so a value cannot break the line apart.
std::string input_line(const char* command, const json& input) {
    return fmt::format("{}\t{}\n", command, json{{"input", input}}.dump());
}

// allow_public is written even when false, because the command refuses input without it. The key
// is left out; tests that need one add api_key themselves, as text, null or an empty string.
json provider_input(const std::string& name, const std::string& kind, const std::string& base_url,
                    bool allow_public = false) {
    return json{{"name", name}, {"kind", kind}, {"base_url", base_url}, {"allow_public", allow_public}};
}

// The helpers write straight to the database file that the driver opens. Each opens its own
// connection and drops it on return, so none is still open when invoke runs.
class ProviderCommands : public tavlen::testing::InvokeTest<Json> {
protected:

    // Stores a provider row with a known id, as create_provider leaves it.
    void add_provider(const std::string& id, storage::ProviderKind kind, const std::string& base_url) {
        // A test may store rows before the driver has run once, so the folder may not exist yet;
        // an existing one is no error.
        fs::create_directories(data());
        auto db = storage::open_database(data() / "tavlen.sqlite");
        ASSERT_TRUE(db);
        // The id doubles as the name, and the scope is fixed to Loopback instead of being worked
        // out from the URL, so callers should pass loopback addresses.
        ASSERT_TRUE(storage::insert_provider(db->connection, id, id, kind, base_url, storage::ProviderScope::Loopback));
    }
    // A failed ASSERT here ends only this helper, not the calling test, which goes on with the
    // database as it was.
    void sql(const std::string& statements) {
        auto db = storage::open_database(data() / "tavlen.sqlite");
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->connection.execute_batch(statements));
    }
};

TEST_F(ProviderCommands, CreateChecksInputAndAsksBeforeAPublicAddress) {
    auto public_input = provider_input("X", "ollama", "http://203.0.113.5:11434");
    // The third call has both a blank name and a bad URL, so its reply shows that the name is
    // checked first. The fourth has a good name and gets as far as the URL check.
    auto r = invoke(input_line("create_provider", public_input) + "list_providers\t{}\n" +
                    input_line("create_provider", provider_input("   ", "ollama", "ftp://x")) +
                    input_line("create_provider", provider_input("Bad", "ollama", "ftp://x")));
    // Four calls give four lines: a refused create prints no event.
    ASSERT_EQ(r.lines.size(), 4u) << r.err;
    EXPECT_EQ(r.lines[0],
              R"({"error":{"code":"needs_confirmation","message":"this address is not on this computer, your network or your tailnet"}})");
    EXPECT_EQ(r.lines[1], R"({"ok":[]})");
    EXPECT_EQ(r.lines[2], R"({"error":{"code":"invalid_input","message":"give the provider a name"}})");
    EXPECT_TRUE(r.lines[3].starts_with(R"({"error":{"code":"invalid_input","message":"invalid endpoint URL: )")) << r.lines[3];

    // The same input as before with only the consent changed, so nothing else can explain why it
    // is accepted now.
    public_input["allow_public"] = true;
    auto lab = provider_input(" Lab ", "open_ai_compatible", "http://127.0.0.1:8080/v1/");
    // A null key, an empty key and a missing key all mean a provider without a key. No credential
    // store can be reached in this test, so treating one of them as a key to save would make the
    // create fail.
    lab["api_key"] = nullptr;
    auto empty_key = provider_input("beta", "ollama", "http://192.168.1.9:11434");
    empty_key["api_key"] = "";
    r = invoke(input_line("create_provider", public_input) + input_line("create_provider", lab) +
               input_line("create_provider", empty_key) +
               input_line("create_provider", provider_input("Gamma", "ollama", "http://100.64.0.7:11434")) +
               "list_providers\t{}\n");
    // Four creates print an event and a reply each, which makes eight lines, and the list adds the
    // ninth. Events sit at 0, 2, 4 and 6, replies at 1, 3, 5 and 7, the list at 8.
    ASSERT_EQ(r.lines.size(), 9u) << r.err;
    for (const int i : {0, 2, 4, 6}) EXPECT_EQ(r.lines[i], kChanged);
    const Json created = ok(r.lines[1]);
    // Json keeps the keys in the order of the reply, which this check depends on; the nlohmann
    // json used to build the input sorts them.
    std::vector<std::string> keys;
    for (const auto& [k, v] : created.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "kind", "base_url", "scope", "has_api_key", "created_at", "updated_at"}));
    EXPECT_EQ(created["scope"], "public");
    // The stored URL is a normalized one: a bare host gains a trailing slash here, while the path
    // /v1/ given for Lab loses its own below.
    EXPECT_EQ(created["base_url"], "http://203.0.113.5:11434/");
    EXPECT_EQ(ok(r.lines[3])["name"], "Lab");
    EXPECT_EQ(ok(r.lines[3])["base_url"], "http://127.0.0.1:8080/v1");
    EXPECT_EQ(ok(r.lines[5])["has_api_key"], false);
    EXPECT_EQ(ok(r.lines[5])["scope"], "private");
    EXPECT_EQ(ok(r.lines[7])["scope"], "tailscale");
    std::vector<std::string> names;
    for (const auto& p : ok(r.lines[8])) names.push_back(p["name"]);
    // Sorting by bytes would put beta last, after X, because lowercase letters follow uppercase
    // ones.
    EXPECT_EQ(names, (std::vector<std::string>{"beta", "Gamma", "Lab", "X"}));
}

TEST_F(ProviderCommands, ListsByNameWithoutCaseAndReadsInputStrictly) {
    // The three names go in as Gamma, beta, Alpha, so neither insertion order nor byte order
    // (Alpha, Gamma, beta) can pass for the expected one. The malformed inputs are written by hand
    // because a json object cannot hold the same key twice.
    auto r = invoke(input_line("create_provider", provider_input("Gamma", "ollama", "http://127.0.0.1:1")) +
                    input_line("create_provider", provider_input("beta", "ollama", "http://127.0.0.1:2")) +
                    input_line("create_provider", provider_input("Alpha", "ollama", "http://127.0.0.1:3")) +
                    "list_providers\t{}\n"
                    R"(create_provider	{"input":{"name":"a","name":"b","kind":"ollama","base_url":"http://127.0.0.1:1","allow_public":false}})"
                    "\n"
                    R"(create_provider	{"input":{"name":"a","kind":"ollama","base_url":"http://127.0.0.1:1"}})"
                    "\n"
                    R"(create_provider	{"input":{"name":"a","kind":"vllm","base_url":"http://127.0.0.1:1","allow_public":false}})"
                    "\n"
                    "delete_provider\t{\"id\":\"nope\"}\n"
                    "test_provider\t{\"id\":\"nope\"}\n"
                    "update_provider\t" +
                    json{{"id", "nope"}, {"input", provider_input("n", "ollama", "http://127.0.0.1:1")}}.dump() + "\n");
    ASSERT_EQ(r.lines.size(), 14u) << r.err;
    std::vector<std::string> names;
    for (const auto& p : ok(r.lines[6])) names.push_back(p["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Gamma"}));
    // Arguments that cannot be read are answered with a plain string under error, while a command
    // that fails answers with an object holding code and message.
    EXPECT_TRUE(r.lines[7].starts_with(R"({"error":"invalid args `input` for command `create_provider`: duplicate field `name`)"))
        << r.lines[7];
    EXPECT_TRUE(r.lines[8].starts_with(R"({"error":"invalid args `input` for command `create_provider`: missing field `allow_public`)"))
        << r.lines[8];
    EXPECT_TRUE(r.lines[9].starts_with(R"({"error":"invalid args `input` for command `create_provider`: unknown variant `vllm`)"))
        << r.lines[9];
    // Deleting an id that is not there still succeeds and announces a change, so repeating a
    // delete does no harm. Testing or updating such an id fails with not_found.
    EXPECT_EQ(r.lines[10], kChanged);
    EXPECT_EQ(r.lines[11], R"({"ok":null})");
    EXPECT_EQ(r.lines[12], R"({"error":{"code":"not_found","message":"provider not found"}})");
    EXPECT_EQ(r.lines[13], R"({"error":{"code":"not_found","message":"provider not found"}})");
}

TEST_F(ProviderCommands, WithoutACredentialStoreAKeyedProviderIsNotKept) {
    auto keyed = provider_input("K", "ollama", "http://127.0.0.1:11434");
    keyed["api_key"] = "k";
    // run_invoke passes no session bus address, so no credential store can be reached.
    auto r = invoke(input_line("create_provider", keyed) + "list_providers\t{}\n");
    // The row is inserted before the key is saved, so a failed save has to take it back. Two lines
    // in all mean that no event was sent for a provider that did not last.
    ASSERT_EQ(r.lines.size(), 2u) << r.err;
    EXPECT_TRUE(r.lines[0].starts_with(R"({"error":{"code":"credentials","message":"the OS credential store is unavailable: )"))
        << r.lines[0];
    // The search includes the quotes because the bare letter also occurs in the words of the
    // message.
    EXPECT_EQ(r.lines[0].find("\"k\""), std::string::npos);
    EXPECT_EQ(r.lines[1], R"({"ok":[]})");

    // When the row cannot be taken back either, the reply is the same and one line names the provider.
    sql(testing::refusing_trigger("DELETE ON providers"));
    auto kept = invoke(input_line("create_provider", keyed) + "list_providers\t{}\n");
    ASSERT_EQ(kept.lines.size(), 2u) << kept.err;
    EXPECT_TRUE(kept.lines[0].starts_with(R"({"error":{"code":"credentials",)")) << kept.lines[0];
    // The error reply does not carry the new id, so it is read from the list and then looked for
    // in the error output.
    const Json left = ok(kept.lines[1]);
    ASSERT_EQ(left.size(), 1u) << left;
    EXPECT_TRUE(testing::one_refusal_line(
        kept.err, "could not remove provider " + left[0]["id"].get<std::string>() + " after its key was not saved"));
}

TEST_F(ProviderCommands, TestAndListAgainstScriptedServers) {
    ScriptedServer ollama;
    ollama.load_script(testing::ollama_preset(
        {{"chat:7b", json::object(), json{{"capabilities", {"completion", "tools"}}, {"model_info", {{"llama.context_length", 8192}}}}},
         {"think:1b", json::object(), json{{"capabilities", {"completion"}}}}}));
    ScriptedServer openai;
    openai.load_script(testing::openai_preset(std::vector<std::string>{"b-model", "a-model", "text-embed"}));
    ScriptedServer silent;
    // The request is accepted but stays unanswered, which tests the time limit; the closed port
    // below tests a failed connection instead.
    silent.set_default({"GET", "/api/tags"}, ScriptedAnswer::never_answer());
    add_provider("o", storage::ProviderKind::Ollama, ollama.base_url());
    // base_url() ends with a slash, so the path is appended without one.
    add_provider("v", storage::ProviderKind::OpenAiCompatible, openai.base_url() + "v1");
    add_provider("s", storage::ProviderKind::Ollama, silent.base_url());
    // Nothing is expected to listen on port 1, so the connection fails at once instead of running
    // into the time limit.
    add_provider("closed", storage::ProviderKind::OpenAiCompatible, "http://127.0.0.1:1/v1");
    // These rows stand for what earlier use would have left. The first should come back as
    // tool_test of chat:7b. The second should turn the reasoning of think:1b to yes, although its
    // server lists only completion.
    sql("INSERT INTO model_checks VALUES ('o', 'chat:7b', 1, 'called the tool', '2026-01-02T03:04:05.006Z');"
        "INSERT INTO model_reasoning_seen VALUES ('o', 'think:1b', '2026-01-02T03:04:05.006Z');");

    auto r = invoke("test_provider\t{\"id\":\"o\"}\n"
                    "list_models\t{\"providerId\":\"v\"}\n"
                    "list_models\t{\"providerId\":\"closed\"}\n"
                    "test_provider\t{\"id\":\"closed\"}\n"
                    "test_provider\t{\"id\":\"s\"}\n");
    // Five calls give five lines, so neither testing a provider nor listing its models announces a
    // change.
    ASSERT_EQ(r.lines.size(), 5u) << r.err;
    const Json tested = ok(r.lines[0]);
    EXPECT_EQ(tested["ok"], true);
    EXPECT_TRUE(tested["latency_ms"].is_number_unsigned());
    EXPECT_TRUE(tested["error"].is_null());
    // The comparison is on text, so the order of keys and models counts too. A capability missing
    // from the server's list becomes no, not unknown, and think:1b has no context length because
    // its answer carries no model_info.
    EXPECT_EQ(tested["models"].dump(),
              R"([{"id":"chat:7b","kind":"chat","context_length":8192,"capabilities":{"tools":"yes","vision":"no","reasoning":"no"},)"
              R"("tool_test":{"passed":true,"detail":"called the tool","tested_at":"2026-01-02T03:04:05.006Z"}},)"
              R"({"id":"think:1b","kind":"chat","context_length":null,"capabilities":{"tools":"no","vision":"no","reasoning":"yes"},"tool_test":null}])");
    // This server's list says nothing about capabilities, so they are unknown rather than no. The
    // models keep the server's order, b-model before a-model, and are not sorted.
    EXPECT_EQ(r.lines[1],
              R"({"ok":[{"id":"b-model","kind":"chat","context_length":null,"capabilities":{"tools":"unknown","vision":"unknown","reasoning":"unknown"},"tool_test":null},)"
              R"({"id":"a-model","kind":"chat","context_length":null,"capabilities":{"tools":"unknown","vision":"unknown","reasoning":"unknown"},"tool_test":null},)"
              R"({"id":"text-embed","kind":"embedding","context_length":null,"capabilities":{"tools":"unknown","vision":"unknown","reasoning":"unknown"},"tool_test":null}]})");
    // The same unreachable server gives two kinds of reply: list_models fails with an error, while
    // test_provider succeeds and reports the failure inside its result, with ok set to false.
    EXPECT_TRUE(r.lines[2].starts_with(R"({"error":{"code":"provider","message":"could not reach the server: )")) << r.lines[2];
    const Json failed = ok(r.lines[3]);
    EXPECT_EQ(failed["ok"], false);
    EXPECT_TRUE(failed["error"].get<std::string>().starts_with("could not reach the server: ")) << failed;
    // A server that takes the request and never answers: the test gives up after its 8 seconds.
    EXPECT_EQ(r.lines[4], R"({"ok":{"ok":false,"latency_ms":null,"models":[],"error":"the server did not respond in time"}})");
    EXPECT_TRUE(ollama.wait_for_idle());
}

// ---- Tool-call tests ------------------------------------------------------------------------------

json weather_call_reply(const std::string& city) {
    // In the OpenAI format, arguments is a string that itself contains JSON, hence the inner
    // dump(). Ollama sends a plain object there, as the Bergen reply further down does.
    json function{{"name", "get_weather"}, {"arguments", json{{"city", city}}.dump()}};
    json call{{"id", "call_1"}, {"type", "function"}, {"function", function}};
    // json::array keeps the one-element list an array; bare braces around a single value are
    // ambiguous.
    json message{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({call})}};
    json choice{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}};
    return json{{"object", "chat.completion"}, {"choices", json::array({choice})}};
}

// These arguments stand at the top level, without the input wrapper that create_provider needs, so
// input_line cannot build them.
std::string tools_line(const std::string& provider, const std::string& model) {
    return "test_model_tools\t" + json{{"providerId", provider}, {"modelId", model}}.dump() + "\n";
}

TEST_F(ProviderCommands, ToolTestsAreStoredPerModelWithoutAnEvent) {
    ScriptedServer openai;
    openai.load_script(testing::openai_preset(std::vector<std::string>{"m1", "m2"}));
    // Queued answers are used in order: m1 gets a correct call, m2 gets the 500.
    openai.enqueue({"POST", "/v1/chat/completions"}, ScriptedAnswer::json(200, weather_call_reply("Oslo")));
    openai.enqueue({"POST", "/v1/chat/completions"}, ScriptedAnswer::text(500, "boom"));
    ScriptedServer ollama;
    // The two tests of qwen3 use up one answer each. The first learns a context length of 40960,
    // the second gets a 404 and has to go on without one.
    ollama.enqueue({"POST", "/api/show"}, ScriptedAnswer::json(200, json{{"model_info", {{"qwen3.context_length", 40960}}}}));
    ollama.enqueue({"POST", "/api/show"}, ScriptedAnswer::text(404, R"({"error":"model 'qwen3' not found"})", "application/json"));
    // A well-formed call with the wrong city, to show that calling the tool is not enough to pass.
    const json bergen{{"function", {{"name", "get_weather"}, {"arguments", {{"city", "Bergen"}}}}}};
    const json ollama_message{{"role", "assistant"}, {"content", ""}, {"tool_calls", json::array({bergen})}};
    auto ollama_reply = ScriptedAnswer::json(200, json{{"model", "qwen3"}, {"message", ollama_message}, {"done", true}});
    // Both tests of qwen3 get this same chat answer, so only the api/show answers differ between
    // them.
    ollama_reply.repeat = true;
    ollama.set_default({"POST", "/api/chat"}, ollama_reply);
    add_provider("v", storage::ProviderKind::OpenAiCompatible, openai.base_url() + "v1");
    add_provider("o", storage::ProviderKind::Ollama, ollama.base_url());
    add_provider("closed", storage::ProviderKind::OpenAiCompatible, "http://127.0.0.1:1/v1");

    auto r = invoke(tools_line("v", "m1") + tools_line("v", "m2") + tools_line("o", "qwen3") + tools_line("o", "qwen3") +
                    tools_line("nope", "m1") + tools_line("closed", "m1") + "list_models\t{\"providerId\":\"v\"}\n");
    // One reply per call and nothing else: the test announces no event.
    ASSERT_EQ(r.lines.size(), 7u) << r.err;
    const Json passed = ok(r.lines[0]);
    EXPECT_EQ(passed["passed"], true);
    EXPECT_EQ(passed["detail"], R"(called get_weather with city "Oslo")");
    const std::string tested_at = passed["tested_at"];
    // The time cannot be known beforehand, so it is taken from the reply and put into the expected
    // text. The rest, including key order and escaped quotes, is compared exactly.
    EXPECT_EQ(r.lines[0], R"({"ok":{"passed":true,"detail":"called get_weather with city \"Oslo\"","tested_at":")" + tested_at + "\"}}");
    // A time such as 2026-01-02T03:04:05.006Z has 24 characters: 10 for the date, the T, 12 for
    // the time with milliseconds, and the Z.
    EXPECT_EQ(tested_at.size(), 24u);
    // A server that answers with an error yields a failed verdict, which is stored like any other.
    // A server that cannot be reached yields an error reply instead, as the closed provider shows
    // below.
    EXPECT_EQ(ok(r.lines[1])["detail"], "the server refused: the server answered 500: boom");
    EXPECT_EQ(ok(r.lines[1])["passed"], false);
    EXPECT_EQ(ok(r.lines[2])["detail"], R"(called get_weather but with city "Bergen")");
    EXPECT_EQ(ok(r.lines[3])["passed"], false);
    EXPECT_EQ(r.lines[4], R"({"error":{"code":"not_found","message":"provider not found"}})");
    EXPECT_TRUE(r.lines[5].starts_with(R"({"error":{"code":"provider","message":"could not reach the server: )")) << r.lines[5];
    // The model list carries the stored verdicts.
    const Json models = ok(r.lines[6]);
    ASSERT_EQ(models.size(), 2u);
    // The whole object is compared, so the time in the reply must be the very one that was stored.
    EXPECT_EQ(models[0]["tool_test"], passed);
    EXPECT_EQ(models[1]["tool_test"]["detail"], "the server refused: the server answered 500: boom");

    std::vector<testing::RecordedRequest> chats;
    // The final list_models call also reaches this server, so its request has to be filtered out.
    for (const auto& req : openai.requests())
        if (req.path == "/v1/chat/completions") chats.push_back(req);
    // One request for m1 and one for m2: the 500 is not tried again.
    ASSERT_EQ(chats.size(), 2u);
    ASSERT_TRUE(chats[0].json);
    EXPECT_EQ(chats[0].json->at("tool_choice"), "auto");
    EXPECT_EQ(chats[0].json->at("stream"), false);
    EXPECT_EQ(chats[0].json->at("model"), "m1");
    // The raw body is searched because parsing would lose the order of the keys. The comma at the
    // end of the text means that more fields follow tools.
    EXPECT_NE(chats[0].body.find(
                  R"("tools":[{"type":"function","function":{"name":"get_weather","description":"Get the current weather for a city.",)"
                  R"("parameters":{"type":"object","properties":{"city":{"type":"string","description":"City name"}},"required":["city"]}}}],)"),
              std::string::npos)
        << chats[0].body;
    std::vector<json> ollama_chats;
    for (const auto& req : ollama.requests())
        if (req.path == "/api/chat") ollama_chats.push_back(*req.json);
    ASSERT_EQ(ollama_chats.size(), 2u);
    // The 40960 from the first api/show answer is passed on as num_ctx.
    EXPECT_EQ(ollama_chats[0]["options"], json({{"num_ctx", 40960}}));
    EXPECT_FALSE(ollama_chats[0].contains("tool_choice"));
    EXPECT_EQ(ollama_chats[0]["stream"], false);
    // api/show failed the second time: no options at all.
    EXPECT_FALSE(ollama_chats[1].contains("options"));

    auto db = storage::open_database(data() / "tavlen.sqlite");
    ASSERT_TRUE(db);
    const auto checks = storage::load_model_checks(db->connection, "o");
    ASSERT_TRUE(checks);
    ASSERT_EQ(checks->size(), 1u);  // the second verdict replaced the first
    EXPECT_EQ(checks->at("qwen3").detail, R"(called get_weather but with city "Bergen")");
}

// The router driven in-process, so a provider can change while a tool test waits for its answer.
class ProviderRouter : public ::testing::Test {
protected:
    // The order of these members matters. The app is built from shell and runtime, so it comes
    // after them and is destroyed before them. The folder goes last, once the app has given up the
    // state that holds the database.
    tavlen::testing::TempDir dir;
    core::Runtime runtime{2, 2};
    tavlen::testing::FakeShell shell;
    App app{shell, runtime};

    ProviderRouter() {
        auto db = storage::open_database(dir.path() / "tavlen.sqlite");
        // GoogleTest's fatal checks cannot be used in a constructor, so this one only records the
        // failure.
        EXPECT_TRUE(db);
        // The state takes over the database connection and the app takes over the state; the tests
        // reach both through app.state(). This happens here because the commands need them from
        // the first call on.
        app.register_state(std::make_unique<AppState>(core::UniqueFd(), std::move(*db), dir.path(),
                                                      ProviderContext({}, core::loopback_only_guard())));
        app.register_remote(std::make_unique<Remote>());
    }
    // Stopping the runtime first keeps its work from running into members that are being
    // destroyed. Left to its own destructor, it would still be alive after app and shell were
    // gone.
    ~ProviderRouter() override { runtime.stop(); }

    std::future<Reply> start(std::string name, Json args) {
        // The callback shares ownership of the promise, because the reply can come long after
        // start has returned. The future is taken before the dispatch, so even a reply given
        // during the dispatch is caught.
        auto done = std::make_shared<std::promise<Reply>>();
        auto reply = done->get_future();
        dispatch_call(app, {std::move(name), std::move(args), ReplySlot([done](Reply r) { done->set_value(std::move(r)); })});
        return reply;
    }
    Reply wait(std::future<Reply>& reply) {
        // This thread stands in for the main thread.
        while (reply.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) shell.run_posted();
        return reply.get();
    }
    // Another call may still be pending meanwhile. The loop in wait also runs what is posted for
    // that one, so a provider can be updated in the middle of a tool test.
    Reply call(std::string name, Json args) {
        auto reply = start(std::move(name), std::move(args));
        return wait(reply);
    }
    std::size_t stored_checks() {
        // The lock is held until the function returns, so a caller must not hold it already. The
        // count is for provider p, the id used in the test below.
        auto db = app.state()->db.lock();
        auto checks = storage::load_model_checks(db->connection, "p");
        EXPECT_TRUE(checks);
        return checks ? checks->size() : 0;
    }
};

TEST_F(ProviderRouter, AVerdictIsDroppedWhenTheProviderMovesDuringTheTest) {
    ScriptedServer server;
    for (const char* gate : {"first", "second"}) {
        auto answer = ScriptedAnswer::json(200, weather_call_reply("Oslo"));
        // The gate goes in front of the body, so the server takes the request and then holds back
        // the answer until the test opens that gate. The first request waits for first, the next
        // one for second.
        answer.body.insert(answer.body.begin(), testing::BodyAction::wait_gate(gate));
        server.enqueue({"POST", "/v1/chat/completions"}, answer);
    }
    const std::string base = server.base_url();
    {
        // The inner block gives the database lock back before the first command, which needs it
        // too.
        auto db = app.state()->db.lock();
        ASSERT_TRUE(storage::insert_provider(db->connection, "p", "Lab", storage::ProviderKind::OpenAiCompatible, base + "v1",
                                             storage::ProviderScope::Loopback));
    }
    const Json args{{"providerId", "p"}, {"modelId", "m"}};
    // Name and kind stay as they were stored, so the address is the only thing an update changes.
    auto move_to = [&](const std::string& url) {
        const Json input{{"name", "Lab"}, {"kind", "open_ai_compatible"}, {"base_url", url}, {"allow_public", false}};
        EXPECT_TRUE(call("update_provider", Json{{"id", "p"}, {"input", input}}).ok);
    };

    // Another port: the answer that comes afterwards is not kept.
    auto pending = start("test_model_tools", args);
    // The request must have reached the server before the provider moves. Otherwise the update
    // could come first and the test would start against the new address.
    ASSERT_TRUE(server.wait_for_requests(1));
    // The next port counts as another server, for example 8081 after 8080. The highest port,
    // 65535, has no next one, so 65534 is used there.
    move_to(fmt::format("http://127.0.0.1:{}/v1", server.port() == 65535 ? 65534 : server.port() + 1));
    server.open_gate("first");
    EXPECT_EQ(wait(pending), (Reply{false, R"({"code":"conflict","message":"the provider moved to another server during the check, so its results were dropped"})"}));
    // The error reply alone would not show that nothing was written, so the table is checked as
    // well.
    EXPECT_EQ(stored_checks(), 0u);

    // Back on the server, then only the path changes during the test: still the same server.
    move_to(base + "v1");
    pending = start("test_model_tools", args);
    // The count covers the whole life of the server, so the second test's request is number 2.
    ASSERT_TRUE(server.wait_for_requests(2));
    // Host and port stay the same. The waiting request was sent to the old path, and its answer
    // still counts.
    move_to(base + "api/v1");
    server.open_gate("second");
    const Reply stored = wait(pending);
    ASSERT_TRUE(stored.ok) << stored.json;
    EXPECT_EQ(Json::parse(stored.json)["detail"], R"(called get_weather with city "Oslo")");
    EXPECT_EQ(stored_checks(), 1u);
}

TEST(ProviderContextWindows, ATestForgetsOnlyLearnedWindows) {
    tavlen::testing::TempDir dir;
    auto db = storage::open_database(dir.path() / "tavlen.sqlite");
    ASSERT_TRUE(db);
    AppState state(core::UniqueFd(), std::move(*db), dir.path(), ProviderContext({}, core::loopback_only_guard()));
    // A time marks a window as learned, and nullopt marks one the server reported. The three
    // entries differ from each other in provider or kind of window, so removing too much by either
    // condition would show.
    const auto now = std::chrono::steady_clock::now();
    *state.context_windows.lock() = {{{"p", "learned"}, {4096, now}},
                                     {{"p", "reported"}, {8192, std::nullopt}},
                                     {{"q", "learned"}, {2048, now}}};
    forget_learned_context_windows(state, "p");
    // The windows are copied out and the lock is released at the end of the statement. The same
    // holds for the assignment above, which matters because forget_learned_context_windows takes
    // this lock itself.
    const auto windows = *state.context_windows.lock();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_TRUE(windows.contains({"p", "reported"}));
    EXPECT_TRUE(windows.contains({"q", "learned"}));
}

// ---- API keys in a real Secret Service ------------------------------------------------------------

fs::path find_program(const char* name) {
    // The first folder with an executable of that name wins; an empty path means none was found,
    // and SetUp then skips the test.
    for (const char* d : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        const auto p = fs::path(d) / name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

class ProviderKeys : public ProviderCommands {
protected:
    // Skipping here keeps the test body from running, so a machine without these tools reports a
    // skip and not a failure.
    void SetUp() override {
        for (const char* p : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool", "sqlite3"})
            if (find_program(p).empty()) GTEST_SKIP() << p << " is not installed";
        fs::create_directories(dir_.path() / "home" / "data");
        // The XDG base directory rules want the runtime folder open to its owner only, hence the
        // chmod that follows.
        fs::create_directories(dir_.path() / "home" / "run");
        ::chmod((dir_.path() / "home" / "run").c_str(), 0700);
    }

    // Runs the script inside a private session bus with an unlocked keyring; $INVOKE, $DIR and $DB name
    // the driver, the data folder and its database.
    std::string run_in_session(const std::string& script) {
        const auto home = dir_.path() / "home";
        core::ProcessRequest request;
        request.program = "dbus-run-session";
        request.search_path = "/usr/bin:/bin";
        // With set -e, a failing command ends the script with an exit code that the check below
        // reports. In a pipeline only the last command counts, so a filter that may match nothing
        // needs its own way out, such as || true.
        request.args = {"--", "sh", "-c",
                        "set -e\necho -n test | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1\n" +
                            script};
        // Home, data and runtime folders all point into the test's temporary folder, so the
        // keyring made here is kept apart from the one of the user running the tests.
        request.environment = {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                               "XDG_RUNTIME_DIR=" + (home / "run").string(), std::string("INVOKE=") + TAVLEN_INVOKE,
                               "DIR=" + data().string(), "DB=" + (data() / "tavlen.sqlite").string()};
        // Sanitizer options set for the test run are handed on, so the driver runs under the same
        // settings.
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* v = std::getenv(keep)) request.environment.push_back(std::string(keep) + "=" + v);
        request.time_limit = std::chrono::minutes(3);
        auto r = core::run_process(request);
        EXPECT_TRUE(r) << r.error().message;
        // The failure is already recorded; the empty text makes the caller's own checks fail too.
        if (!r) return {};
        EXPECT_EQ(r->exit_code, 0) << r->stderr_data;
        return r->stdout_data;
    }
};

// The key belongs to the server and the learned rows to server and kind. A new port drops both, a
// new kind drops only the rows, and a new path drops neither. Setting or removing the key leaves
// the rows alone.
TEST_F(ProviderKeys, KeysFollowTheServer) {
    // Each step: an update through the driver, then the key the store holds and the provider's learned
    // rows (model checks, think starts, trust records).
    const std::string script = R"sh(
call() { printf '%s\t%s\n' "$1" "$2" | "$INVOKE" --data-dir "$DIR" | grep -v '^event' | sed 's/"\(created\|updated\)_at":"[^"]*"//g'; }
state() {
  echo "key:$(secret-tool lookup service com.tavlen.desktop username provider:$ID || true)"
  echo "rows:$(sqlite3 "$DB" "SELECT (SELECT count(*) FROM model_checks WHERE provider_id='$ID') || (SELECT count(*) FROM model_think_start WHERE provider_id='$ID') || (SELECT count(*) FROM trust_records WHERE provider_id='$ID')")"
}
seed() { sqlite3 "$DB" "INSERT OR IGNORE INTO model_checks VALUES ('$ID','m',1,'d','t'); INSERT OR IGNORE INTO model_think_start VALUES ('$ID','m','open','t'); INSERT OR IGNORE INTO trust_records (provider_id, model_id, job_type) VALUES ('$ID','m','code_task');"; }
upd() { call update_provider "{\"id\":\"$ID\",\"input\":{\"name\":\"K\",\"kind\":\"$1\",\"base_url\":\"$2\",\"allow_public\":false$3}}" >/dev/null; state; }
call create_provider '{"input":{"name":"E","kind":"ollama","base_url":"http://127.0.0.1:8081","api_key":"","allow_public":false}}' | grep -o '"has_api_key":[a-z]*'
call create_provider '{"input":{"name":"K","kind":"open_ai_compatible","base_url":"http://127.0.0.1:8080/v1","api_key":"k","allow_public":false}}' | grep -o '"has_api_key":[a-z]*'
ID=$(sqlite3 "$DB" "SELECT id FROM providers WHERE name='K'")
echo "ref:$(sqlite3 "$DB" "SELECT credential_ref = 'provider:' || id FROM providers WHERE name='K'")"
seed; state
echo "- path only"; upd open_ai_compatible http://127.0.0.1:8080/api/v1 ""
echo "- new port"; upd open_ai_compatible http://127.0.0.1:8090/api/v1 ""
echo "- new key"; seed; upd open_ai_compatible http://127.0.0.1:8090/api/v1 ',"api_key":"k2"'
echo "- kind only"; upd ollama http://127.0.0.1:8090/api/v1 ""
echo "- key removed"; seed; upd ollama http://127.0.0.1:8090/api/v1 ',"api_key":""'
call list_providers '{}' | grep -o '"has_api_key":[a-z]*' | tr '\n' ' '; echo
call delete_provider "{\"id\":\"$ID\"}"
)sh";
    // The digits after rows are three counts joined together, so 111 is one row in each table and
    // 000 is none. The rows are seeded again before the new key and key removed steps, because the
    // step before each had cleared them and 000 would then prove nothing. The last has_api_key
    // pair covers both providers: E never had a key, and K has just lost its own.
    EXPECT_EQ(run_in_session(script),
              "\"has_api_key\":false\n"
              "\"has_api_key\":true\n"
              "ref:1\n"
              "key:k\nrows:111\n"
              "- path only\nkey:k\nrows:111\n"
              "- new port\nkey:\nrows:000\n"
              "- new key\nkey:k2\nrows:111\n"
              "- kind only\nkey:k2\nrows:000\n"
              "- key removed\nkey:\nrows:111\n"
              "\"has_api_key\":false \"has_api_key\":false \n"
              "{\"ok\":null}\n");
}

// The script passes through fmt::format, so its own braces are doubled and the single pair takes
// the trigger. The trigger is added after K exists, so it stops only the two later writes of a key
// reference.
TEST_F(ProviderKeys, AKeyWhoseReferenceCannotBeWrittenLeavesNothingInTheStore) {
    // The secret is stored first; when the row cannot point at it, the secret does not stay, whether the key
    // came with an update or with a new provider (whose row goes too).
    const std::string script = fmt::format(R"sh(
call() {{ printf '%s\t%s\n' "$1" "$2" | "$INVOKE" --data-dir "$DIR" | grep -v '^event'; }}
call create_provider '{{"input":{{"name":"K","kind":"ollama","base_url":"http://127.0.0.1:8080","api_key":"","allow_public":false}}}}' >/dev/null
ID=$(sqlite3 "$DB" "SELECT id FROM providers WHERE name='K'")
sqlite3 "$DB" "{}"
call update_provider "{{\"id\":\"$ID\",\"input\":{{\"name\":\"K\",\"kind\":\"ollama\",\"base_url\":\"http://127.0.0.1:8080\",\"api_key\":\"k\",\"allow_public\":false}}}}" | grep -o '^{{"error"' || true
call create_provider '{{"input":{{"name":"N","kind":"ollama","base_url":"http://127.0.0.1:8081","api_key":"k","allow_public":false}}}}' | grep -o '^{{"error"' || true
echo "rows:$(sqlite3 "$DB" "SELECT group_concat(name) FROM providers")"
echo "secrets:$(secret-tool search --all service com.tavlen.desktop 2>&1 | grep -c '^secret = ' || true)"
)sh",
                                           testing::refusing_trigger("UPDATE OF credential_ref ON providers"));
    // Both calls fail, K stays because it was there before, N is gone, and the store holds no
    // secret from either attempt.
    EXPECT_EQ(run_in_session(script), "{\"error\"\n{\"error\"\nrows:K\nsecrets:0\n");
}

TEST_F(ProviderKeys, AKeyTheServerEchoesIsReplacedInEveryReply) {
    ScriptedServer server;
    // The refusal repeats the very key that the script gives the provider. The two texts must stay
    // equal, or there would be nothing to replace.
    server.set_default({"GET", "/v1/models"},
                       ScriptedAnswer::json(401, json{{"error", {{"message", "bad key Bearer sk-live-4f9a"}}}}));
    const std::string script = fmt::format(R"sh(
call() {{ printf '%s\t%s\n' "$1" "$2" | "$INVOKE" --data-dir "$DIR" | grep -v '^event'; }}
call create_provider '{{"input":{{"name":"K","kind":"open_ai_compatible","base_url":"{}v1","api_key":"sk-live-4f9a","allow_public":false}}}}' >/dev/null
ID=$(sqlite3 "$DB" "SELECT id FROM providers WHERE name='K'")
call list_models "{{\"providerId\":\"$ID\"}}"
call team_models "{{\"providerId\":\"$ID\"}}"
)sh",
                                           server.base_url());
    const std::string out = run_in_session(script);
    // Missing text would also satisfy an empty output, so the checks below require the message
    // with the key replaced.
    EXPECT_EQ(out.find("sk-live-4f9a"), std::string::npos) << out;
    const std::string echoed = "bad key Bearer [key]";
    const auto first = out.find(echoed);
    ASSERT_NE(first, std::string::npos) << out;
    // Searching on from just past the first match finds the second one: list_models prints the
    // first message and team_models the other.
    EXPECT_NE(out.find(echoed, first + 1), std::string::npos) << "team_models: " << out;
    // At least two requests mean that the server was really asked again after the first refusal.
    EXPECT_GE(server.requests().size(), 2u);
}

}  // namespace
}  // namespace tavlen::app
