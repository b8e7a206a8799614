// Creating tasks, reading the board and ordering it, driven through tavlen-invoke as the window calls the
// commands. Queued tasks here wait on an unfinished draft, so the queue never starts them.

#include "app/commands/task_commands.hpp"

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/database.hpp"
#include "storage/providers.hpp"
#include "storage/query.hpp"
#include "storage/tasks.hpp"
#include "testing/git_fixture.hpp"
#include "testing/invoke_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Seeds a SQLite database with workspaces, a provider and task rows, sends batches of command
// lines through the invoke fixture, and compares the replies, the announced events and the rows
// left behind. The helpers open the database anew for each statement or read, so a test sees what
// the commands committed. Rows have to be inserted before the invoke that reads them, and a draft
// with id D must exist wherever the default request is sent, because that request depends on it.
// Replies are matched to requests by index, so the order in which lines are concatenated is part
// of each expectation.
const std::string kTaskArgsError = "invalid args `input` for command `create_task`: ";

// The fixture holds no task rows of its own: a test adds them with row() or sql() and builds
// request lines with the static helpers, which need no database.
class TaskCommands : public tavlen::testing::InvokeTest<json> {
  protected:
    // gtest constructs the fixture once per test, so this setup runs before each test body.
    TaskCommands() {
        // SQLite creates a missing database file but not the directory above it.
        fs::create_directories(data());
        auto db = storage::open_database(data() / "tavlen.sqlite");
        // ASSERT macros return from the function, which a constructor does not allow, so the setup
        // uses EXPECT throughout.
        EXPECT_TRUE(db);
        // The model server is never asked anything: no task here starts.
        EXPECT_TRUE(storage::insert_provider(db->connection, "o", "o",
                                             storage::ProviderKind::OpenAiCompatible, "http://127.0.0.1:9/v1",
                                             storage::ProviderScope::Loopback));
        // Two workspaces let the tests show that ordering and pinning in w leave v alone. The id
        // is bound once and used for both id and name; the root path is only recorded here, and a
        // test that needs a real directory or repository makes it.
        for (const char* id : {"w", "v"})
            EXPECT_TRUE(
                db->connection.execute("INSERT INTO workspaces (id, name, root_path, created_at, "
                                       "last_opened_at) VALUES (?1, ?1, ?2, 't', 't')",
                                       std::string(id), (dir_.path() / id).string()));
    }

    // Takes one or several statements separated by semicolons. A failed ASSERT returns from this
    // helper only, so the calling test carries on after the failure is recorded.
    void sql(const std::string& statement) {
        auto db = storage::open_database(data() / "tavlen.sqlite");
        ASSERT_TRUE(db->connection.execute_batch(statement)) << statement;
    }

    // A task row as a test wants it; updated_at is "t0", so a change of it shows.
    struct Row {
        std::string id;
        // The defaults describe a queued task of w held back by D. The row for D itself therefore
        // has to override both status and depends_on.
        std::string workspace = "w";
        std::int64_t position = 1;
        std::string status = "queued";
        std::string depends_on = R"(["D"])";
        // Both extras are pasted in after the last fixed column and value, so each starts with a
        // comma and the two must list the same number of entries in the same order.
        std::string extra_columns = {};  // ", pinned" ...
        std::string extra_values = {};   // ", 1" ...
    };
    // Values go into the statement unescaped, so a field containing a single quote would break it.
    // The id is used twice: id A also gives the title "title A".
    void row(const Row& r) {
        sql(fmt::format(
            "INSERT INTO tasks (id, workspace_id, title, prompt, provider_id, model_id, access, "
            "position, depends_on, status, created_at, updated_at{}) VALUES ('{}', '{}', 'title {}', "
            "'p', 'o', 'm', 'ask', {}, '{}', '{}', 't0', 't0'{})",
            r.extra_columns, r.id, r.workspace, r.id, r.position, r.depends_on, r.status, r.extra_values));
    }

    // A failed read and a missing row both record a failure and give a default Task, so the
    // caller's own comparison still runs instead of dereferencing nothing.
    storage::Task task(const std::string& id) {
        auto db = storage::open_database(data() / "tavlen.sqlite");
        auto t = storage::get_task(db->connection, id);
        EXPECT_TRUE(t && *t) << id;
        return t && *t ? **t : storage::Task{};
    }
    std::int64_t task_count() {
        auto db = storage::open_database(data() / "tavlen.sqlite");
        auto n = storage::query_optional<std::int64_t>(db->connection, "SELECT COUNT(*) FROM tasks",
                                                       [](const storage::Row& r) { return r.i64(0); });
        // -1 cannot be a row count, so a failed query cannot pass for an empty table.
        return n && *n ? **n : -1;
    }

    // A request the checks accept, with `changes` laid over it.
    static json input(const json& changes = json::object()) {
        // Ten of the eleven fields are given; branch is left out and so tests its absence. The
        // empty title makes the command derive one from the prompt.
        json in = {{"workspace_id", "w"},  {"title", ""},     {"prompt", "do it"},
                   {"provider_id", "o"},   {"model_id", "m"}, {"access", "edit"},
                   {"approval", "manual"}, {"priority", 50},  {"depends_on", json::array({"D"})},
                   {"draft", false}};
        // Top-level keys are replaced whole: a depends_on in `changes` takes the place of ["D"]
        // rather than adding to it, and a new key such as branch is added.
        in.update(changes);
        return in;
    }
    // Only builds the request line. Nothing is sent until the string, alone or joined with others,
    // is passed to invoke.
    static std::string create(const json& changes = json::object()) {
        return call("create_task", {{"input", input(changes)}});
    }
    // Keeps the output order, which the tests rely on when they check which task was announced
    // first.
    static std::vector<std::string> event_lines(const testing::InvokeRun& r) {
        std::vector<std::string> out;
        for (const auto& l : r.lines)
            if (l.starts_with("event ")) out.push_back(l);
        return out;
    }
    // The tasks of the events, which must all be task_updated, in order.
    static std::vector<json> updated(const testing::InvokeRun& r) {
        std::vector<json> out;
        for (const auto& l : event_lines(r)) {
            // The first six characters are the "event " prefix. What follows is an envelope with a
            // version, and the inner event holds the type and the task.
            const json e = json::parse(l.substr(6))["event"];
            EXPECT_EQ(e["type"], "task_updated") << l;
            out.push_back(e["task"]);
        }
        return out;
    }
    // A template so that it takes both a JSON array, as list_tasks replies, and a vector of tasks,
    // as updated() returns.
    template <typename Tasks>
    static std::vector<std::string> ids(const Tasks& tasks) {
        std::vector<std::string> out;
        for (const auto& t : tasks) out.push_back(t["id"]);
        return out;
    }
};

// Each request breaks one rule on top of an otherwise acceptable input, except the first, which
// breaks two to fix which check comes first.
TEST_F(TaskCommands, RefusedRequestsStoreAndEmitNothing) {
    // D makes the default dependency valid, so the other cases fail for their own reason. It is
    // also the one row counted at the end.
    row({.id = "D", .status = "draft", .depends_on = "[]"});
    std::string twice = input().dump();
    // A JSON object holds a key once, so the duplicate is made in the text: the insertion at index
    // 1 lands just after the opening brace and puts a second workspace_id before the original.
    twice.insert(1, R"("workspace_id":"v",)");
    // The positional form without its last value, the branch, giving 10 elements where 11 are
    // expected.
    const json ten = json::array({"w", "", "do it", "o", "m", "edit", "manual", 50, json::array(), false});
    struct Case {
        std::string line;
        std::string want;
    };
    // Errors in reading the arguments come back as a plain string, refusals by the command as an
    // object with code and message. The first case has a blank prompt and an unknown workspace,
    // and the prompt is reported. The NUL case gives its length, 3 + 1 + 6 = 10, because a plain
    // literal would end at the NUL. The sizes are one byte over their limits: 1,025 and 262,145.
    // One message has a parenthesis right before a quote, which would end an undelimited raw
    // string, hence the j.
    const std::vector<Case> cases = {
        {create({{"prompt", " \n"}, {"workspace_id", "nope"}}),
         R"({"error":{"code":"invalid_input","message":"describe what the task should do"}})"},
        {create({{"access", "none"}}),
         R"({"error":{"code":"invalid_input","message":"a task needs Ask, Edit or Agent access"}})"},
        {create({{"workspace_id", "nope"}}),
         R"({"error":{"code":"not_found","message":"workspace not found"}})"},
        {create({{"provider_id", "ghost"}}),
         R"({"error":{"code":"not_found","message":"provider not found"}})"},
        {create({{"depends_on", json::array({"D", "nope", "D"})}}),
         R"({"error":{"code":"invalid_input","message":"a task it depends on no longer exists"}})"},
        {"create_task\t{\"input\":" + twice + "}\n",
         json({{"error", kTaskArgsError + "duplicate field `workspace_id`"}}).dump()},
        {call("create_task", {{"input", ten}}),
         json({{"error", kTaskArgsError + "invalid length 10, expected struct TaskInput with 11 elements"}})
             .dump()},
        {create({{"priority", 256}}),
         json({{"error", kTaskArgsError + "invalid value: integer `256`, expected u8"}}).dump()},
        // Branch names git would take as an option, a range or a revision, or cut at a NUL.
        {create({{"branch", "-x"}}),
         R"({"error":{"code":"invalid_input","message":"-x is not a valid branch name"}})"},
        {create({{"branch", "--upload-pack=touch x"}}),
         R"({"error":{"code":"invalid_input","message":"--upload-pack=touch x is not a valid branch name"}})"},
        {create({{"branch", "a..b"}}),
         R"({"error":{"code":"invalid_input","message":"a..b is not a valid branch name"}})"},
        {create({{"branch", "main@{1}"}}),
         R"({"error":{"code":"invalid_input","message":"main@{1} is not a valid branch name"}})"},
        {create({{"branch", ""}}),
         R"({"error":{"code":"invalid_input","message":" is not a valid branch name"}})"},
        {create({{"branch", std::string("fix\0--exec", 10)}}),
         R"({"error":{"code":"invalid_input","message":"a branch name cannot hold a NUL character"}})"},
        {create({{"title", std::string(1025, 't')}}),
         R"j({"error":{"code":"invalid_input","message":"a task's title can be at most 1 KiB (1,024 bytes)"}})j"},
        {create({{"prompt", std::string(256 * 1024 + 1, 'p')}}),
         R"j({"error":{"code":"invalid_input","message":"a task's prompt can be at most 256 KiB (262,144 bytes); )j"
         R"j(put longer material in a file of the workspace and name the file in the prompt"}})j"},
    };
    std::string lines;
    for (const auto& c : cases) lines += c.line;
    const auto r = invoke(lines);
    const auto answers = replies(r);
    // Fatal, because the loop below indexes answers by case number.
    ASSERT_EQ(answers.size(), cases.size()) << r.err;
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(answers[i], cases[i].want) << cases[i].line;
    EXPECT_EQ(event_lines(r), std::vector<std::string>{});
    // Only the seeded D is left, so a refusal does not keep a half-created task.
    EXPECT_EQ(task_count(), 1);

    // With a team leader the unknown provider gives way to the leader's model.
    sql("INSERT INTO team_leader (id, provider_id, model_id) VALUES (1, 'o', 'leader-model')");
    // The same unknown provider was refused above without a leader row, so the row alone makes the
    // difference.
    const auto led = invoke(create({{"provider_id", "ghost"}, {"model_id", "asked-for"}}));
    ASSERT_EQ(replies(led).size(), 1u) << led.err;
    const json stored = ok(replies(led)[0]);
    EXPECT_EQ(stored["provider_id"], "o");
    EXPECT_EQ(stored["model_id"], "leader-model");
    // Read back from the database, so the substitution is known to be stored and not just shown in
    // the reply.
    EXPECT_EQ(task(stored["id"]).model_id, "leader-model");
}

TEST_F(TaskCommands, ACreatedTaskComesAfterEveryOtherAndIsAnnounced) {
    // D belongs to the other workspace and sits at 41. The new task in w still gets 42, which
    // shows that the next position is counted across workspaces.
    row({.id = "D", .workspace = "v", .position = 41, .status = "draft", .depends_on = "[]"});
    // The title should come from the first line with text, trimmed. Priority 255 is the largest
    // u8, so it passes the argument check that stops 256 and is then lowered to 100.
    const auto r = invoke(create({{"prompt", "\n\n  Fix the login form  \nmore"}, {"priority", 255}}));
    const auto answers = replies(r);
    ASSERT_EQ(answers.size(), 1u) << r.err;
    const json t = ok(answers[0]);
    EXPECT_EQ(t["title"], "Fix the login form");
    EXPECT_EQ(t["priority"], 100);
    EXPECT_EQ(t["status"], "queued");
    EXPECT_EQ(t["attempt"], 0);
    EXPECT_EQ(t["pinned"], false);
    EXPECT_EQ(t["session_id"], nullptr);
    EXPECT_EQ(t["branch"], nullptr);
    EXPECT_EQ(t["position"], 42);
    EXPECT_EQ(t["depends_on"], json::array({"D"}));
    // Creation writes one timestamp to both fields, and the history entry checked below carries it
    // too.
    EXPECT_EQ(t["created_at"], t["updated_at"]);
    // The event carries the reply's task, byte for byte, as the stored row writes it.
    const std::string reply_task = answers[0].substr(6, answers[0].size() - 7);
    const std::string id = t["id"];
    EXPECT_EQ(reply_task, storage::serialize_task(task(id)));
    // Comparing the whole list also proves that creation announces exactly one event.
    EXPECT_EQ(event_lines(r),
              std::vector<std::string>{R"(event {"version":1,"event":{"type":"task_updated","task":)" +
                                       reply_task + "}}"});
    auto db = storage::open_database(data() / "tavlen.sqlite");
    const auto history = storage::load_task_events(db->connection, id);
    ASSERT_TRUE(history);
    // A new task has no earlier status, so its first history entry starts from none.
    EXPECT_EQ(*history, (std::vector<storage::TaskEvent>{{id, std::nullopt, storage::TaskStatus::Queued,
                                                          std::string("created"),
                                                          t["created_at"].get<std::string>()}}));
}

TEST_F(TaskCommands, TitlesBranchesAndDrafts) {
    row({.id = "D", .status = "draft", .depends_on = "[]"});
    // Workspace w is a repository with the branch a task below runs on.
    testing::GitSandbox git;
    const fs::path repo = git.make_repo("w");
    // A branch needs a commit to point at, so this must come before the branch is made.
    git.commit_file(repo, "a.txt", "a\n", "start");
    git.git(repo, {"branch", "fix/login"});
    // The fixture pointed w at a path under the temporary directory; branch checks have to look in
    // the repository instead.
    sql(fmt::format("UPDATE workspaces SET root_path = '{}' WHERE id = 'w'", repo.string()));
    std::string two_byte;
    // 60 characters but 120 bytes in UTF-8. Expecting this title uncut shows that the limit counts
    // characters, not bytes.
    for (int i = 0; i < 60; ++i) two_byte += "é";
    struct Case {
        json changes;
        std::string title;
        json branch = nullptr;
        std::string status = "queued";
    };
    // A derived title is cut after 60 characters: 61 letters give 60 and an ellipsis, while 60
    // letters before a line break stay as they are. A given title is kept with its spaces and at
    // 1,024 bytes is not cut to 60; a blank one falls back to the prompt.
    const std::vector<Case> cases = {
        {{{"prompt", std::string(61, 'a')}}, std::string(60, 'a') + "…"},
        {{{"prompt", std::string(60, 'a') + "\nrest"}}, std::string(60, 'a')},
        {{{"prompt", two_byte}}, two_byte},
        {{{"title", " x "}}, " x "},
        {{{"title", " \t"}, {"prompt", "from the prompt"}}, "from the prompt"},
        {{{"branch", nullptr}}, "do it"},
        {{{"branch", "fix/login"}, {"draft", true}}, "do it", "fix/login", "draft"},
        // The largest title and prompt still taken.
        {{{"title", std::string(1024, 't')}, {"prompt", std::string(256 * 1024, 'p')}}, std::string(1024, 't')},
    };
    std::string lines;
    for (const auto& c : cases) lines += create(c.changes);
    // The same request as an array of its eleven values.
    lines += call("create_task", {{"input", json::array({"w", "T", "p", "o", "m", "ask", "plan", 7,
                                                         json::array({"D"}), false, nullptr})}});
    const auto r = invoke(lines);
    const auto answers = replies(r);
    // One more reply than cases, for the array form appended last.
    ASSERT_EQ(answers.size(), cases.size() + 1) << r.err;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const json t = ok(answers[i]);
        EXPECT_EQ(t["title"], cases[i].title) << cases[i].changes;
        EXPECT_EQ(t["branch"], cases[i].branch) << cases[i].changes;
        EXPECT_EQ(t["status"], cases[i].status) << cases[i].changes;
    }
    const json array_form = ok(answers.back());
    EXPECT_EQ(array_form["title"], "T");
    EXPECT_EQ(array_form["approval"], "plan");
    EXPECT_EQ(array_form["priority"], 7);
    // One event per accepted request, the draft included.
    EXPECT_EQ(event_lines(r).size(), cases.size() + 1);

    // A branch the workspace does not have is refused before the task is stored, as are a name git
    // would refuse and any branch of a workspace that is no repository.
    fs::create_directories(dir_.path() / "v");
    // The three refusals differ in cause: a valid name with no such branch, a name with a space,
    // and a workspace whose directory exists but is no repository.
    const auto refused = invoke(create({{"branch", "task/ve"}}) + create({{"branch", "fix login"}}) +
                                create({{"workspace_id", "v"}, {"branch", "main"}}));
    const auto refusals = replies(refused);
    ASSERT_EQ(refusals.size(), 3u) << refused.err;
    const std::string missing =
        "; a task runs on an existing branch, so pick one of its branches or leave the field empty";
    EXPECT_EQ(json::parse(refusals[0])["error"],
              json({{"code", "invalid_input"}, {"message", "the workspace has no branch named task/ve" + missing}}));
    EXPECT_EQ(json::parse(refusals[1])["error"]["message"], "fix login is not a valid branch name");
    // Only the branch name is looked for in this message, so the rest of its wording is left open.
    EXPECT_NE(json::parse(refusals[2])["error"]["message"].get<std::string>().find("main"), std::string::npos)
        << refusals[2];
    EXPECT_EQ(event_lines(refused), std::vector<std::string>{});
}

TEST_F(TaskCommands, ReorderingAndMovingKeepPositionsWithinAWorkspace) {
    row({.id = "D", .position = 1, .status = "draft", .depends_on = "[]"});
    // The rows go in out of board order and with gaps, so the results cannot come from insertion
    // order or from renumbering.
    row({.id = "C", .position = 9});
    row({.id = "A", .position = 2});
    row({.id = "B", .position = 5});
    row({.id = "X", .workspace = "v", .position = 3});
    row({.id = "F",
         .position = 6,
         .status = "completed",
         .extra_columns = ", finished_at",
         .extra_values = ", 't1'"});
    // Start-up settles running rows, so the unfinished job row here is queued.
    row({.id = "J", .position = 7, .extra_columns = ", job_type", .extra_values = ", 'review_diff'"});

    const auto move = [](const char* id, bool up) { return call("move_task", {{"id", id}, {"up", up}}); };
    // The requests run in sequence and each sees the effect of those before it. The reorder hands
    // the places of its known tasks, 2 and 9, to C and A in the given order; the unknown id and X
    // of the other workspace are ignored. An empty list changes no place.
    const auto r =
        invoke(call("reorder_tasks", {{"workspaceId", "w"}, {"ids", {"C", "A", "nope", "X"}}}) +
               call("reorder_tasks", {{"workspaceId", "w"}, {"ids", json::array()}}) + move("D", true) +
               move("B", false) + move("B", false) + move("C", false) + move("nope", true));
    const auto answers = replies(r);
    ASSERT_EQ(answers.size(), 7u) << r.err;
    const auto events = updated(r);

    // C took A's place and A C's; B kept its own; X of the other workspace stayed.
    const json board = ok(answers[0]);
    EXPECT_EQ(ids(board), (std::vector<std::string>{"D", "C", "X", "B", "F", "J", "A"}));
    EXPECT_EQ(ok(answers[1]), board);
    // Each reorder announces every task of the workspace on the board, in board order.
    const std::vector<std::string> workspace_order = {"D", "C", "B", "F", "J", "A"};
    // Six tasks of w are announced by each of the two reorders, then one by each of the four
    // successful moves. The failed move adds none.
    ASSERT_EQ(events.size(), 2 * workspace_order.size() + 4);
    for (std::size_t pass = 0; pass < 2; ++pass)
        for (std::size_t i = 0; i < workspace_order.size(); ++i)
            EXPECT_EQ(events[pass * workspace_order.size() + i]["id"], workspace_order[i]);

    // The first task cannot go up: unchanged, still announced. B passes the finished task and the job row;
    // C passes X, which is of another workspace, and changes places with F.
    EXPECT_EQ(ok(answers[2])["position"], 1);
    // B starts at 5 and takes 6 from F, then 7 from J. C, at 2 since the reorder, skips X at 3 and
    // trades with F, which B's first move had put at 5.
    EXPECT_EQ(ok(answers[3])["position"], 6);
    EXPECT_EQ(ok(answers[4])["position"], 7);
    EXPECT_EQ(ok(answers[5])["position"], 5);
    // The moves' events start after the twelve of the two reorders. Only the moved task is
    // announced, not the one it changed places with.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(events[2 * workspace_order.size() + i], ok(answers[2 + i]));
    EXPECT_EQ(answers[6], R"({"error":{"code":"storage","message":"task nope vanished"}})");

    // The places in use are still 1, 2, 3, 5, 6, 7 and 9: moves and reorders exchange positions
    // and create no new ones.
    const std::map<std::string, std::int64_t> want = {{"D", 1}, {"F", 2}, {"X", 3}, {"C", 5},
                                                      {"J", 6}, {"B", 7}, {"A", 9}};
    for (const auto& [id, position] : want) EXPECT_EQ(task(id).position, position) << id;
    // Moves touch no updated_at; a reorder touches those of the tasks it was given.
    for (const char* id : {"D", "B", "F", "J", "X"}) EXPECT_EQ(task(id).updated_at, "t0") << id;
    EXPECT_NE(task("A").updated_at, "t0");
}

TEST_F(TaskCommands, AnIdListedTwiceKeepsItsFirstPlace) {
    row({.id = "D", .position = 1, .status = "draft", .depends_on = "[]"});
    row({.id = "A", .position = 2});
    row({.id = "B", .position = 5});
    // The two distinct ids share the places 2 and 5. B takes 2 at its first mention, the repeat
    // uses up no place, and A gets 5.
    const auto r = invoke(call("reorder_tasks", {{"workspaceId", "w"}, {"ids", {"B", "B", "A"}}}));
    ASSERT_EQ(replies(r).size(), 1u) << r.err;
    EXPECT_EQ(task("B").position, 2);
    EXPECT_EQ(task("A").position, 5);
}

TEST_F(TaskCommands, PinningAndPriority) {
    // The rows cover what pinning tells apart: a draft, a pinned queued task, a plain queued one,
    // a pinned paused one, a job, and a pinned task of the other workspace.
    row({.id = "D", .position = 1, .status = "draft", .depends_on = "[]"});
    row({.id = "A", .position = 2, .extra_columns = ", pinned", .extra_values = ", 1"});
    row({.id = "B", .position = 3});
    row({.id = "P", .position = 4, .status = "paused", .extra_columns = ", pinned", .extra_values = ", 1"});
    row({.id = "J", .position = 5, .extra_columns = ", job_type", .extra_values = ", 'review_diff'"});
    row({.id = "Y", .workspace = "v", .position = 6, .extra_columns = ", pinned", .extra_values = ", 1"});
    const auto pin = [](const char* id, bool pinned) {
        return call("pin_task", {{"id", id}, {"pinned", pinned}});
    };
    // B is pinned before P is unpinned, so by then P has already lost its pin to B, and the
    // request must still succeed.
    const auto r = invoke(pin("D", true) + pin("J", false) + pin("nope", true) + pin("B", true) +
                          pin("P", false) + call("set_task_priority", {{"id", "A"}, {"priority", 200}}) +
                          call("set_task_priority", {{"id", "nope"}, {"priority", 5}}));
    const auto answers = replies(r);
    ASSERT_EQ(answers.size(), 7u) << r.err;
    EXPECT_EQ(answers[0],
              R"({"error":{"code":"invalid_input","message":"only a queued task can be pinned"}})");
    // The job is refused even though the request would unpin it, so the job check does not depend
    // on the direction.
    EXPECT_EQ(
        answers[1],
        R"({"error":{"code":"invalid_input","message":"a delegated job can't be queued again; ask the leader to delegate it again"}})");
    EXPECT_EQ(answers[2], R"({"error":{"code":"not_found","message":"task not found"}})");
    // An unknown id is reported as a storage error here, whereas pin_task above answers not_found.
    EXPECT_EQ(answers[6], R"({"error":{"code":"storage","message":"task nope vanished"}})");

    // Pinning B unpinned A and P of its workspace, each announced first with its updated_at as it was;
    // Y of the other workspace keeps its pin.
    const auto events = updated(r);
    // Three events for pinning B, two for unpinning P and one for the priority. The four refused
    // requests add none.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(ids(std::vector<json>(events.begin(), events.begin() + 3)),
              (std::vector<std::string>{"A", "P", "B"}));
    EXPECT_EQ(events[0]["pinned"], false);
    EXPECT_EQ(events[0]["updated_at"], "t0");
    EXPECT_EQ(events[2], ok(answers[3]));
    EXPECT_EQ(ok(answers[3])["pinned"], true);
    EXPECT_TRUE(task("Y").pinned);
    // Unpinning a paused task is allowed; the workspace's pinned B is announced before it.
    EXPECT_EQ(ok(answers[4])["pinned"], false);
    EXPECT_EQ(events[3]["id"], "B");
    EXPECT_EQ(events[4], ok(answers[4]));
    // 200 fits the u8 argument and is lowered to 100 rather than refused.
    EXPECT_EQ(ok(answers[5])["priority"], 100);
    EXPECT_EQ(events[5], ok(answers[5]));
}

TEST_F(TaskCommands, TheBoardKeepsTheLatestHundredFinishedTasksOfEachWorkspace) {
    const auto empty = invoke("list_tasks\t{}\n");
    EXPECT_EQ(replies(empty), std::vector<std::string>{R"({"ok":[]})"});

    // Finished tasks 1..150 at positions 101..250; pairs share a finish time, so 50 and 51 tie and the
    // higher position wins.
    std::string rows = "BEGIN;";
    // The inserts go out as one batch inside a transaction, so SQLite commits once instead of 150
    // times.
    for (int i = 1; i <= 150; ++i)
        rows += fmt::format(
            "INSERT INTO tasks (id, workspace_id, title, prompt, model_id, access, position, status, "
            "created_at, "
            "updated_at, finished_at) VALUES ('f{}', 'w', 't', 'p', 'm', 'ask', {}, 'completed', 't', 't', "
            "'2026-01-01T00:{:02}:00.000Z');",
            i, 100 + i, i / 2);
    rows += "COMMIT;";
    sql(rows);
    // This job has the latest finish time of the table. It must neither appear on the board nor
    // use up one of the hundred places.
    row({.id = "job",
         .position = 999,
         .status = "completed",
         .extra_columns = ", job_type, finished_at",
         .extra_values = ", 'review_diff', '2027-01-01T00:00:00.000Z'"});
    row({.id = "D", .position = 500, .status = "draft", .depends_on = "[]"});
    row({.id = "U", .position = 3, .status = "paused"});
    // Its late position shows that a pin outranks the position.
    row({.id = "P", .position = 900, .extra_columns = ", pinned", .extra_values = ", 1"});
    // It finished in the other workspace, so the 150 of w must not push it out.
    row({.id = "old",
         .workspace = "v",
         .position = 1,
         .status = "failed",
         .depends_on = "[]",
         .extra_columns = ", finished_at",
         .extra_values = ", 't'"});

    const auto r = invoke("list_tasks\t{}\n");
    ASSERT_EQ(replies(r).size(), 1u) << r.err;
    // The pinned task leads and the rest follow by position: old at 1, U at 3, f51 to f150 at 151
    // to 250, and D at 500. That leaves exactly 100 finished tasks of w.
    std::vector<std::string> want = {"P", "old", "U"};
    for (int i = 51; i <= 150; ++i) want.push_back(fmt::format("f{}", i));
    want.push_back("D");
    EXPECT_EQ(ids(ok(replies(r)[0])), want);
}

}  // namespace
}  // namespace tavlen::app
