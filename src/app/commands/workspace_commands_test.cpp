// The workspace commands driven through tavlen-invoke, as the window calls them.

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "storage/database.hpp"
#include "storage/settings.hpp"
#include "storage/workspaces.hpp"
#include "testing/invoke_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;

// Feeds scripts of commands, one per line as a name, a tab and JSON arguments, to the invoke
// fixture and checks the printed lines in order. A command prints one reply line, and an event it
// sends comes on a line of its own before that reply, so the index of a reply depends on which
// earlier commands sent events. That is why the tests assert the line count before indexing.
// Stored state outlives a single invoke call, which lets the helpers open the same database
// between calls to prepare or inspect rows.
std::string json_text(const fs::path& p) { return nlohmann::json(p.string()).dump(); }

class WorkspaceCommands : public tavlen::testing::InvokeTest<Json> {
protected:
    // The folder b sits beside proj, not inside it: it serves as a second workspace and as the
    // target of "../b", a path that exists but leaves the workspace.
    WorkspaceCommands() {
        fs::create_directories(root() / "sub");
        fs::create_directories(dir_.path() / "b");
    }

    fs::path root() const { return dir_.path() / "proj"; }

    // Opens a folder and gives its record (the line after its workspace_opened event).
    Json open(const std::string& path) {
        // Doubled braces are fmt's escape for literal ones, and json_text brings its own quotes,
        // so the placeholder has none.
        auto r = invoke(fmt::format("open_workspace_path\t{{\"path\":{}}}\n", json_text(path)));
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. On a
        // wrong line count the caller gets a default Json instead of a record.
        EXPECT_EQ(r.lines.size(), 2u) << r.err;
        return r.lines.size() == 2 ? ok(r.lines[1]) : Json();
    }
    void sql(const std::string& statements) {
        auto db = storage::open_database(data() / "tavlen.sqlite");
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->connection.execute_batch(statements));
    }
    // Gives nullopt for a key that is not stored and also for a failed read; only a database that
    // does not open is reported as a failure here.
    std::optional<std::string> setting(std::string_view key) {
        auto db = storage::open_database(data() / "tavlen.sqlite");
        EXPECT_TRUE(db);
        return db ? storage::get_setting(db->connection, key).value_or(std::nullopt) : std::nullopt;
    }
};

TEST_F(WorkspaceCommands, EveryPathToOneFolderOpensOneRecord) {
    fs::create_symlink(root(), dir_.path() / "link");
    const Json first = open(root().string());
    ASSERT_TRUE(first.is_object());
    // Dates the record back so that a refreshed time must compare greater. Comparing as text works
    // because the timestamps share one fixed-width format.
    sql("UPDATE workspaces SET last_opened_at = '2000-01-01T00:00:00.000Z'");

    auto r = invoke(fmt::format("open_workspace_path\t{{\"path\":{}}}\nopen_workspace_path\t{{\"path\":{}}}\n"
                                "open_workspaces\t{{}}\n",
                                json_text(root().string() + "/"), json_text(dir_.path() / "link")));
    ASSERT_EQ(r.lines.size(), 5u) << r.err;
    for (const int i : {1, 3}) {
        const Json again = ok(r.lines[i]);
        EXPECT_EQ(again["id"], first["id"]);
        EXPECT_EQ(again["root_path"], root().string());
        EXPECT_EQ(again["created_at"], first["created_at"]);
        EXPECT_GT(again["last_opened_at"].get<std::string>(), "2000-01-01T00:00:00.000Z");
        // The event must carry the same record as the reply, down to the text, so both have to be
        // serialized alike.
        EXPECT_EQ(r.lines[i - 1], R"(event {"version":1,"event":{"type":"workspace_opened","workspace":)" +
                                      again.dump() + "}}");
    }
    // Not strictly greater: both opens can fall within the same millisecond.
    EXPECT_GE(ok(r.lines[3])["last_opened_at"], ok(r.lines[1])["last_opened_at"]);
    const Json open_list = ok(r.lines[4]);
    ASSERT_EQ(open_list.size(), 1u);
    EXPECT_EQ(open_list[0]["id"], first["id"]);
}

TEST_F(WorkspaceCommands, RepositoryFlagNamesAndRefusals) {
    // Here .git is a file that points elsewhere, as in a linked worktree, and it still marks the
    // folder as a repository.
    std::ofstream(root() / ".git") << "gitdir: /elsewhere\n";
    std::ofstream(root() / "file.txt") << "x";
    EXPECT_EQ(open(root().string())["is_git_repo"], true);
    // Only the folder's own .git counts: sub lies inside a repository but is not flagged.
    EXPECT_EQ(open((root() / "sub").string())["is_git_repo"], false);
    // The filesystem root has no last path component to take a name from, so its name is the path
    // itself.
    const Json slash = open("/");
    EXPECT_EQ(slash["name"], "/");
    EXPECT_EQ(slash["root_path"], "/");

    const auto missing = (dir_.path() / "missing").string();
    // The last path is blank: the doubled backslash leaves a JSON escape in the script, so the tab
    // is part of the path and not a separator. It is refused as invalid input, not looked up as a
    // missing folder. None of the three refusals sends an event, hence three lines.
    auto r = invoke(fmt::format("open_workspace_path\t{{\"path\":{}}}\nopen_workspace_path\t{{\"path\":{}}}\n"
                                "open_workspace_path\t{{\"path\":\"  \\t \"}}\n",
                                json_text(root() / "file.txt"), json_text(missing)));
    ASSERT_EQ(r.lines.size(), 3u) << r.err;
    EXPECT_EQ(r.lines[0], fmt::format(R"({{"error":{{"code":"invalid_path","message":"not a folder: {}"}}}})",
                                      (root() / "file.txt").string()));
    EXPECT_EQ(r.lines[1], fmt::format(R"({{"error":{{"code":"not_found","message":"does not exist: {}"}}}})", missing));
    EXPECT_EQ(r.lines[2], R"({"error":{"code":"invalid_input","message":"enter a folder path"}})");
}

TEST_F(WorkspaceCommands, CloseFindAndReopen) {
    const Json a = open(root().string());
    const Json b = open((dir_.path() / "b").string());
    const std::string id_a = a["id"];
    const std::string id_b = b["id"];
    auto r = invoke(fmt::format("close_workspace\t{{\"id\":\"{0}\"}}\nclose_workspace\t{{\"id\":\"{0}\"}}\n"
                                "find_workspaces\t{{\"ids\":[\"{0}\",\"missing\",\"{1}\"]}}\n"
                                "open_workspaces\t{{}}\n"
                                "open_workspace\t{{\"id\":\"missing\"}}\n"
                                "open_workspace\t{{\"id\":\"{0}\"}}\n"
                                "open_workspaces\t{{}}\n",
                                id_a, id_b));
    // Seven commands give nine lines: the first close and the successful reopen each add an event.
    ASSERT_EQ(r.lines.size(), 9u) << r.err;
    EXPECT_EQ(r.lines[0], fmt::format(R"(event {{"version":1,"event":{{"type":"workspace_closed","id":"{}"}}}})", id_a));
    EXPECT_EQ(r.lines[1], R"({"ok":null})");
    EXPECT_EQ(r.lines[2], R"({"ok":null})") << "the second close sends no event";
    const Json found = ok(r.lines[3]);
    // The unknown id is skipped without an error and the others keep the order asked for. The
    // first workspace is found although closed, since closing takes it off the open list but keeps
    // its record.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]["id"], id_a);
    EXPECT_EQ(found[1]["id"], id_b);
    EXPECT_EQ(ok(r.lines[4]).size(), 1u);
    EXPECT_EQ(r.lines[5], R"({"error":{"code":"not_found","message":"workspace is not in the recent list"}})");
    EXPECT_TRUE(r.lines[6].starts_with(R"(event {"version":1,"event":{"type":"workspace_opened")"));
    EXPECT_EQ(ok(r.lines[7])["id"], id_a);
    const Json reopened = ok(r.lines[8]);
    ASSERT_EQ(reopened.size(), 2u);
    EXPECT_EQ(reopened[0]["id"], id_b) << "a reopened workspace goes to the end of the list";
    EXPECT_EQ(reopened[1]["id"], id_a);
}

TEST_F(WorkspaceCommands, TheOlderOpenKeyBecomesTheList) {
    const std::string id = open(root().string())["id"];
    // Puts the settings into the older shape: no list, just one id under the older key.
    sql(fmt::format("DELETE FROM settings WHERE key = 'app.open_workspace_ids';"
                    "INSERT INTO settings (key, value, updated_at) VALUES ('app.active_workspace_id', '{}', 't')",
                    id));
    auto r = invoke("open_workspaces\t{}\n");
    ASSERT_EQ(r.lines.size(), 1u) << r.err;
    const Json list = ok(r.lines[0]);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], id);
    // Reading the list is what converts it: afterwards the id is stored as a one-element JSON
    // array and the older key is gone.
    EXPECT_EQ(setting(storage::kOpenWorkspacesKey), fmt::format("[\"{}\"]", id));
    EXPECT_EQ(setting(storage::kLegacyActiveWorkspaceKey), std::nullopt);
}

TEST_F(WorkspaceCommands, RemovingDeletesTheRowAndItsChatsWithoutAClose) {
    const std::string id = open(root().string())["id"];
    // The provider goes in first because the chat row refers to it, as it does to the workspace.
    sql(fmt::format("INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) VALUES "
                    "('p', 'p', 'ollama', 'http://127.0.0.1:11434', 'loopback', 't', 't');"
                    "INSERT INTO chat_sessions (id, workspace_id, provider_id, model_id, title, created_at, updated_at) "
                    "VALUES ('s', '{}', 'p', 'm', 't', 't', 't')",
                    id));
    auto r = invoke(fmt::format("remove_workspace\t{{\"id\":\"{0}\"}}\nremove_workspace\t{{\"id\":\"{0}\"}}\n"
                                "open_workspaces\t{{}}\nlist_workspaces\t{{}}\n",
                                id));
    // Four commands give five lines, as only the first removal deletes a row and sends an event.
    ASSERT_EQ(r.lines.size(), 5u) << r.err;
    EXPECT_EQ(r.lines[0], fmt::format(R"(event {{"version":1,"event":{{"type":"workspace_removed","id":"{}"}}}})", id));
    EXPECT_EQ(r.lines[1], R"({"ok":null})");
    EXPECT_EQ(r.lines[2], R"({"ok":null})") << "an unknown id replies null without events";
    EXPECT_EQ(r.lines[3], R"({"ok":[]})");
    EXPECT_EQ(r.lines[4], R"({"ok":[]})");
    EXPECT_EQ(setting(storage::kOpenWorkspacesKey), "[]");
    auto db = storage::open_database(data() / "tavlen.sqlite");
    ASSERT_TRUE(db);
    auto st = storage::Statement::prepare(db->connection, "SELECT COUNT(*) FROM chat_sessions");
    // A failed step and a missing row both fail here; below, -1 keeps an unreadable count from
    // passing as 0.
    ASSERT_TRUE(st && st->step().value_or(false));
    EXPECT_EQ(st->row().i64(0).value_or(-1), 0);
}

TEST_F(WorkspaceCommands, ReopeningADeletedFolderIsRefusedAndNotListed) {
    const std::string id = open(root().string())["id"];
    // Closed first, so the open list is empty before the refused reopen and must still be empty
    // after it. The record remains, so the lookup by id succeeds and the error comes from the
    // folder check.
    invoke(fmt::format("close_workspace\t{{\"id\":\"{}\"}}\n", id));
    fs::remove_all(root());
    auto r = invoke(fmt::format("open_workspace\t{{\"id\":\"{}\"}}\nopen_workspaces\t{{}}\n", id));
    ASSERT_EQ(r.lines.size(), 2u) << r.err;
    EXPECT_EQ(r.lines[0],
              fmt::format(R"({{"error":{{"code":"not_found","message":"does not exist: {}"}}}})", root().string()));
    EXPECT_EQ(r.lines[1], R"({"ok":[]})");
}

TEST_F(WorkspaceCommands, PickAndRevealWithoutAWindow) {
    // The headless driver's shell has neither a folder picker nor a file manager: the picker's
    // question goes unanswered and the opener refuses, after the workspace and path checks.
    const std::string id = open(root().string())["id"];
    // The four reveals get one step further each: an unknown workspace, a path outside the root, a
    // path inside it that does not exist, and finally "sub", which passes the checks and reaches
    // the opener.
    auto r = invoke(fmt::format("pick_workspace\t{{}}\n"
                                "reveal_path\t{{\"workspaceId\":\"missing\",\"path\":\"\"}}\n"
                                "reveal_path\t{{\"workspaceId\":\"{0}\",\"path\":\"../b\"}}\n"
                                "reveal_path\t{{\"workspaceId\":\"{0}\",\"path\":\"nope\"}}\n"
                                "reveal_path\t{{\"workspaceId\":\"{0}\",\"path\":\"sub\"}}\n",
                                id));
    ASSERT_EQ(r.lines.size(), 5u) << r.err;
    // An unanswered question is an internal error, distinct from the cancelled error given when
    // the user picks no folder.
    EXPECT_EQ(r.lines[0], R"({"error":{"code":"internal","message":"channel closed"}})");
    EXPECT_EQ(r.lines[1], R"({"error":{"code":"not_found","message":"workspace not found"}})");
    EXPECT_EQ(r.lines[2], R"({"error":{"code":"invalid_path","message":"../b is outside the workspace"}})");
    EXPECT_EQ(r.lines[3], R"({"error":{"code":"not_found","message":"does not exist: nope"}})");
    EXPECT_EQ(r.lines[4], R"({"error":{"code":"internal","message":"this window has no file manager to open"}})");
}

}  // namespace
}  // namespace tavlen::app
