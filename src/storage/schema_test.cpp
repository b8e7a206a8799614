#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/database.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::storage {
namespace {

// Each column as "name TYPE notnull default pk" ("-" for no default), in table order.
const std::map<std::string, std::vector<std::string>> kTables = {
    {"settings", {"key TEXT 1 - 1", "value TEXT 1 - 0", "updated_at TEXT 1 - 0"}},
    {"workspaces",
     {"id TEXT 1 - 1", "name TEXT 1 - 0", "root_path TEXT 1 - 0", "trust_level TEXT 1 'untrusted' 0",
      "is_git_repo INTEGER 1 0 0", "created_at TEXT 1 - 0", "last_opened_at TEXT 1 - 0", "github_repo TEXT 0 - 0",
      "leader_provider_id TEXT 0 - 0", "leader_model_id TEXT 0 - 0", "git_enabled INTEGER 1 1 0"}},
    {"providers",
     {"id TEXT 1 - 1", "name TEXT 1 - 0", "kind TEXT 1 - 0", "base_url TEXT 1 - 0", "scope TEXT 1 - 0",
      "credential_ref TEXT 0 - 0", "created_at TEXT 1 - 0", "updated_at TEXT 1 - 0"}},
    {"chat_sessions",
     {"id TEXT 1 - 1", "workspace_id TEXT 0 - 0", "provider_id TEXT 0 - 0", "model_id TEXT 1 - 0", "title TEXT 1 - 0",
      "created_at TEXT 1 - 0", "updated_at TEXT 1 - 0", "mode TEXT 1 'chat' 0", "skills TEXT 1 '[]' 0",
      "access TEXT 1 'none' 0", "approval TEXT 1 'manual' 0", "token_rate REAL 0 - 0", "thinking TEXT 1 'default' 0"}},
    {"chat_messages",
     {"id TEXT 1 - 1", "session_id TEXT 1 - 0", "role TEXT 1 - 0", "content TEXT 1 '' 0", "reasoning TEXT 1 '' 0",
      "status TEXT 1 - 0", "error TEXT 0 - 0", "created_at TEXT 1 - 0", "prompt_tokens INTEGER 0 - 0",
      "completion_tokens INTEGER 0 - 0", "notice INTEGER 1 0 0"}},
    {"model_checks",
     {"provider_id TEXT 1 - 1", "model_id TEXT 1 - 2", "tools_passed INTEGER 1 - 0", "detail TEXT 1 - 0",
      "tested_at TEXT 1 - 0"}},
    {"tool_actions",
     {"id TEXT 1 - 1", "session_id TEXT 1 - 0", "message_id TEXT 1 - 0", "call_id TEXT 1 - 0", "tool TEXT 1 - 0",
      "category TEXT 1 - 0", "summary TEXT 1 - 0", "arguments TEXT 1 - 0", "preview TEXT 0 - 0", "status TEXT 1 - 0",
      "decision TEXT 0 - 0", "result TEXT 0 - 0", "model_result TEXT 0 - 0", "error TEXT 0 - 0",
      "created_at TEXT 1 - 0", "finished_at TEXT 0 - 0", "provider_id TEXT 0 - 0", "model_id TEXT 0 - 0",
      "provenance TEXT 0 - 0", "process_group TEXT 0 - 0"}},
    {"tasks",
     {"id TEXT 1 - 1", "workspace_id TEXT 1 - 0", "session_id TEXT 0 - 0", "title TEXT 1 - 0", "prompt TEXT 1 - 0",
      "provider_id TEXT 0 - 0", "model_id TEXT 1 - 0", "access TEXT 1 - 0", "priority INTEGER 1 50 0",
      "position INTEGER 1 - 0", "depends_on TEXT 1 '[]' 0", "status TEXT 1 - 0", "attempt INTEGER 1 0 0",
      "error TEXT 0 - 0", "next_attempt_at TEXT 0 - 0", "created_at TEXT 1 - 0", "updated_at TEXT 1 - 0",
      "started_at TEXT 0 - 0", "finished_at TEXT 0 - 0", "parent_session_id TEXT 0 - 0", "job_type TEXT 0 - 0",
      "pinned INTEGER 1 0 0", "approval TEXT 1 'manual' 0", "branch TEXT 0 - 0"}},
    {"task_events",
     {"id INTEGER 0 - 1", "task_id TEXT 1 - 0", "from_status TEXT 0 - 0", "to_status TEXT 1 - 0", "note TEXT 0 - 0",
      "at TEXT 1 - 0"}},
    {"team_workers", {"provider_id TEXT 1 - 1", "model_id TEXT 1 - 2", "added_at TEXT 1 - 0"}},
    {"trust_records",
     {"provider_id TEXT 1 - 1", "model_id TEXT 1 - 2", "job_type TEXT 1 - 3", "level TEXT 1 'probation' 0",
      "runs INTEGER 1 0 0", "accepted_by_leader INTEGER 1 0 0", "rejected_by_leader INTEGER 1 0 0",
      "rejected_by_user INTEGER 1 0 0", "declined INTEGER 1 0 0", "invalid INTEGER 1 0 0",
      "total_latency_ms INTEGER 1 0 0", "timed_runs INTEGER 1 0 0", "last_run_at TEXT 0 - 0",
      "pinned_by_user INTEGER 1 0 0", "streak INTEGER 1 0 0", "failed_tests INTEGER 1 0 0",
      "untrusted_at TEXT 0 - 0", "strikes INTEGER 1 0 0", "share INTEGER 1 100 0"}},
    {"team_jobs",
     {"id TEXT 1 - 1", "session_id TEXT 1 - 0", "task_id TEXT 0 - 0", "job_type TEXT 1 - 0", "provider_id TEXT 1 - 0",
      "model_id TEXT 1 - 0", "status TEXT 1 - 0", "result TEXT 0 - 0", "error TEXT 0 - 0", "latency_ms INTEGER 0 - 0",
      "used INTEGER 1 0 0", "created_at TEXT 1 - 0", "finished_at TEXT 0 - 0", "tries INTEGER 1 1 0",
      "decision TEXT 0 - 0", "owned_files TEXT 1 '[]' 0", "feedback TEXT 0 - 0", "failed_tests INTEGER 1 0 0",
      "user_rejected INTEGER 1 0 0", "direct INTEGER 1 0 0", "direct_note TEXT 0 - 0",
      "changed_files TEXT 1 '[]' 0", "reported INTEGER 1 0 0", "collected INTEGER 1 0 0", "overran INTEGER 1 0 0"}},
    {"model_profiles",
     {"provider_id TEXT 1 - 1", "model_id TEXT 1 - 2", "nickname TEXT 0 - 0", "assigned_jobs TEXT 0 - 0",
      "direct_edits INTEGER 1 0 0"}},
    {"team_leader", {"id INTEGER 0 - 1", "provider_id TEXT 1 - 0", "model_id TEXT 1 - 0"}},
    {"chat_compactions",
     {"id TEXT 1 - 1", "session_id TEXT 1 - 0", "first_kept_message_id TEXT 1 - 0", "summary TEXT 1 - 0",
      "status TEXT 1 - 0", "created_at TEXT 1 - 0"}},
    {"model_reasoning_seen", {"provider_id TEXT 1 - 1", "model_id TEXT 1 - 2", "seen_at TEXT 1 - 0"}},
    {"model_compat_reports",
     {"provider_id TEXT 1 - 1", "model_id TEXT 1 - 2", "report TEXT 1 - 0", "tested_at TEXT 1 - 0"}},
    {"model_think_start",
     {"provider_id TEXT 1 - 1", "model_id TEXT 1 - 2", "start TEXT 1 - 0", "learned_at TEXT 1 - 0"}},
};

// Index name -> (table, "col1,col2 DESC", partial?)
struct IndexSpec {
    // The owning table, compared by content with the std::string name from kTables.
    const char* table;
    // Key columns joined by a comma without a space, with " DESC" after a descending one. The
    // index test builds its string in exactly this form, so spacing matters.
    const char* columns;
    // True for an index with a WHERE clause. The clause itself is not recorded here, only that
    // there is one.
    bool partial;
};
// Lists only indexes made by CREATE INDEX. Those that SQLite creates for primary keys and UNIQUE
// constraints are filtered out before the lookup and must not be added.
const std::map<std::string, IndexSpec> kIndexes = {
    {"workspaces_last_opened_at", {"workspaces", "last_opened_at DESC", false}},
    {"chat_sessions_workspace", {"chat_sessions", "workspace_id,updated_at DESC", false}},
    {"chat_messages_session", {"chat_messages", "session_id", false}},
    {"chat_messages_streaming", {"chat_messages", "status", true}},
    {"tool_actions_session", {"tool_actions", "session_id", false}},
    {"tool_actions_message", {"tool_actions", "message_id", false}},
    {"tool_actions_unfinished", {"tool_actions", "status", true}},
    {"tasks_status", {"tasks", "status", false}},
    {"tasks_unfinished", {"tasks", "pinned DESC,position", true}},
    {"tasks_workspace", {"tasks", "workspace_id,finished_at,position", false}},
    {"tasks_session", {"tasks", "session_id", false}},
    {"tasks_parent_session", {"tasks", "parent_session_id", false}},
    {"task_events_task", {"task_events", "task_id", false}},
    {"team_jobs_session", {"team_jobs", "session_id", false}},
    {"team_jobs_task", {"team_jobs", "task_id", false}},
    {"chat_compactions_session", {"chat_compactions", "session_id", false}},
};

// "from -> table(to) ON DELETE action", per table.
const std::map<std::string, std::vector<std::string>> kForeignKeys = {
    {"workspaces", {"leader_provider_id -> providers(id) SET NULL"}},
    {"chat_sessions", {"workspace_id -> workspaces(id) CASCADE", "provider_id -> providers(id) SET NULL"}},
    {"chat_messages", {"session_id -> chat_sessions(id) CASCADE"}},
    {"model_checks", {"provider_id -> providers(id) CASCADE"}},
    {"tool_actions", {"session_id -> chat_sessions(id) CASCADE", "message_id -> chat_messages(id) CASCADE"}},
    {"tasks",
     {"workspace_id -> workspaces(id) CASCADE", "session_id -> chat_sessions(id) SET NULL",
      "provider_id -> providers(id) SET NULL", "parent_session_id -> chat_sessions(id) SET NULL"}},
    {"task_events", {"task_id -> tasks(id) CASCADE"}},
    {"team_workers", {"provider_id -> providers(id) CASCADE"}},
    {"trust_records", {"provider_id -> providers(id) CASCADE"}},
    {"team_jobs",
     {"id -> tool_actions(id) CASCADE", "session_id -> chat_sessions(id) CASCADE", "task_id -> tasks(id) SET NULL"}},
    {"model_profiles", {"provider_id -> providers(id) CASCADE"}},
    {"team_leader", {"provider_id -> providers(id) CASCADE"}},
    {"chat_compactions", {"session_id -> chat_sessions(id) CASCADE"}},
    {"model_reasoning_seen", {"provider_id -> providers(id) CASCADE"}},
    {"model_compat_reports", {"provider_id -> providers(id) CASCADE"}},
    {"model_think_start", {"provider_id -> providers(id) CASCADE"}},
};

// Returns each result row as strings, so differently typed columns can be compared and joined
// alike. Columns must be null, text or integer. On an error it records a test failure and returns
// the rows read so far, so a caller that indexes the result directly relies on the query having
// given a row.
std::vector<std::vector<std::string>> rows(Connection& c, const std::string& sql) {
    auto st = Statement::prepare(c, sql);
    // EXPECT is used because the ASSERT macros return without a value, which a function returning
    // a vector cannot do. The explicit return below takes over that role. The error text is
    // evaluated only when the check fails.
    EXPECT_TRUE(st) << sql << ": " << st.error().text();
    std::vector<std::vector<std::string>> out;
    if (!st) return out;
    while (true) {
        auto s = st->step();
        EXPECT_TRUE(s) << s.error().text();
        // Ends the loop both on an error and after the last row. The expectation above has already
        // recorded the error case.
        if (!s || !*s) break;
        std::vector<std::string> r;
        for (int i = 0; i < st->column_count(); ++i) {
            auto row = st->row();
            // Null becomes "-", the mark that the expected column lists use for "no default". It
            // is tested first so that it never reaches the typed reads.
            if (row.is_null(i)) {
                r.push_back("-");
            } else if (auto t = row.text(i)) {
                r.push_back(*t);
            } else {
                r.push_back(std::to_string(*row.i64(i)));
            }
        }
        out.push_back(std::move(r));
    }
    return out;
}

// Each test gets a directory and a database of its own, so the rows inserted by one test are not
// seen by another.
class FreshSchema : public ::testing::Test {
protected:
    // Opening happens here and not in a constructor because ASSERT_TRUE needs a void function.
    // When it fails, GoogleTest skips the test body, so no test runs on an unopened database.
    void SetUp() override {
        auto db = open_database(dir.path() / "tavlen.sqlite");
        ASSERT_TRUE(db) << db.error().text();
        database = std::move(*db);
    }
    // Declared before the database on purpose: members are destroyed in reverse order, so the
    // database goes first, while its directory still exists.
    testing::TempDir dir;
    Database database;
};

TEST_F(FreshSchema, HasEveryTableWithItsColumnsInOrder) {
    auto& c = database.connection;
    // Tables whose names begin with sqlite_ belong to SQLite itself and are left out. The ordering
    // matches that of std::map, so the names can be compared as sequences although kTables is
    // written in another order: chat_compactions comes first in both.
    const auto names = rows(c, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    std::vector<std::string> got;
    for (auto& r : names) got.push_back(r[0]);
    std::vector<std::string> want;
    for (auto& [name, _] : kTables) want.push_back(name);
    EXPECT_EQ(got, want);
    // Checks the expected map as well as the schema. Dropping a table from both would still pass
    // the comparison above, but not this count.
    EXPECT_EQ(got.size(), 18u);

    for (const auto& [table, columns] : kTables) {
        std::vector<std::string> actual;
        for (auto& r : rows(c, "PRAGMA table_info(" + table + ")"))
            actual.push_back(r[1] + " " + r[2] + " " + r[3] + " " + r[4] + " " + r[5]);
        // An EXPECT with the table name, so one run reports every table that differs.
        EXPECT_EQ(actual, columns) << table;
    }
}

// Walks from the indexes that exist to the expected ones, so an unexpected index fails by name,
// while a missing one shows up only in the final count.
TEST_F(FreshSchema, HasEveryNamedIndex) {
    auto& c = database.connection;
    std::map<std::string, IndexSpec> found;
    for (const auto& [table, _] : kTables) {
        // The fields used from each row are 1 for the index name, 3 for its origin and 4 for the
        // partial flag.
        for (auto& r : rows(c, "PRAGMA index_list(" + table + ")")) {
            if (r[3] != "c") continue;  // skip the automatic indexes of keys and UNIQUE
            std::string cols;
            // index_xinfo is used rather than index_info because only the former reports the sort
            // direction.
            for (auto& x : rows(c, "PRAGMA index_xinfo(" + r[1] + ")")) {
                // SQLite also lists the rowid that it appends to an index, and that entry has no
                // name. Without this filter chat_sessions_workspace would read
                // "workspace_id,updated_at DESC,-".
                if (x[5] != "1") continue;  // key columns only
                if (!cols.empty()) cols += ",";
                // Field 2 is the column name and field 3 is 1 for descending order. For
                // tasks_unfinished the string grows from "pinned DESC" to "pinned DESC,position".
                cols += x[2] + (x[3] == "1" ? " DESC" : "");
            }
            EXPECT_EQ(kIndexes.count(r[1]), 1u) << "unexpected index " << r[1];
            // The expectation above does not stop the test, and at() would throw for a name that
            // is not in the map.
            if (!kIndexes.count(r[1])) continue;
            const auto& want = kIndexes.at(r[1]);
            EXPECT_EQ(table, want.table) << r[1];
            EXPECT_EQ(cols, want.columns) << r[1];
            EXPECT_EQ(r[4] == "1", want.partial) << r[1];
            found.emplace(r[1], want);
        }
    }
    // Catches an index that is expected but absent, since the loop never visits it. Only names
    // known to kIndexes are added, so an unexpected index cannot make up for a missing one.
    EXPECT_EQ(found.size(), 16u);
}

// The delete rules decide what disappears with a provider, session or task, so a change from SET
// NULL to CASCADE would silently widen a deletion. This test compares the declarations, and the
// next one watches two of them at work.
TEST_F(FreshSchema, ForeignKeysCarryTheirDeleteRules) {
    auto& c = database.connection;
    for (const auto& [table, _] : kTables) {
        std::vector<std::string> actual;
        // Field 3 is the referring column, 2 the target table, 4 the target column and 6 the ON
        // DELETE action. For task_events this gives "task_id -> tasks(id) CASCADE". The ON UPDATE
        // action in field 5 is not compared.
        for (auto& r : rows(c, "PRAGMA foreign_key_list(" + table + ")"))
            actual.push_back(r[3] + " -> " + r[2] + "(" + r[4] + ") " + r[6]);
        // SQLite does not list keys in the order of kForeignKeys, so both sides are sorted and the
        // map can stay in reading order.
        std::sort(actual.begin(), actual.end());
        std::vector<std::string> want;
        // A table without an entry is expected to have no foreign keys at all. Settings and
        // providers are such tables, and a key added to either would fail here.
        if (kForeignKeys.count(table)) want = kForeignKeys.at(table);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(actual, want) << table;
    }
}

// Runs real statements, because table_info does not show CHECK constraints and declared foreign
// keys only matter when the connection enforces them.
TEST_F(FreshSchema, ConstraintsRefuseWhatTheyMust) {
    auto& c = database.connection;
    // The provider goes in first, as the leader and the chat both refer to it. The chat is also
    // needed by the thinking update below: an UPDATE that matches no row succeeds without testing
    // any constraint.
    ASSERT_TRUE(c.execute_batch(
        "INSERT INTO providers VALUES ('p', 'P', 'ollama', 'http://127.0.0.1:11434', 'loopback', NULL, 't', 't');"
        "INSERT INTO team_leader VALUES (1, 'p', 'm');"
        "INSERT INTO chat_sessions (id, workspace_id, provider_id, model_id, title, created_at, updated_at) "
        "VALUES ('s', NULL, 'p', 'm', 'T', 't', 't');"));
    // In order, these try a leader row with an id other than 1, a second row with id 1, a message
    // status outside the allowed words, a message for a session that does not exist, an unknown
    // provider kind and an unknown thinking value. The first two together keep the leader table to
    // a single row.
    const char* refused[] = {
        "INSERT INTO team_leader VALUES (2, 'p', 'm')",
        "INSERT INTO team_leader VALUES (1, 'p', 'other')",
        "INSERT INTO chat_messages (id, session_id, role, status, created_at) VALUES ('m', 's', 'user', 'done', 't')",
        "INSERT INTO chat_messages (id, session_id, role, status, created_at) VALUES ('m', 'nope', 'user', 'complete', 't')",
        "INSERT INTO providers VALUES ('q', 'Q', 'grpc', 'x', 'loopback', NULL, 't', 't')",
        "UPDATE chat_sessions SET thinking = 'max'",
    };
    // Each refused statement leaves no row behind, so both message inserts can use the id 'm' and
    // the delete below starts from the seeded rows alone.
    for (const char* sql : refused) EXPECT_FALSE(c.execute_batch(sql)) << sql;

    // Deleting the provider clears the chat's provider and removes the leader row.
    ASSERT_TRUE(c.execute_batch("DELETE FROM providers WHERE id = 'p'"));
    // The leader row follows its provider through CASCADE.
    EXPECT_EQ(rows(c, "SELECT count(*) FROM team_leader")[0][0], "0");
    // SET NULL keeps the chat and empties the column, which rows() shows as "-". Reading row 0
    // relies on the chat still being there.
    EXPECT_EQ(rows(c, "SELECT provider_id FROM chat_sessions")[0][0], "-");
}

}  // namespace
}  // namespace tavlen::storage
