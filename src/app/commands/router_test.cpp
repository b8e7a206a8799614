/*
 * Drives the router and a range of commands inside the test process, against a real database in a
 * temporary folder and a fake shell that records events and requests. A call goes through
 * dispatch_call with a reply slot that fulfils a promise, and the test waits on its future, so
 * sync and async commands are tested alike. Expected replies are mostly compared as exact JSON
 * text, which pins key order and wording as well as values. State that no command sets is written
 * directly into the database or the app state.
 */
#include "app/commands/router.hpp"

#include <chrono>
#include <future>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/commands/command_table.hpp"
#include "app/commands/app_commands.hpp"
#include "app/commands/settings_commands.hpp"
#include "app/base/crash_reports.hpp"
#include "core/runtime.hpp"
#include "storage/database.hpp"
#include "storage/settings.hpp"
#include "testing/fake_shell.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

using tavlen::testing::FakeShell;
using tavlen::testing::TempDir;

Reply ok(std::string json) { return {true, std::move(json)}; }
Reply err(std::string json) { return {false, std::move(json)}; }
// Argument errors are a bare JSON string, where errors from a command body are objects with a code
// and a message. This helper adds the quotes and escapes.
Reply err_text(std::string text) { return {false, Json(text).dump()}; }

// Builds an app with a fresh database and a remote object, the two things the router looks for
// before it runs a command. The order of the members counts: app is given shell and runtime, so it
// is declared after them and destroyed before them.
struct RouterTest : ::testing::Test {
    TempDir dir;
    core::Runtime runtime{2, 2};
    FakeShell shell;
    App app{shell, runtime};

    RouterTest() {
        auto db = storage::open_database(dir.path() / "tavlen.sqlite");
        EXPECT_TRUE(db);
        app.register_state(std::make_unique<AppState>(core::UniqueFd(), std::move(*db), dir.path(), ProviderContext{}));
        app.register_remote(std::make_unique<Remote>());
    }
    // Stops the runtime in the destructor body, while app, shell and the folder still exist, so no
    // task runs on after the state it uses is gone.
    ~RouterTest() override { runtime.stop(); }

    AppState& state() { return *app.state(); }

    // Uses the connection the commands share. The lock lasts for this statement only, so a command
    // called next can take it.
    void exec(const std::string& sql) {
        auto r = state().db.lock()->connection.execute_batch(sql);
        ASSERT_TRUE(r) << r.error().text();
    }

    // Makes a call the way a bridge does and waits for its reply. The slot refers to a local
    // promise, which is sound because the function does not leave before the reply has come.
    Reply call(std::string name, Json args = Json::object()) {
        std::promise<Reply> done;
        auto reply = done.get_future();
        dispatch_call(app, {std::move(name), std::move(args), ReplySlot([&done](Reply r) { done.set_value(std::move(r)); })});
        // This thread stands in for the main thread: commands that ask the shell wait on it.
        while (reply.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) shell.run_posted();
        return reply.get();
    }

    // Runs a row that need not be in the command table, which lets a test supply its own bodies.
    // It does not run posted work, so such a body must not wait for the shell.
    Reply run(const CommandRow& request, Json args = Json::object()) {
        std::promise<Reply> done;
        auto reply = done.get_future();
        CommandCall c{std::string(request.name), std::move(args), ReplySlot([&done](Reply r) { done.set_value(std::move(r)); })};
        run_command(app, request, c);
        return reply.get();
    }

    // The number gives the id, name and path, so i = 3 makes w3, n3 and /p/3. The opening time is
    // passed separately because the list is sorted by it.
    void add_workspace(int i, const std::string& opened) {
        exec(fmt::format("INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES "
                         "('w{0}', 'n{0}', '/p/{0}', '2026-01-01T00:00:00.000Z', '{1}')",
                         i, opened));
    }
};

TEST(CommandTable, HoldsEveryCommandOnceWithinTheNameLengths) {
    const auto& table = command_table();
    // The total is fixed on purpose: adding or removing a command means changing it here, along
    // with the length bounds or the count of 13-letter names if the name affects them.
    EXPECT_EQ(table.size(), 115u);
    std::set<std::string_view> names;
    std::map<std::size_t, int> per_length;
    for (const auto& request : table) {
        // insert reports false for a name already in the set, which is how a duplicate shows.
        EXPECT_TRUE(names.insert(request.name).second) << request.name;
        EXPECT_GE(request.name.size(), 7u);
        EXPECT_LE(request.name.size(), 22u);
        ++per_length[request.name.size()];
        // Compares addresses, so the lookup must return the table's own row and not a copy. The
        // router relies on this when it hands a row's address to an async task.
        EXPECT_EQ(find_command(request.name), &request);
        // A row's body matches how it runs.
        EXPECT_TRUE(request.runs == Runs::Sync ? request.async_body == nullptr : request.sync_body == nullptr) << request.name;
    }
    EXPECT_EQ(per_length[13], 18);
    const std::set<std::string_view> desktop = {"pick_workspace", "reveal_path", "reveal_crash_logs"};
    // Checked in both directions: the three names must carry the flag and no other row may.
    for (const auto& request : table) EXPECT_EQ(request.desktop_only, desktop.contains(request.name)) << request.name;
}

TEST_F(RouterTest, UnknownNamesAreNotHandled) {
    // Near misses: another case, one wrong letter, a trailing space, an added underscore and the
    // empty name. The lookup must match a name exactly, without trimming or folding case.
    for (const char* name : {"App_info", "git_lox", "x", "", "app_info ", "mark_crash_report_seen_"}) {
        EXPECT_EQ(call(name), err_text(fmt::format("Command {} not found", name))) << name;
        CommandCall c{name, Json::object(), ReplySlot([](Reply) {})};
        EXPECT_FALSE(invoke_handler(app, c));
        EXPECT_FALSE(c.reply.replied());  // the call is left to the bridge
        // Answers the slot by hand, since one destroyed unanswered sends an error reply of its
        // own.
        c.reply.send({});
    }
}

// The cases cover a missing key, a payload that is not an object, wrong types, null for a required
// value, an unknown variant and a bad list element. The number 256 is one above the largest u8,
// and 2.5 is refused, not rounded. An array has no keys, so the error names the first argument as
// missing.
TEST_F(RouterTest, ArgumentErrorsAreThePlainStringOfTheFirstBadArgument) {
    const std::pair<std::pair<const char*, Json>, std::string> table[] = {
        {{"rename_session", {{"sessionId", "s"}}},
         "invalid args `title` for command `rename_session`: command rename_session missing required key title"},
        {{"rename_session", Json::array()},
         "invalid args `sessionId` for command `rename_session`: command rename_session missing required key sessionId"},
        {{"set_workspace_git", {{"id", "w"}, {"enabled", "true"}}},
         "invalid args `enabled` for command `set_workspace_git`: invalid type: string \"true\", expected a boolean"},
        {{"set_workspace_git", {{"id", nullptr}, {"enabled", true}}},
         "invalid args `id` for command `set_workspace_git`: invalid type: null, expected a string"},
        {{"set_task_priority", {{"id", "t"}, {"priority", 256}}},
         "invalid args `priority` for command `set_task_priority`: invalid value: integer `256`, expected u8"},
        {{"git_log", {{"workspaceId", "w"}, {"limit", 2.5}}},
         "invalid args `limit` for command `git_log`: invalid type: floating point `2.5`, expected u32"},
        {{"set_session_access", {{"sessionId", "s"}, {"access", "root"}}},
         "invalid args `access` for command `set_session_access`: unknown variant `root`, expected one of `none`, `ask`, "
         "`edit`, `agent`"},
        {{"find_workspaces", {{"ids", {"a", 1}}}},
         "invalid args `ids` for command `find_workspaces`: invalid type: integer `1`, expected a string"},
        {{"create_task", {{"input", "x"}}},
         "invalid args `input` for command `create_task`: invalid type: string \"x\", expected struct TaskInput"},
    };
    for (const auto& [c, expected] : table) EXPECT_EQ(call(c.first, c.second), err_text(expected)) << c.first;
}

// The database holds no chats, so null, a missing key and an unknown workspace all give an empty
// list. Optional does not mean unchecked: a number is still refused.
TEST_F(RouterTest, OptionalArgumentsMayBeNullOrMissing) {
    const Reply none = ok("[]");
    EXPECT_EQ(call("list_sessions", {{"workspaceId", nullptr}}), none);
    EXPECT_EQ(call("list_sessions"), none);
    EXPECT_EQ(call("list_sessions", {{"workspaceId", "w"}}), none);
    EXPECT_EQ(call("list_sessions", {{"workspaceId", 5}}),
              err_text("invalid args `workspaceId` for command `list_sessions`: invalid type: integer `5`, expected a string"));
}

// Arguments as the bridges hand them over: text, read once by the strict reader. Nesting beyond its
// depth and keys given twice are refused as argument errors (a lenient parse first would have taken
// the last of two keys, and deep nesting ran the stack out).
TEST_F(RouterTest, ArgumentTextIsReadOnceByTheStrictReader) {
    // Taken before the refused updates and compared after them, to show that none was partly
    // applied.
    const Reply before = call("get_settings");
    // The prefix {"patch": is 9 characters long, so the 128th opening bracket stands at column
    // 137, where the expected error says reading stopped. The other 29872 brackets are never
    // reached.
    const std::string deep = R"({"patch":)" + std::string(30000, '[') + std::string(30000, ']') + "}";
    const struct {
        std::string name;
        std::string text;
        Reply reply;
    } cases[] = {
        {"update_settings", deep,
         err_text("invalid args `patch` for command `update_settings`: recursion limit exceeded at line 1 column 137")},
        {"update_settings", R"({"patch":{},"patch":{"queue":{"max_running":5}}})",
         err_text("invalid args `patch` for command `update_settings`: duplicate field `patch`")},
        {"update_settings", R"({"patch":{"queue":{"max_running":5,"max_running":6}}})",
         err_text("invalid args `patch` for command `update_settings`: duplicate field `max_running`")},
        {"set_workspace_git", R"({"id":"w","enabled":true,"enabled":false})",
         err_text("invalid args `enabled` for command `set_workspace_git`: duplicate field `enabled`")},
        {"rename_session", R"({"sessionId":"s"} x)",
         err_text("invalid args `sessionId` for command `rename_session`: trailing characters at line 1 column 19")},
        {"app_info", "{", err_text("the arguments of app_info are not JSON: EOF while parsing an object at line 1 column 1")},
        // Keys that are no argument are skipped, repeated or not.
        {"set_workspace_git", R"({"id":"nope","enabled":true,"x":1,"x":2})",
         err(R"({"code":"not_found","message":"workspace not found"})")},
    };
    // Waits on the future directly, without running posted work, as none of these calls needs the
    // shell. An error in the text as a whole, such as the stray x at column 19, is reported under
    // the first argument; app_info has no arguments and so gets a message of another form.
    for (const auto& c : cases) {
        std::promise<Reply> done;
        auto reply = done.get_future();
        dispatch_call(app, {c.name, ArgsText{c.text}, ReplySlot([&done](Reply r) { done.set_value(std::move(r)); })});
        EXPECT_EQ(reply.get(), c.reply) << c.text.substr(0, 80);
    }
    EXPECT_EQ(call("get_settings"), before) << "no refused call changed the settings";

    // A value handed over in memory meets the same depth.
    Json nested = Json::array();
    // Builds the nesting from the inside out. Each level is moved into the next; copying would
    // walk the whole depth again on every step.
    for (int i = 0; i < 30000; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(nested));
        nested = std::move(outer);
    }
    // The message has no line or column, since this value was never text.
    EXPECT_EQ(call("update_settings", {{"patch", std::move(nested)}}),
              err_text("invalid args `patch` for command `update_settings`: recursion limit exceeded"));
}

// Raw bytes have no keys, so a command with arguments fails on its first one, while app_info has
// none to look for and succeeds whatever the payload.
TEST_F(RouterTest, BytesPayloadFailsTheFirstArgument) {
    std::promise<Reply> done;
    dispatch_call(app, {"rename_session", BytesPayload{{1, 2}}, ReplySlot([&](Reply r) { done.set_value(r); })});
    // The future may be taken after the reply has arrived, because the promise keeps the value
    // until then.
    EXPECT_EQ(done.get_future().get(),
              err_text("invalid args `sessionId` for command `rename_session`: command rename_session expected a value "
                       "for key sessionId but the IPC call used a bytes payload"));
    std::promise<Reply> info;
    dispatch_call(app, {"app_info", BytesPayload{}, ReplySlot([&](Reply r) { info.set_value(r); })});
    EXPECT_TRUE(info.get_future().get().ok);
}

// The first call fails on its arguments with the same plain string as a sync command. The second
// passes them and reaches the body, whose own error is an object with a code.
TEST_F(RouterTest, AsyncCommandsReadArgumentsInTheirTask) {
    EXPECT_EQ(call("team_models"),
              err_text("invalid args `providerId` for command `team_models`: command team_models missing required key providerId"));
    EXPECT_EQ(call("team_models", {{"providerId", "p"}}),
              err(R"({"code":"invalid_input","message":"provider not found"})"));
}

TEST_F(RouterTest, EveryPathGivesExactlyOneReply) {
    const auto throws_sync = [](App&, const Args&) -> CommandResult { throw std::runtime_error("boom"); };
    // Suspends before it throws, so the exception is raised after the task has been resumed and
    // must still reach the router's handler.
    const auto throws_async = [](App&, Args) -> core::Task<CommandResult> {
        co_await core::sleep_for(std::chrono::milliseconds(1));
        throw std::runtime_error("late boom");
    };
    // These rows are locals, and the async one is used through a pointer. That works because run
    // waits for the reply before the row goes out of scope.
    const CommandRow sync_spec{"throwing_sync", {}, Runs::Sync, false, throws_sync, nullptr};
    const CommandRow async_spec{"throwing_async", {}, Runs::Async, false, nullptr, throws_async};
    EXPECT_EQ(run(sync_spec), err(R"({"code":"internal","message":"boom"})"));
    EXPECT_EQ(run(async_spec), err(R"({"code":"internal","message":"late boom"})"));

    int replies = 0;
    Reply last;
    {
        // Leaving the block destroys a slot that was never answered. Its destructor must send an
        // error, or the caller would wait for ever.
        ReplySlot dropped([&](Reply r) {
            ++replies;
            last = std::move(r);
        });
    }
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(last, err(R"({"code":"internal","message":"the command ended without a reply"})"));
    ReplySlot twice([&](Reply) { ++replies; });
    twice.result(Json(1));
    twice.result(Json(2));
    // The count was 1 from the dropped slot, and two results on the second slot add only 1: a slot
    // passes on its first reply and ignores later ones.
    EXPECT_EQ(replies, 2);
}

TEST_F(RouterTest, AppInfoRepliesItsKeysInOrder) {
    // Sets the level by hand, so the result does not depend on the kernel the test runs on. At 0
    // neither kind of confinement is reported, at 7 only commands, at 9 socket files too.
    state().command_sandbox.landlock_abi = 0;
    // The text is compared whole, so the order of the keys, the version and the schema number are
    // fixed here and have to be updated when they change.
    EXPECT_EQ(call("app_info"),
              ok(fmt::format(R"({{"version":"0.3.9","data_dir":{},"schema_version":31,"kernel_confines_commands":false,"kernel_confines_socket_files":false}})",
                             Json(dir.path().string()).dump())));
    state().command_sandbox.landlock_abi = 7;
    EXPECT_EQ(Json::parse(call("app_info").json)["kernel_confines_commands"], true);
    EXPECT_EQ(Json::parse(call("app_info").json)["kernel_confines_socket_files"], false);
    state().command_sandbox.landlock_abi = 9;
    EXPECT_EQ(Json::parse(call("app_info").json)["kernel_confines_socket_files"], true);
}

TEST_F(RouterTest, ListWorkspacesGivesTheTwentyNewest) {
    EXPECT_EQ(call("list_workspaces"), ok("[]"));
    // Numbers 0 to 24 are opened on days 1 to 25 of the month, so w24 is the newest. Twenty
    // entries from there end at w5, and w0 to w4 are left out.
    for (int i = 0; i < 25; ++i) add_workspace(i, fmt::format("2026-02-{:02}T00:00:00.000Z", i + 1));
    const Reply r = call("list_workspaces");
    ASSERT_TRUE(r.ok);
    const Json list = Json::parse(r.json);
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list[0]["id"], "w24");
    EXPECT_EQ(list[19]["id"], "w5");
    // The first key is id only if the objects keep the order they were written in and are not
    // sorted.
    EXPECT_EQ(list[0].begin().key(), "id");

    // The column's check would refuse this value, so checks are switched off to store it. w20 is
    // among the twenty newest, and one unreadable row fails the whole list; it is not skipped.
    exec("PRAGMA ignore_check_constraints = ON; UPDATE workspaces SET trust_level = 'odd' WHERE id = 'w20'");
    const Reply broken = call("list_workspaces");
    EXPECT_FALSE(broken.ok);
    EXPECT_EQ(Json::parse(broken.json)["code"], "storage");
}

TEST_F(RouterTest, SetWorkspaceGitEmitsOnlyOnSuccessBeforeTheReply) {
    EXPECT_EQ(call("set_workspace_git", {{"id", "nope"}, {"enabled", false}}),
              err(R"({"code":"not_found","message":"workspace not found"})"));
    EXPECT_TRUE(shell.events().empty());
    add_workspace(1, "2026-02-01T00:00:00.000Z");
    std::vector<std::string> events_at_reply;
    std::promise<Reply> done;
    dispatch_call(app, {"set_workspace_git", Json{{"id", "w1"}, {"enabled", false}}, ReplySlot([&](Reply r) {
                            // Copies the events at the moment of the reply, which proves that the
                            // event came first. Looking at them after the wait would not show the
                            // order.
                            events_at_reply = shell.events();
                            done.set_value(r);
                        })});
    const Reply r = done.get_future().get();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(Json::parse(r.json)["git_enabled"], false);
    ASSERT_EQ(events_at_reply.size(), 1u);
    // The event carries the same workspace text as the reply, so listeners and the caller end up
    // with the same data.
    EXPECT_EQ(events_at_reply[0], R"({"version":1,"event":{"type":"workspace_updated","workspace":)" + r.json + "}}");
}

// No check is running at first, so the answer is null and not an error.
TEST_F(RouterTest, RemoteStatusAndRunningCompatCheck) {
    EXPECT_EQ(call("remote_status"), ok(R"({"enabled":false,"starting":false,"url":null,"error":null})"));
    EXPECT_EQ(call("running_compat_check", {{"providerId", "p"}}), ok("null"));
    // Puts a running check in place directly, keyed by provider id. Its check field is empty until
    // a step is under way, and the reply then gives null for it.
    state().compat_checks.lock()->emplace("p", RunningCompatCheck{"m", std::nullopt, {}});
    EXPECT_EQ(call("running_compat_check", {{"providerId", "p"}}), ok(R"({"model_id":"m","check":null})"));
    state().compat_checks.lock()->at("p").check = CheckId::LongPrompt;
    EXPECT_EQ(call("running_compat_check", {{"providerId", "p"}}), ok(R"({"model_id":"m","check":"long_prompt"})"));
}

TEST_F(RouterTest, MarkCrashReportSeen) {
    // A name with a slash is refused, so the argument cannot lead out of the crash folder.
    EXPECT_EQ(call("mark_crash_report_seen", {{"name", "a/b.log"}}),
              err(R"({"code":"invalid_input","message":"not a crash report"})"));
    // A name that already ends in .seen.log succeeds with nothing to do, even though no such file
    // exists and this test has not set a crash folder yet.
    EXPECT_EQ(call("mark_crash_report_seen", {{"name", "x.seen.log"}}), ok("null"));
    // Each test runs in its own process, so the process-wide crash folder is this test's.
    const auto crash = dir.path() / "crash-logs";
    std::filesystem::create_directories(crash);
    set_crash_dir(crash);
    EXPECT_EQ(call("mark_crash_report_seen", {{"name", "20260101-000000-000-ui.log"}}).ok, false);  // no such file
    const auto path = write_report("ui", "A Tavlen page hit an error", "Error: x");
    ASSERT_TRUE(path);
    const std::string name = path->filename().string();
    EXPECT_EQ(call("mark_crash_report_seen", {{"name", name}}), ok("null"));
    const Json list = Json::parse(call("list_crash_reports").json);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["seen"], true);
    // Marking renames the file: the last four characters, ".log", give way to ".seen.log". The
    // list still has a single entry, so the old name is gone.
    EXPECT_TRUE(std::filesystem::exists(crash / (name.substr(0, name.size() - 4) + ".seen.log")));
}

TEST_F(RouterTest, RevealCrashLogsOpensTheCrashFolder) {
    // Each test runs in its own process under ctest; run together, an earlier test may have set the folder.
    if (!crash_dir()) {
        EXPECT_EQ(call("reveal_crash_logs"), err(R"({"code":"internal","message":"crash logging is not set up"})"));
        // Without a crash folder the command fails before it asks the shell for anything.
        EXPECT_TRUE(shell.requests().empty());
        set_crash_dir(dir.path() / "crash-logs");
    }
    const std::string open = "open " + crash_dir()->string();
    EXPECT_EQ(call("reveal_crash_logs"), ok("null"));
    // From here the shell refuses, and its text becomes the message of an internal error. The
    // refused request is recorded as well, hence two equal entries at the end.
    shell.refuse_opening("no application handles folders");
    EXPECT_EQ(call("reveal_crash_logs"), err(R"({"code":"internal","message":"no application handles folders"})"));
    EXPECT_EQ(shell.requests(), (std::vector<std::string>{open, open}));
}

TEST_F(RouterTest, RemovingAWorkspaceSettlesItsChatsTeamWorkFirst) {
    // In-process: a fresh start would settle the job itself before any command ran.
    add_workspace(1, "2026-01-01T00:00:00.000Z");
    // Rows come after the ones they refer to: provider, chat, message, tool action, team job. The
    // action and the job share the id j, which links the delegated call to its work.
    exec("INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) VALUES "
         "('p', 'p', 'ollama', 'http://127.0.0.1:11434', 'loopback', 't', 't');"
         "INSERT INTO chat_sessions (id, workspace_id, provider_id, model_id, title, created_at, updated_at) "
         "VALUES ('s', 'w1', 'p', 'm', 't', 't', 't');"
         "INSERT INTO chat_messages (id, session_id, role, status, created_at) VALUES ('m', 's', 'assistant', 'complete', 't');"
         "INSERT INTO tool_actions (id, session_id, message_id, call_id, tool, category, summary, arguments, status, "
         "created_at) VALUES ('j', 's', 'm', 'c', 'team_delegate', 'read', 's', '{}', 'done', 't');"
         "INSERT INTO team_jobs (id, session_id, job_type, provider_id, model_id, status, created_at) "
         "VALUES ('j', 's', 'code_task', 'p', 'w', 'done', 't')");
    EXPECT_EQ(call("remove_workspace", {{"id", "w1"}}), ok("null"));
    // The order matters: the team change is announced while the workspace still exists for
    // listeners, and its removal comes last.
    EXPECT_EQ(shell.events(), (std::vector<std::string>{R"({"version":1,"event":{"type":"team_changed"}})",
                                                        R"({"version":1,"event":{"type":"workspace_removed","id":"w1"}})"}));
}

// A tilde stands for the home folder only when it is alone or followed by a slash, so "~name/proj"
// stays as typed. Extra slashes and backslashes after it are dropped. Outer blanks are trimmed,
// Unicode ones included, while the space inside "/a b/" and its final slash remain.
TEST(OpenWorkspacePath, TypedFoldersResolveAgainstTheHomeFolder) {
    const std::optional<std::filesystem::path> home = "/home/u";
    const std::pair<const char*, std::optional<std::string>> table[] = {
        {"   ", std::nullopt},
        {"\t\u3000\u00a0", std::nullopt},
        {"~", "/home/u"},
        {"  ~  ", "/home/u"},
        {"~/proj", "/home/u/proj"},
        {"~//\\\\proj", "/home/u/proj"},
        {"~name/proj", "~name/proj"},
        {"\u2003/srv/code\u3000", "/srv/code"},
        {"/a b/", "/a b/"},
    };
    for (const auto& [typed, expected] : table) {
        const auto got = resolve_typed_folder(typed, home);
        EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, expected) << typed;
    }
    // With no home folder known, the tilde is kept as typed and the call does not fail.
    EXPECT_EQ(resolve_typed_folder("~/proj", std::nullopt)->string(), "~/proj");
}

// Two spaces resolve to no folder, as in the table above, and the command reports that as invalid
// input.
TEST_F(RouterTest, OpenWorkspacePathRefusesABlankPath) {
    EXPECT_EQ(call("open_workspace_path", {{"path", "  "}}),
              err(R"({"code":"invalid_input","message":"enter a folder path"})"));
}

// Only two objects merge, at any depth: {"x":5} over {"x":1,"y":2} keeps y. A list replaces the
// old one whole, so {8} over {1,2,3} leaves {8}. Null is stored as a value and does not remove the
// key, unlike in a JSON Merge Patch.
TEST(MergeJson, ObjectsMergeKeyByKeyAndEverythingElseReplaces) {
    const std::tuple<Json, Json, Json> table[] = {
        {Json{{"a", 1}, {"q", {{"x", 1}, {"y", 2}}}}, Json{{"q", {{"x", 5}}}}, Json{{"a", 1}, {"q", {{"x", 5}, {"y", 2}}}}},
        {Json{{"p", {1, 2, 3}}}, Json{{"p", {8}}}, Json{{"p", {8}}}},
        {Json{{"a", 1}}, Json{{"a", nullptr}}, Json{{"a", nullptr}}},
        {Json{{"a", 1}}, Json{{"b", {{"c", 1}}}}, Json{{"a", 1}, {"b", {{"c", 1}}}}},
        {Json{{"a", {{"b", 1}}}}, Json{{"a", "s"}}, Json{{"a", "s"}}},
        {Json(3), Json{{"a", 1}}, Json{{"a", 1}}},
    };
    // The entries are taken by value because merge_json changes its target in place and the table
    // is const.
    for (auto [target, patch, expected] : table) {
        merge_json(target, patch);
        EXPECT_EQ(target, expected) << patch.dump();
    }
}

// Reads settings back from the database, not through get_settings, so a test sees what was really
// stored. update wraps its argument in the patch key the command expects.
struct UpdateSettingsTest : RouterTest {
    storage::AppSettings stored() {
        auto db = state().db.lock();
        return storage::load_settings(db->connection).value();
    }
    Reply update(Json patch) { return call("update_settings", {{"patch", std::move(patch)}}); }
    Reply invalid(std::string message) {
        return err(Json{{"code", "invalid_input"}, {"message", std::move(message)}}.dump());
    }
};

TEST_F(UpdateSettingsTest, RefusedChangesStoreNothingAndAnnounceNothing) {
    // Three kinds of refusal: a port below 1024, a patch that is not an object, and values of the
    // wrong type or range. 1023 is the last refused port, 70000 is beyond u16, and 8080.0 is
    // refused although it is a whole number. A null queue does not reset that group to its
    // defaults.
    const std::pair<Json, std::string> table[] = {
        {Json{{"remote_port", 80}}, "the remote access port must be between 1024 and 65535, not 80"},
        {Json{{"remote_port", 1023}}, "the remote access port must be between 1024 and 65535, not 1023"},
        {nullptr, "settings changes must be an object"},
        {Json::array(), "settings changes must be an object"},
        {Json("x"), "settings changes must be an object"},
        {Json{{"queue", nullptr}}, "invalid settings: invalid type: null, expected struct QueueSettings"},
        {Json{{"theme", "blue"}}, "invalid settings: unknown variant `blue`, expected one of `system`, `light`, `dark`"},
        {Json{{"remote_port", 8080.0}}, "invalid settings: invalid type: floating point `8080.0`, expected u16"},
        {Json{{"remote_port", 70000}}, "invalid settings: invalid value: integer `70000`, expected u16"},
        {Json{{"remote_port", -1}}, "invalid settings: invalid value: integer `-1`, expected u16"},
    };
    for (const auto& [patch, message] : table) {
        const Reply r = update(patch);
        EXPECT_FALSE(r.ok) << patch.dump();
        const Json e = Json::parse(r.json);
        EXPECT_EQ(e["code"], "invalid_input") << patch.dump();
        EXPECT_EQ(r, invalid(message));
    }
    // One look after all the refusals is enough: a change stored or announced by any of them would
    // still show. An empty server_control means that no remote server was started either.
    EXPECT_EQ(stored(), storage::default_settings());
    EXPECT_TRUE(shell.events().empty());
    EXPECT_FALSE(app.remote()->server_control.lock()->has_value());
}

TEST_F(UpdateSettingsTest, PartialObjectsChangeOnlyTheirKeys) {
    // Names one key inside a group and one that does not exist. The other queue settings must
    // survive, and the unknown key is ignored, not refused.
    const Reply r = update({{"queue", {{"max_running", 5}}}, {"unknown_key", true}});
    ASSERT_TRUE(r.ok) << r.json;
    auto expected = storage::default_settings();
    expected.queue.max_running = 5;
    EXPECT_EQ(stored(), expected);
    // The reply holds the complete settings after the merge, not just the patch, and the event
    // repeats the same text.
    EXPECT_EQ(r.json, storage::serialize_settings(expected));
    EXPECT_EQ(shell.events(),
              std::vector<std::string>{R"({"version":1,"event":{"type":"settings_changed","settings":)" + r.json + "}}"});

    ASSERT_TRUE(update({{"discovery", {{"ports", {8080}}}}}).ok);
    EXPECT_EQ(stored().discovery.ports, std::vector<std::uint16_t>{8080});
    // The earlier change is still there, so each update builds on the stored settings and not on
    // the defaults.
    EXPECT_EQ(stored().queue.max_running, 5u);
    EXPECT_EQ(update({{"remote_port", 1024}}).ok, true);
}

TEST_F(UpdateSettingsTest, StoredLowPortSurvivesAndRemoteAccessRestarts) {
    {
        // The port is saved past the command, which would refuse 80. The block releases the
        // database lock before update needs it.
        auto db = state().db.lock();
        auto s = storage::default_settings();
        s.remote_port = 80;
        ASSERT_TRUE(storage::save_settings(db->connection, s));
    }
    EXPECT_TRUE(update({{"theme", "dark"}}).ok);
    // Port 80 is accepted here because it equals the stored value; the lower limit applies to a
    // change of port. Otherwise a page that sends all its settings back could not save them.
    EXPECT_TRUE(update({{"remote_port", 80}}).ok);
    EXPECT_TRUE(update({{"remote_access", true}, {"remote_port", 7247}}).ok);
    EXPECT_EQ(call("remote_status"), ok(R"({"enabled":true,"starting":true,"url":null,"error":null})"));
    ASSERT_TRUE(app.remote()->server_control.lock()->has_value());
    // Keeps a copy of the token, which still shows the cancellation after the control that held it
    // has been dropped.
    const auto token = (*app.remote()->server_control.lock())->cancel;
    EXPECT_TRUE(update(Json::object()).ok);  // same port, still on: the server is left alone
    EXPECT_FALSE(token.is_cancelled());
    EXPECT_TRUE(update({{"remote_access", false}}).ok);
    // Switching remote access off cancels the server through its token, and the status then no
    // longer says it is starting.
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_EQ(call("remote_status"), ok(R"({"enabled":false,"starting":false,"url":null,"error":null})"));
    // One event for each of the five updates: the theme, the unchanged port, switching on, the
    // empty patch and switching off. An update that changes nothing is announced too.
    EXPECT_EQ(shell.events().size(), 5u);
}

}  // namespace
}  // namespace tavlen::app
