// Drives the headless driver tavlen-invoke as a reviewer would: lines in, lines out.

#include <sys/file.h>

#include <fcntl.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/unique_fd.hpp"
#include "storage/database.hpp"
#include "storage/settings.hpp"
#include "core/landlock.hpp"
#include "testing/git_fixture.hpp"
#include "testing/invoke_driver.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

// Runs the driver once over the whole input. A test that needs earlier state writes it to the
// folder's database before this call.
tavlen::testing::InvokeRun invoke(const std::filesystem::path& dir, const std::string& input) {
    return tavlen::testing::run_invoke(TAVLEN_INVOKE, dir, input);
}

// Records each (id, root) pair as a workspace of the data folder.
void add_workspaces(const std::filesystem::path& dir,
                    const std::vector<std::pair<std::string, std::filesystem::path>>& workspaces) {
    // The handle goes out of scope when the helper returns, before the driver is started on the
    // same file. ASSERT_TRUE leaves this helper alone: a failed insert marks the test as failed,
    // but its caller runs on.
    auto db = storage::open_database(dir / "tavlen.sqlite");
    ASSERT_TRUE(db);
    for (const auto& [id, root] : workspaces)
        ASSERT_TRUE(
            db->connection.execute("INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) "
                                   "VALUES (?1, ?1, ?2, ?3, ?3)",
                                   id, root.string(), "2026-03-01T00:00:00.000Z"));
}

TEST(Invoke, AnswersEveryLineInOrder) {
    tavlen::testing::TempDir dir;
    const auto r = invoke(dir.path(),
                          "App_info\t{}\n"
                          "git_lox\t{}\n"
                          "x\t{}\n"
                          "rename_session\t{\"sessionId\":\"s\"}\n"
                          "git_status\t{}\n"
                          "app_info\t{}\n"
                          "set_workspace_git\t{\"id\":\"nope\",\"enabled\":false}\n"
                          "update_settings\t{\"patch\":{\"remote_port\":80}}\n"
                          "update_settings\t{\"patch\":null}\n"
                          "update_settings\t{\"patch\":{\"queue\":{\"max_running\":5}}}\n"
                          "get_settings\t{}\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Eleven calls give twelve lines: the queue change is the one update that succeeds, and it
    // adds an event line.
    ASSERT_EQ(r.lines.size(), 12u) << r.err;
    // Command names are matched with their case, so App_info is unknown while app_info further
    // down is answered.
    EXPECT_EQ(r.lines[0], R"({"error":"Command App_info not found"})");
    EXPECT_EQ(r.lines[1], R"({"error":"Command git_lox not found"})");
    EXPECT_EQ(r.lines[2], R"({"error":"Command x not found"})");
    EXPECT_EQ(
        r.lines[3],
        R"({"error":"invalid args `title` for command `rename_session`: command rename_session missing required key title"})");
    // An unknown command or a bad argument is reported as a plain string. An error from the
    // command itself, as in the replies from set_workspace_git on, is an object with a code and a
    // message.
    EXPECT_EQ(
        r.lines[4],
        R"({"error":"invalid args `workspaceId` for command `git_status`: command git_status missing required key workspaceId"})");
    // The two kernel fields depend on the machine, so they are worked out here with the same core
    // functions instead of being fixed in the text.
    EXPECT_EQ(r.lines[5],
              fmt::format(R"({{"ok":{{"version":"0.3.9","data_dir":{},"schema_version":31,"kernel_confines_commands":{},"kernel_confines_socket_files":{}}}}})",
                          nlohmann::json(dir.path().string()).dump(), core::landlock_abi() > 0,
                          core::landlock_confines_unix_sockets(std::min(core::landlock_abi(), core::kNewestKnownLandlockAbi))));
    EXPECT_EQ(r.lines[6], R"({"error":{"code":"not_found","message":"workspace not found"}})");
    EXPECT_EQ(
        r.lines[7],
        R"({"error":{"code":"invalid_input","message":"the remote access port must be between 1024 and 65535, not 80"}})");
    // A null patch is present, so it passes the check for missing keys and is refused by the
    // command, with an error object.
    EXPECT_EQ(r.lines[8],
              R"({"error":{"code":"invalid_input","message":"settings changes must be an object"}})");
    // The one event comes before its reply.
    ASSERT_TRUE(
        r.lines[9].starts_with(R"(event {"version":1,"event":{"type":"settings_changed","settings":{)"));
    // The reply to the update is the reference: the event before it and the later get_settings
    // must carry exactly the same settings text.
    const auto settings = tavlen::Json::parse(r.lines[10]).at("ok");
    // The patch named max_running alone. max_per_provider is still there, so a nested object is
    // merged into the settings and does not replace the whole group.
    EXPECT_EQ(settings["queue"], tavlen::Json::parse(R"({"max_running":5,"max_per_provider":1})"));
    EXPECT_EQ(r.lines[9], R"(event {"version":1,"event":{"type":"settings_changed","settings":)" +
                              settings.dump() + "}}");
    EXPECT_EQ(r.lines[11], R"({"ok":)" + settings.dump() + "}");
}

TEST(Invoke, SubnetRangesListsAtMostFourPrivateNetworks) {
    tavlen::testing::TempDir dir;
    const auto r = invoke(dir.path(), "subnet_ranges\t{}\n");
    ASSERT_EQ(r.lines.size(), 1u) << r.err;
    // The networks depend on the machine running the test, so only their number and form are
    // checked. An empty list passes too.
    const auto ranges = tavlen::Json::parse(r.lines[0]).at("ok");
    ASSERT_TRUE(ranges.is_array());
    EXPECT_LE(ranges.size(), 4u);
    for (const auto& range : ranges) {
        unsigned a, b, c, d, prefix;
        char end;
        ASSERT_EQ(
            std::sscanf(range.get<std::string>().c_str(), "%u.%u.%u.%u/%u%c", &a, &b, &c, &d, &prefix, &end),
            5)
            << range;
        EXPECT_TRUE(a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)) << range;
        EXPECT_TRUE(prefix >= 24 && prefix <= 30) << range;
    }
}

TEST(Invoke, ListsTheTwentyNewestWorkspaces) {
    tavlen::testing::TempDir dir;
    {
        // The inner block ends the handle's life before the driver opens the same database.
        auto db = storage::open_database(dir.path() / "tavlen.sqlite");
        ASSERT_TRUE(db);
        // Workspace w0 is dated the 1st and w24 the 25th, so a higher number means opened later.
        for (int i = 0; i < 25; ++i)
            ASSERT_TRUE(
                db->connection.execute("INSERT INTO workspaces (id, name, root_path, created_at, "
                                       "last_opened_at) VALUES (?1, ?1, ?2, ?3, ?3)",
                                       fmt::format("w{}", i), fmt::format("/p/{}", i),
                                       fmt::format("2026-03-{:02}T00:00:00.000Z", i + 1)));
    }
    const auto r = invoke(dir.path(), "list_workspaces\t{}\n");
    ASSERT_EQ(r.lines.size(), 1u) << r.err;
    const auto list = tavlen::Json::parse(r.lines[0]).at("ok");
    ASSERT_EQ(list.size(), 20u);
    // Newest first: w24 down to w5 makes twenty, and w4 to w0 are left out.
    EXPECT_EQ(list.front()["id"], "w24");
    EXPECT_EQ(list.back()["id"], "w5");
}

// Nesting beyond the reader's depth and a key given twice are argument errors like any other: the
// call is refused, nothing changes, and the driver goes on with the next line.
TEST(Invoke, RefusesDeepAndRepeatedArgumentsAndServesTheNextLine) {
    tavlen::testing::TempDir dir;
    // The brackets are never closed, so the first line is not valid JSON either; the expected
    // reply shows that the depth limit is met before the end of the text.
    const auto r = invoke(
        dir.path(), "update_settings\t{\"patch\":" + std::string(30000, '[') + "}\n" +
                        "update_settings\t{\"patch\":{\"queue\":{\"max_running\":5,\"max_running\":6}}}\n" +
                        "get_settings\t{}\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 3u) << r.err;
    // The text {"patch": fills nine columns, so column 137 is the 128th bracket. Reading stops
    // there and not after all 30000.
    EXPECT_EQ(
        r.lines[0],
        R"({"error":"invalid args `patch` for command `update_settings`: recursion limit exceeded at line 1 column 137"})");
    EXPECT_EQ(
        r.lines[1],
        R"({"error":"invalid args `patch` for command `update_settings`: duplicate field `max_running`"})");
    // Neither 5 nor 6 was taken from the repeated key: the whole patch is dropped, not just its
    // second value.
    EXPECT_EQ(tavlen::Json::parse(r.lines[2]).at("ok").at("queue").at("max_running"), 3)
        << "the default stays";
}

// Overlapping calls ("&name") reply when they are done, numbered from 1 in the order they were read;
// a CR ending a line (a file from another system) is no part of it.
TEST(Invoke, ServesOverlappingCallsAndLinesEndingInCR) {
    tavlen::testing::TempDir dir;
    // Two of the calls have no tab and no arguments, which counts as an empty object for commands
    // that need none. The last line holds just a CR and gets no reply, so five lines yield four.
    const auto r = invoke(dir.path(), "&x\t{}\r\napp_info\r\n&get_settings\r\nget_settings\t{}\r\n\r\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 4u) << r.err;
    std::vector<std::string> overlapping, plain;
    // Replies to overlapping calls may land anywhere among the others, so the lines are split by
    // their "call" prefix before anything is compared by position.
    for (const auto& line : r.lines) (line.starts_with(R"({"call":)") ? overlapping : plain).push_back(line);
    ASSERT_EQ(overlapping.size(), 2u);
    // Sorting the text puts call 1 ahead of call 2, whichever finished first.
    std::ranges::sort(overlapping);
    EXPECT_EQ(overlapping[0], R"({"call":1,"error":"Command x not found"})");
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_TRUE(plain[0].starts_with(R"({"ok":{"version":"0.3.9",)")) << plain[0];
    // substr(1) drops the opening brace of the plain reply, so what follows the call number must
    // equal the rest of that reply.
    EXPECT_EQ(overlapping[1], R"({"call":2,)" + plain[1].substr(1)) << "the same settings, numbered";
}

// Input is read in blocks: a line longer than a block is still one call, and a last line without its
// line feed is still served.
TEST(Invoke, LongLinesAndAnUnfinishedLastLineAreCalls) {
    tavlen::testing::TempDir dir;
    // The spaces stand before the last closing brace, so the JSON is complete only if the whole
    // line was put together from its blocks. get_settings has no line feed after it.
    const auto r = invoke(dir.path(), "update_settings\t{\"patch\":{\"queue\":{\"max_running\":5}}" +
                                          std::string(200000, ' ') + "}\nget_settings");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The event, the reply to the update, and the reply to the unfinished last line.
    ASSERT_EQ(r.lines.size(), 3u) << r.err;
    EXPECT_TRUE(r.lines[0].starts_with(R"(event {"version":1,"event":{"type":"settings_changed")"));
    // Shows that the long call took effect and that the last line was served after it.
    EXPECT_EQ(tavlen::Json::parse(r.lines[2]).at("ok").at("queue").at("max_running"), 5);
}

TEST(Invoke, RefusesSwitchesItDoesNotKnow) {
    tavlen::testing::TempDir dir;
    // In turn: a switch that doesn't exist, an address without the prefix length a CIDR needs, a
    // switch without its value, and no arguments at all.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--data-dir", dir.path().string(), "--remote"},
          std::vector<std::string>{"--data-dir", dir.path().string(), "--tailnet-range", "10.0.0.0"},
          std::vector<std::string>{"--data-dir"}, std::vector<std::string>{}}) {
        // The process is started directly because these cases need their own arguments, including
        // a missing --data-dir, which the invoke helper has no way to leave out.
        core::ProcessRequest request;
        request.program = TAVLEN_INVOKE;
        request.args = args;
        request.environment = core::copy_environment({"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS"});
        request.time_limit = std::chrono::minutes(1);
        const auto r = core::run_process(request);
        ASSERT_TRUE(r) << r.error().message;
        // A wrong command line has an exit code of its own, 2; a database that can't be opened
        // ends with 1.
        EXPECT_EQ(r->exit_code, 2) << fmt::format("{}", fmt::join(args, " "));
        EXPECT_EQ(r->stderr_data,
                  "usage: tavlen-invoke --data-dir DIR [--github-api ORIGIN] [--github-web ORIGIN] "
                  "[--tailnet-range CIDR]...\n");
    }
    // The first two cases name a usable folder, so the absent database shows that the arguments
    // are checked before anything is opened.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "tavlen.sqlite")) << "nothing started";
}

TEST(Invoke, ASecondCopyOnTheSameFolderStops) {
    tavlen::testing::TempDir dir;
    // The lock belongs to this open file, so held must stay alive until the driver has ended.
    // O_CLOEXEC keeps the descriptor out of the started program, which would otherwise share the
    // lock's open file.
    core::UniqueFd held(::open((dir.path() / "tavlen.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    // LOCK_NB makes the test fail at once if the lock is already taken, where a plain flock would
    // wait.
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    const auto r = invoke(dir.path(), "app_info\t{}\n");
    // Finding another copy is not counted as a failure: the exit code is 0 and the reason goes to
    // the error output.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.lines.empty());
    EXPECT_EQ(r.err,
              fmt::format("Tavlen: Tavlen is already running. Another copy is using its data folder, {}.\n",
                          dir.path().string()));
    // The lock is tried before the database is opened, so a second copy leaves the folder's data
    // alone.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "tavlen.sqlite"));
}

TEST(Invoke, StartsLikeTheProgram) {
    // Remote access on: the server task starts with the program.
    tavlen::testing::TempDir on;
    {
        // The settings are saved before the driver starts, because remote access has to be on when
        // it reads them. The block also ends this handle first.
        auto db = storage::open_database(on.path() / "tavlen.sqlite");
        ASSERT_TRUE(db);
        auto settings = storage::default_settings();
        settings.remote_access = true;
        settings.remote_port = 7247;
        ASSERT_TRUE(storage::save_settings(db->connection, settings));
    }
    auto r = invoke(on.path(), "remote_status\t{}\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 1u);
    // The server starts at once; without Tailscale here it may already have failed and be retrying.
    EXPECT_TRUE(r.lines[0] == R"({"ok":{"enabled":true,"starting":true,"url":null,"error":null}})" ||
                r.lines[0].starts_with(R"({"ok":{"enabled":true,"starting":false,"url":null,"error":")") &&
                    r.lines[0].ends_with(R"(. Trying again every 15 s."}})"))
        << r.lines[0];
    EXPECT_TRUE(std::filesystem::is_directory(on.path() / "crash-logs"));

    // A database of a newer build: its dialog, exit code 1, and no call answered.
    tavlen::testing::TempDir newer;
    {
        auto db = storage::open_database(newer.path() / "tavlen.sqlite");
        ASSERT_TRUE(db);
        // One above the schema version 31 that this build reports in app_info, the smallest step
        // that counts as newer.
        ASSERT_TRUE(db->connection.execute_batch("PRAGMA user_version = 32"));
    }
    r = invoke(newer.path(), "app_info\t{}\n");
    EXPECT_EQ(r.exit_code, 1);
    // The call was already waiting on the input, yet it gets no reply, because startup fails
    // before lines are served.
    EXPECT_TRUE(r.lines.empty());
    EXPECT_EQ(
        r.err,
        fmt::format("Tavlen could not start: Could not open the database {}: database schema version 32 is "
                    "newer than this build supports (31)\n",
                    (newer.path() / "tavlen.sqlite").string()));
}

TEST(Invoke, GitCommandsReplyAndAnnounceChanges) {
    tavlen::testing::GitSandbox sandbox;
    const auto repo = sandbox.make_repo("repo");
    sandbox.commit_file(repo, "README", "hello\n");
    sandbox.write(repo, "src/app.js", "x\n");
    sandbox.write(repo, ".env", "KEY=1\n");
    // git_diff is asked for this directory below, to show that an untracked path must be a regular
    // file.
    std::filesystem::create_directories(repo / "folder");
    const auto plain = sandbox.root() / "plain";
    std::filesystem::create_directories(plain);
    tavlen::testing::TempDir dir;
    // w1 is a repository with one commit and two untracked files; plain is an ordinary folder
    // without one.
    add_workspaces(dir.path(), {{"w1", repo}, {"plain", plain}});
    const auto r = invoke(
        dir.path(),
        "git_status\t{\"workspaceId\":\"plain\"}\n"
        "git_status\t{\"workspaceId\":\"nope\"}\n"
        "git_stage\t{\"workspaceId\":\"w1\",\"paths\":[\"src/app.js\",\".env\"]}\n"
        "git_stage\t{\"workspaceId\":\"w1\",\"paths\":[\"src/app.js\",\".env\"],\"allowProtected\":true}\n"
        "git_log\t{\"workspaceId\":\"w1\",\"limit\":0}\n"
        "git_log\t{\"workspaceId\":\"w1\",\"limit\":100000}\n"
        "git_log\t{\"workspaceId\":\"w1\",\"limit\":1.5}\n"
        "git_diff\t{\"workspaceId\":\"w1\",\"path\":\"a/../b\",\"staged\":false,\"untracked\":false}\n"
        "git_diff\t{\"workspaceId\":\"w1\",\"path\":\"folder\",\"staged\":false,\"untracked\":true}\n"
        "git_switch_branch\t{\"workspaceId\":\"w1\",\"name\":\"topic\"}\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The same answer serves a folder that is no repository and a workspace id that doesn't exist:
    // git_status reports is_repo false in both cases and gives no error.
    const std::string empty =
        R"({"ok":{"is_repo":false,"prefix":"","branch":null,"upstream":null,"ahead":0,"behind":0,"files":[]}})";
    // The refused stage gives one line and no event. The same call with allowProtected gives the
    // event and then its reply.
    const std::vector<std::string> expected = {
        empty,
        empty,
        R"({"error":{"code":"invalid_input","message":".env: may contain secrets, so it needs your confirmation"}})",
        R"(event {"version":1,"event":{"type":"git_changed","workspace_id":"w1"}})",
        R"({"ok":null})",
    };
    // Ten calls and eleven lines: the extra one is the git_changed event of the single stage that
    // went through.
    ASSERT_EQ(r.lines.size(), 11u) << r.err;
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(r.lines[i], expected[i]) << i;
    // The repository has one commit. A limit of 0 still returns it, and 100000 is not refused, so
    // out-of-range limits are accepted.
    EXPECT_EQ(tavlen::Json::parse(r.lines[5]).at("ok").size(), 1u);
    EXPECT_EQ(tavlen::Json::parse(r.lines[6]).at("ok").size(), 1u);
    // A fraction is an argument error and is never rounded, unlike the whole numbers above, which
    // are taken whatever their size.
    EXPECT_EQ(
        r.lines[7],
        R"({"error":"invalid args `limit` for command `git_log`: invalid type: floating point `1.5`, expected u32"})");
    // The path is refused for its ".." part alone; neither a nor b exists in the repository.
    EXPECT_EQ(r.lines[8], R"({"error":{"code":"invalid_input","message":"invalid path a/../b"}})");
    EXPECT_EQ(r.lines[9], R"({"error":{"code":"invalid_input","message":"folder is not a regular file"}})");
    // The missing create key stops the call before any branch is touched, so it adds no event.
    EXPECT_EQ(
        r.lines[10],
        R"({"error":"invalid args `create` for command `git_switch_branch`: command git_switch_branch missing required key create"})");
    // Read from git itself, so the event and the null reply are backed by what is really in the
    // index.
    EXPECT_EQ(sandbox.git(repo, {"diff", "--cached", "--name-only"}), ".env\nsrc/app.js\n");
}

TEST(Invoke, UntrackedDiffsNeverReadOutsideTheWorkspace) {
    tavlen::testing::GitSandbox sandbox;
    const auto repo = sandbox.make_repo("repo");
    sandbox.commit_file(repo, "README", "hello\n");
    sandbox.write(repo, ".env", "KEY=1\n");
    const auto outside = sandbox.root() / "outside";
    sandbox.write(outside, "decoy.txt", "outside text\n");
    // The paths through these links contain no "..", so a check of the text alone would let them
    // pass; they have to be resolved first.
    std::filesystem::create_directory_symlink(outside, repo / "linkdir");
    std::filesystem::create_directory_symlink("/", repo / "rootlink");
    // This link stays inside the workspace but leads to .env. Its own name looks harmless, so the
    // target's name must decide.
    std::filesystem::create_symlink(".env", repo / "envlink");
    // A repository whose own configuration moves its work tree to the file system's root.
    const auto moved = sandbox.make_repo("moved");
    // Git now takes "/" for the top of the work tree, which makes etc/passwd look like a file of
    // the repository. The limit must therefore be the workspace's folder, not what git reports.
    sandbox.git(moved, {"config", "core.worktree", "/"});
    tavlen::testing::TempDir dir;
    add_workspaces(dir.path(), {{"w1", repo}, {"w2", moved}});
    // The script passes its arguments on to the real git, so the driver gets genuine answers while
    // its calls can be read from the log afterwards.
    sandbox.install_stand_in_git("exec '" + sandbox.real_git() + "' \"$@\"");

    struct Case {
        const char* workspace;
        const char* path;
        const char* reply;
    } cases[] = {
        {"w1", "linkdir/decoy.txt", "linkdir/decoy.txt is outside the workspace"},
        {"w1", "rootlink/etc/passwd", "rootlink/etc/passwd is outside the workspace"},
        {"w2", "etc/passwd", "etc/passwd is outside the workspace"},
        {"w1", "envlink", "envlink: may contain secrets"},
    };
    std::string input;
    // One call for each case in table order. Refusals send no events, so reply i belongs to case
    // i.
    for (const auto& c : cases)
        input += fmt::format(
            "git_diff\t{{\"workspaceId\":\"{}\",\"path\":\"{}\",\"staged\":false,\"untracked\":true}}\n",
            c.workspace, c.path);
    const auto r = invoke(dir.path(), input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.lines.size(), std::size(cases)) << r.err;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(r.lines[i],
                  fmt::format(R"({{"error":{{"code":"invalid_input","message":"{}"}}}})", cases[i].reply))
            << cases[i].path;
    // git was asked where the repository is and how it is configured, never for a diff.
    std::ifstream log(sandbox.invocations_log());
    // git diff --no-index compares files by path without the index, so finding it here would mean
    // that git had been sent to read one of these paths.
    for (std::string line; std::getline(log, line);)
        EXPECT_EQ(line.find("--no-index"), std::string::npos) << line;
}

TEST(Invoke, StagingAFolderAsksForTheSecretFilesInIt) {
    tavlen::testing::GitSandbox sandbox;
    const auto repo = sandbox.make_repo("repo");
    sandbox.commit_file(repo, "README", "hello\n");
    sandbox.write(repo, ".env", "KEY=1\n");
    sandbox.write(repo, ".ssh/id_rsa", "key\n");
    sandbox.write(repo, "sub/server.pem", "cert\n");
    sandbox.write(repo, "sub/notes.txt", "notes\n");
    tavlen::testing::TempDir dir;
    add_workspaces(dir.path(), {{"w1", repo}});
    // The first call covers the whole workspace, the second one folder, and the third repeats the
    // first with the confirmation.
    const auto r = invoke(dir.path(),
                          "git_stage\t{\"workspaceId\":\"w1\",\"paths\":[\".\"]}\n"
                          "git_stage\t{\"workspaceId\":\"w1\",\"paths\":[\"sub\"]}\n"
                          "git_stage\t{\"workspaceId\":\"w1\",\"paths\":[\".\"],\"allowProtected\":true}\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Files are named by their path from the workspace, not by the folder that was asked for.
    // Three of them end in "they need", one in "it needs", and sub/notes.txt is not listed.
    const std::vector<std::string> expected = {
        R"({"error":{"code":"invalid_input","message":".env: may contain secrets; .ssh/id_rsa: may contain SSH keys; )"
        R"(sub/server.pem: may contain secrets, so they need your confirmation"}})",
        R"({"error":{"code":"invalid_input","message":"sub/server.pem: may contain secrets, so it needs your confirmation"}})",
        R"(event {"version":1,"event":{"type":"git_changed","workspace_id":"w1"}})",
        R"({"ok":null})",
    };
    // The whole output is compared, so an event after either refusal would fail the test.
    EXPECT_EQ(r.lines, expected) << r.err;
    // The confirmed call stages the ordinary file along with the secret ones.
    EXPECT_EQ(sandbox.git(repo, {"diff", "--cached", "--name-only"}),
              ".env\n.ssh/id_rsa\nsub/notes.txt\nsub/server.pem\n");
}

}  // namespace
}  // namespace tavlen::app
