// The compatibility check commands: through tavlen-invoke as the window calls them, and through the
// router with calls in flight together, against scripted capable models on loopback.

#include "app/commands/compat_commands.hpp"

#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/commands/router.hpp"
#include "app/base/run_registry.hpp"
#include "core/runtime.hpp"
#include "storage/database.hpp"
#include "storage/providers.hpp"
#include "testing/capable_model.hpp"
#include "testing/fake_shell.hpp"
#include "testing/invoke_fixture.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/job_entries.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tavlen::testing::BodyAction;
using tavlen::testing::CapableModel;
using tavlen::testing::CheckRequest;
using tavlen::testing::Pace;
using tavlen::testing::ScriptedAnswer;
using tavlen::testing::ScriptedServer;

// The letters Y, M, D, H, S and m each stand for one digit; the dashes, colons, dot, T and Z stand
// for themselves.
constexpr std::string_view kStoreTimeShape = "YYYY-MM-DDTHH:MM:SS.mmmZ";

// Tests the form and not the values: 24 characters with digits in the right places pass, so
// 9999-99-99T99:99:99.999Z would be accepted.
bool in_store_time_form(const std::string& text) {
    if (text.size() != kStoreTimeShape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char shape = kStoreTimeShape[i];
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // The conditional binds last: a placeholder letter fails on a non-digit, and another shape
        // character fails unless the text repeats it exactly.
        if (std::string_view("YMDHSm").find(shape) != std::string_view::npos ? !digit : text[i] != shape)
            return false;
    }
    return true;
}

// Gives the payload after the six characters of the prefix. On a line without the prefix it
// records a failure and returns a null value, on which a later at() throws.
json event_of(const std::string& line) {
    EXPECT_TRUE(line.starts_with("event ")) << line;
    return line.starts_with("event ") ? json::parse(line.substr(6)).at("event") : json();
}

// One call is the command, a tab, the arguments and a newline. dump() writes compact JSON and
// escapes tabs and newlines inside strings, so an argument cannot break the framing.
std::string call_line(const char* command, const json& args) {
    return fmt::format("{}\t{}\n", command, args.dump());
}

class CompatCommandsInvoke : public tavlen::testing::InvokeTest<json> {
  protected:

    // Creates an OpenAI-compatible provider at the base URL and gives its id.
    std::string create_provider(const std::string& base_url) {
        const auto r = invoke(call_line("create_provider", {{"input",
                                                             {{"name", "Lab"},
                                                              {"kind", "open_ai_compatible"},
                                                              {"base_url", base_url},
                                                              {"allow_public", false}}}}));
        // Creating a provider prints two lines, and the reply is the last of them, which is why
        // the id is read from back().
        EXPECT_EQ(r.lines.size(), 2u) << r.err;
        return json::parse(r.lines.back()).at("ok").at("id");
    }
};

TEST_F(CompatCommandsInvoke, ACapableModelIsCheckedStoredAndListedAsPassing) {
    ScriptedServer server;
    CapableModel model{.prompt_rate = 850.4f, .output_rate = 42.6f};
    // The first long prompt is paced at 2500 ms and its repeat at 300 ms, a clear gap between the
    // two; prefix_cache is among the checks expected to be ok below.
    model.pace[CheckRequest::LongPrompt] = Pace{2500ms};
    model.pace[CheckRequest::LongPromptRepeat] = Pace{300ms};
    serve_capable_model(server, model);
    const std::string id = create_provider(server.base_url() + "v1");
    const json key{{"providerId", id}, {"modelId", "m"}};

    const auto r = invoke(call_line("run_compat_check", key) + call_line("compat_report", key) +
                          call_line("list_models", {{"providerId", id}}) +
                          call_line("running_compat_check", {{"providerId", id}}));
    // The check prints 12 progress events, providers_changed, compat_finished and its reply, which
    // makes 15 lines; the three calls after it add one reply each, giving 18.
    ASSERT_EQ(r.lines.size(), 18u) << r.err;
    // The positions matter beyond this test: speed is at index 11 here, and the essay test below
    // reads the speed entry of the report at that same index.
    const char* order[] = {"model_listed", "tool_calls",   "tool_results", "streamed_tool_calls",
                           "token_counts", "json_replies", "reasoning",    "context_window",
                           "long_prompt",  "prefix_cache", "long_run",     "speed"};
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(
            event_of(r.lines[i]),
            (json{{"type", "compat_progress"}, {"provider_id", id}, {"model_id", "m"}, {"check", order[i]}}));
    // This event appears because the model's tools passed, and it comes before the finish event,
    // in the order the guard sends them.
    EXPECT_EQ(event_of(r.lines[12]), (json{{"type", "providers_changed"}}));
    EXPECT_EQ(event_of(r.lines[13]),
              (json{{"type", "compat_finished"}, {"provider_id", id}, {"model_id", "m"}}));
    const json report = json::parse(r.lines[14]).at("ok");
    for (const auto& c : report.at("checks")) EXPECT_EQ(c.at("state"), "ok") << c.dump();
    // The rates are given as floats and compared as doubles, so 850.4f is not exactly 850.4 and a
    // small tolerance is needed.
    EXPECT_NEAR(report.at("prompt_tokens_per_s").get<double>(), 850.4, 1e-3);
    EXPECT_NEAR(report.at("output_tokens_per_s").get<double>(), 42.6, 1e-3);
    EXPECT_TRUE(in_store_time_form(report.at("tested_at"))) << report.dump();
    // Reading the report back gives the same JSON that the run replied with, including the time of
    // the test.
    EXPECT_EQ(json::parse(r.lines[15]).at("ok"), report);
    const json models = json::parse(r.lines[16]).at("ok");
    ASSERT_EQ(models.size(), 1u);
    // The passing check also shows up in the model list, as the tool test of the single model.
    EXPECT_EQ(models[0].at("tool_test").at("passed"), true);
    EXPECT_EQ(models[0].at("tool_test").at("detail"), "passed the compatibility check");
    // With the check over, its entry is gone and there is nothing running to describe.
    EXPECT_EQ(r.lines[17], R"({"ok":null})");
}

TEST_F(CompatCommandsInvoke, UnknownProviderAndClosedPort) {
    // The server takes a port and is destroyed at the end of the block, which leaves a port number
    // that nothing listens on.
    std::uint16_t closed_port = 0;
    {
        ScriptedServer gone;
        closed_port = gone.port();
    }
    const std::string id = create_provider(fmt::format("http://127.0.0.1:{}/v1", closed_port));
    const json key{{"providerId", id}, {"modelId", "m"}};
    const auto r = invoke(call_line("run_compat_check", {{"providerId", "nope"}, {"modelId", "m"}}) +
                          call_line("run_compat_check", key) + call_line("compat_report", key) +
                          call_line("compat_report", {{"providerId", id}, {"modelId", "never"}}) +
                          call_line("cancel_compat_check", {{"providerId", id}}));
    // The unknown provider gives a finish event and an error, the closed port gives a progress
    // event, a finish event and a reply, and the last three calls give one line each: 2 + 3 + 3 =
    // 8.
    ASSERT_EQ(r.lines.size(), 8u) << r.err;
    // The finish event comes even for an unknown provider, because the entry and its guard are
    // made before the endpoint is resolved. No check has started by then, so there is no progress
    // event.
    EXPECT_EQ(event_of(r.lines[0]),
              (json{{"type", "compat_finished"}, {"provider_id", "nope"}, {"model_id", "m"}}));
    EXPECT_EQ(r.lines[1], R"({"error":{"code":"not_found","message":"provider not found"}})");
    // The first check is the only one announced here, and the finish event follows directly:
    // without passed tools there is no providers_changed.
    EXPECT_EQ(event_of(r.lines[2]).at("check"), "model_listed");
    EXPECT_EQ(event_of(r.lines[3]).at("type"), "compat_finished");
    // An unreachable server is a result and not a failed command: the report comes back as ok,
    // with the first check unknown, and is stored like another.
    const json report = json::parse(r.lines[4]).at("ok");
    EXPECT_EQ(report.at("checks").at(0).at("state"), "unknown");
    EXPECT_TRUE(
        report.at("checks").at(0).at("detail").get<std::string>().starts_with("could not list the models: "));
    EXPECT_EQ(json::parse(r.lines[5]).at("ok"), report);
    // A model that was never checked has a null report, and cancelling with nothing running
    // answers false; neither is an error.
    EXPECT_EQ(r.lines[6], R"({"ok":null})");
    EXPECT_EQ(r.lines[7], R"({"ok":false})");
}

// The router on a fake window, with calls in flight together.
class CompatCommandsRouter : public ::testing::Test {
  protected:
    CompatCommandsRouter() {
        auto db = storage::open_database(dir_.path() / "tavlen.sqlite");
        // A fatal assertion returns from its function, which a constructor does not allow, so this
        // one has to be the non-fatal kind.
        EXPECT_TRUE(db);
        app_.register_state(std::make_unique<AppState>(
            core::UniqueFd(), std::move(*db), dir_.path(),
            ProviderContext(providers::ProviderLimits{}, core::loopback_only_guard())));
        app_.register_remote(std::make_unique<Remote>());
    }
    // Members are destroyed in reverse order, app_ before runtime_. Stopping the runtime first
    // keeps its tasks from running on while the app is being destroyed.
    ~CompatCommandsRouter() override { runtime_.stop(); }

    AppState& state() { return *app_.state(); }

    // The id serves as the provider's name too. A failed assertion leaves this helper, but the
    // test that called it goes on.
    void add_provider(const std::string& id, const ScriptedServer& on) {
        auto db = state().db.lock();
        ASSERT_TRUE(storage::insert_provider(db->connection, id, id, storage::ProviderKind::OpenAiCompatible,
                                             on.base_url() + "v1", storage::ProviderScope::Loopback));
    }

    // Returns as soon as the call is dispatched, so that a test can hold several calls in flight.
    // The promise is shared with the reply callback and thus outlives this function.
    std::future<Reply> start(std::string name, Json args) {
        auto done = std::make_shared<std::promise<Reply>>();
        auto reply = done->get_future();
        dispatch_call(app_, {std::move(name), std::move(args),
                             ReplySlot([done](Reply r) { done->set_value(std::move(r)); })});
        return reply;
    }
    // Waits for the reply while this thread stands in for the main thread.
    Reply wait(std::future<Reply>& reply) {
        while (reply.wait_for(1ms) != std::future_status::ready) shell_.run_posted();
        // get() empties the future, so each started call can be waited for once.
        return reply.get();
    }
    Reply call(std::string name, Json args) {
        auto reply = start(std::move(name), std::move(args));
        return wait(reply);
    }
    std::vector<json> events() const {
        std::vector<json> out;
        for (const auto& text : shell_.events()) out.push_back(json::parse(text).at("event"));
        return out;
    }
    static Json args(const std::string& provider, const std::string& model) {
        return Json{{"providerId", provider}, {"modelId", model}};
    }
    // Serves the capable model whose first model listing waits for the gate.
    static void serve_held(ScriptedServer& on, const std::string& gate) {
        const json listing{
            {"object", "list"},
            {"data", json::array({{{"id", "m"}, {"object", "model"}, {"owned_by", "llamacpp"}}})}};
        ScriptedAnswer held = ScriptedAnswer::json(200, listing);
        // The gate comes ahead of the body, so the request is already received and countable while
        // its answer hangs. A test can thus act at a moment when the check is known to be running.
        held.body.insert(held.body.begin(), BodyAction::wait_gate(gate));
        // Queued before the capable model is set up, so this held answer meets the first listing.
        on.enqueue({"GET", "/v1/models", std::nullopt}, held);
        serve_capable_model(on, {});
    }
    std::size_t model_check_rows() {
        auto db = state().db.lock();
        auto checks = storage::load_model_checks(db->connection, "p");
        // A failed load gives 99, which matches neither the 0 nor the 1 that the tests expect.
        return checks ? checks->size() : 99;
    }

    // The order of the members counts: app_ takes references to the shell and the runtime and so
    // comes after them, and the directory, declared first, is removed last, after the database in
    // it is closed.
    tavlen::testing::TempDir dir_;
    core::Runtime runtime_{2, 2};
    tavlen::testing::FakeShell shell_;
    App app_{shell_, runtime_};
};

TEST_F(CompatCommandsRouter, OneCheckPerProviderAndCancelling) {
    ScriptedServer held, other;
    serve_held(held, "listing");
    serve_capable_model(other, {});
    add_provider("p", held);
    add_provider("q", other);

    auto first = start("run_compat_check", args("p", "m"));
    // Once the listing has been requested, the first check is registered and stuck at the gate.
    ASSERT_TRUE(held.wait_for_requests(1));
    // The refused call names another model, m2, since the limit is per provider. It must add no
    // event: a finish event here would tell the window that the running check had ended.
    const auto before = shell_.events().size();
    EXPECT_EQ(
        call("run_compat_check", args("p", "m2")),
        (Reply{
            false,
            R"({"code":"conflict","message":"a compatibility check is already running on this provider"})"}));
    EXPECT_EQ(shell_.events().size(), before);
    EXPECT_EQ(call("running_compat_check", Json{{"providerId", "p"}}),
              (Reply{true, R"({"model_id":"m","check":"model_listed"})"}));

    // The check on q runs to its end while the one on p is still held, so checks of different
    // providers do not wait for each other.
    const Reply second = call("run_compat_check", args("q", "m"));
    EXPECT_TRUE(second.ok) << second.json;

    // The gate is not opened in this test, so the cancellation is what ends the first check.
    EXPECT_EQ(call("cancel_compat_check", Json{{"providerId", "p"}}), (Reply{true, "true"}));
    EXPECT_EQ(wait(first), (Reply{false, R"({"code":"cancelled","message":"cancelled"})"}));
    const auto seen = events();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (json{{"type", "compat_finished"}, {"provider_id", "p"}, {"model_id", "m"}}));
    // A cancelled check leaves nothing behind: no report, no running entry and no row among the
    // model checks.
    EXPECT_EQ(call("compat_report", args("p", "m")), (Reply{true, "null"}));
    EXPECT_EQ(call("running_compat_check", Json{{"providerId", "p"}}), (Reply{true, "null"}));
    EXPECT_EQ(model_check_rows(), 0u);
}

TEST_F(CompatCommandsRouter, ResultsOfAProviderThatMovedAreDropped) {
    const auto update = [](const ScriptedServer& to, const std::string& path) {
        return Json{{"id", "p"},
                    {"input",
                     {{"name", "p"},
                      {"kind", "open_ai_compatible"},
                      {"base_url", to.base_url() + path},
                      {"allow_public", false}}}};
    };
    {
        SCOPED_TRACE("another port");
        // The second server is given no answers, because its different port is all that this case
        // needs.
        ScriptedServer held, elsewhere;
        serve_held(held, "listing");
        add_provider("p", held);
        auto check = start("run_compat_check", args("p", "m"));
        ASSERT_TRUE(held.wait_for_requests(1));
        // The update is accepted while the check is in flight; the move is noticed later, when the
        // results are about to be stored.
        EXPECT_TRUE(call("update_provider", update(elsewhere, "v1")).ok);
        held.open_gate("listing");
        EXPECT_EQ(
            wait(check),
            (Reply{
                false,
                R"({"code":"conflict","message":"the provider moved to another server during the check, so its results were dropped"})"}));
        EXPECT_EQ(call("compat_report", args("p", "m")), (Reply{true, "null"}));
        EXPECT_EQ(model_check_rows(), 0u);
        // Clears the provider so that the next block can add p again. The lock lasts to the end of
        // the block, so no call that needs the database may follow it here.
        auto db = state().db.lock();
        ASSERT_TRUE(db->connection.execute_batch("DELETE FROM providers"));
    }
    {
        SCOPED_TRACE("another path on the same server");
        ScriptedServer held;
        serve_held(held, "listing");
        add_provider("p", held);
        auto check = start("run_compat_check", args("p", "m"));
        ASSERT_TRUE(held.wait_for_requests(1));
        // The base URL changes from v1 to api/v1 on the same port. The check goes on with the
        // endpoint it resolved at its start, and the results are kept because the server is the
        // same.
        EXPECT_TRUE(call("update_provider", update(held, "api/v1")).ok);
        held.open_gate("listing");
        const Reply stored = wait(check);
        ASSERT_TRUE(stored.ok) << stored.json;
        EXPECT_EQ(call("compat_report", args("p", "m")).json, stored.json);
        // One row now exists for the model, where the dropped check above left none.
        EXPECT_EQ(model_check_rows(), 1u);
    }
}

TEST_F(CompatCommandsRouter, ARunOnTheProviderDuringTheEssayDistrustsTheOutputSpeed) {
    // The same run is registered in both rounds; the flag for waiting on its jobs is the one
    // difference, and it decides whether the timing is trusted.
    for (const bool waiting_for_jobs : {false, true}) {
        SCOPED_TRACE(waiting_for_jobs ? "waiting for its jobs" : "chatting");
        ScriptedServer server;
        CapableModel model{.prompt_rate = 850.4f};
        // Time to register the run while the essay is on its way.
        model.pace[CheckRequest::Essay] = Pace{500ms, 3, {}, 300};
        serve_capable_model(server, model);
        {
            // The second round needs p free again. The inner block drops the lock before
            // add_provider takes it.
            auto db = state().db.lock();
            ASSERT_TRUE(db->connection.execute_batch("DELETE FROM providers"));
        }
        add_provider("p", server);
        auto check = start("run_compat_check", args("p", "m"));
        // Register a chat run on the provider as soon as the essay is asked for.
        for (;;) {
            bool asked = false;
            // The essay request is recognised by a phrase in its body, so the run is registered
            // after the earlier checks have passed undisturbed.
            for (const auto& r : server.requests())
                asked = asked || r.body.find("printing press") != std::string::npos;
            if (asked) break;
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(register_run(state(), "chat-1", RunClaim{std::nullopt, "p", std::nullopt, false, false}));
        // A run that waits for its jobs does not count as busy, so in the second round the
        // provider still looks free.
        with_run(state(), "chat-1", [&](ActiveRun* run) { run->waiting_for_jobs = waiting_for_jobs; });
        const Reply done = wait(check);
        // Frees the chat id for the next round, and comes before the assertion so that a failed
        // check does not leave the run registered.
        release_run(state(), "chat-1");
        ASSERT_TRUE(done.ok) << done.json;
        const json report = json::parse(done.json);
        const json speed = report.at("checks").at(11);
        if (waiting_for_jobs) {
            // The detail shows the prompt rate of 850.4 as a whole number, 850.
            EXPECT_NE(speed.at("detail").get<std::string>().find("reads 850 prompt tokens/s"),
                      std::string::npos)
                << speed;
        } else {
            EXPECT_EQ(speed.at("state"), "unknown");
            EXPECT_EQ(speed.at("detail"),
                      "the output speed is not measured: Tavlen had other work on this provider during the "
                      "timing, so "
                      "the timing cannot be trusted");
            // The distrusted rate is null in the report and not zero, so a reader can tell an
            // unmeasured speed from a slow one.
            EXPECT_EQ(report.at("output_tokens_per_s"), nullptr);
        }
        // The prompt rate survives in both rounds, since the other work began after the long
        // prompt had been timed.
        EXPECT_NEAR(report.at("prompt_tokens_per_s").get<double>(), 850.4, 1e-3);
    }
}

TEST(CompatBusyRule, RunsAndJobsOnTheProvider) {
    tavlen::testing::TempDir dir;
    core::Runtime runtime{1, 1};
    tavlen::testing::FakeShell shell;
    App app{shell, runtime};
    auto db = storage::open_database(dir.path() / "tavlen.sqlite");
    ASSERT_TRUE(db);
    AppState& state = app.register_state(
        std::make_unique<AppState>(core::UniqueFd(), std::move(*db), dir.path(), ProviderContext{}));
    EXPECT_FALSE(provider_in_use(state, "p"));
    ASSERT_TRUE(register_run(state, "chat-1", RunClaim{std::nullopt, "p2", std::nullopt, false, false}));
    // A run on p2 leaves p free: the ids have to match in full, and a shared beginning is not
    // enough.
    EXPECT_FALSE(provider_in_use(state, "p"));
    ASSERT_TRUE(register_run(state, "chat-2", RunClaim{std::nullopt, "p", std::nullopt, false, false}));
    EXPECT_TRUE(provider_in_use(state, "p"));
    // The third argument leaves a run out of the count, so without chat-2 nothing is busy on p.
    EXPECT_EQ(count_busy_runs(state, "p", "chat-2"), 0u);
    with_run(state, "chat-2", [](ActiveRun* run) { run->waiting_for_jobs = true; });
    EXPECT_FALSE(provider_in_use(state, "p"));
    auto on_provider = [](std::string id, std::string provider) {
        auto job = tavlen::testing::job_entry(std::move(id), "chat-2", "w");
        job.provider_id = std::move(provider);
        return job;
    };
    // The job is on "P" and the question is about "p": provider ids are compared with regard to
    // case.
    agent::register_job(*state.job_registry.lock(), on_provider("j", "P"), {});
    EXPECT_FALSE(provider_in_use(state, "p"));
    // A job on p makes it busy although its chat, chat-2, is waiting and does not count itself.
    agent::register_job(*state.job_registry.lock(), on_provider("k", "p"), {});
    EXPECT_TRUE(provider_in_use(state, "p"));
    release_run(state, "chat-1");
    release_run(state, "chat-2");
    runtime.stop();
}

}  // namespace
}  // namespace tavlen::app
