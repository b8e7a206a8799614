/*
 * Checks how a database file is opened and what selected migrations do to existing rows. Most
 * tests first build a file at an older version by running the leading migrations on a raw
 * connection, add rows or an obstacle, and close it. They then call open_database on the same file
 * and query the result as strings. The expected numbers are tied to schema version 31, so a new
 * migration means changing them.
 */
#include "storage/database.hpp"

#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "storage/migrations.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::storage {
namespace {

// A raw connection that applies the first k migrations the way an older build would have.
Connection at_version(const std::filesystem::path& file, std::uint32_t k) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    Connection c(raw);
    EXPECT_TRUE(c.execute_batch("PRAGMA foreign_keys = 1"));
    // With k = 0 the loop does not run and the file stays at user_version 0 with no tables.
    // Migration n sits at index n - 1.
    for (std::uint32_t n = 1; n <= k; ++n) {
        auto r = c.execute_batch(kMigrations[n - 1]);
        EXPECT_TRUE(r) << "migration " << n << ": " << r.error().text();
        EXPECT_TRUE(c.execute_batch("PRAGMA user_version = " + std::to_string(n)));
    }
    // The caller receives ownership of the handle. The tests keep it in an inner block, so it is
    // closed before open_database works on the file.
    return c;
}

// Reads the first column of the first row and turns it into a string, so numbers, text and NULL
// can all be compared in one way. The query has to yield a row.
std::string one(Connection& c, const std::string& sql) {
    auto st = Statement::prepare(c, sql);
    EXPECT_TRUE(st) << st.error().text();
    auto s = st->step();
    EXPECT_TRUE(s && *s) << sql;
    auto row = st->row();
    if (row.is_null(0)) return "NULL";
    if (auto t = row.text(0)) return *t;
    return std::to_string(*row.i64(0));
}

std::uint32_t user_version(const std::filesystem::path& file) {
    sqlite3* raw = nullptr;
    sqlite3_open(file.c_str(), &raw);
    Connection c(raw);
    // SQLite keeps user_version as a signed number. A stored -1 is parsed as -1 and wraps to
    // 0xFFFFFFFF in the cast, the value the refusal test expects.
    return static_cast<std::uint32_t>(std::stoll(one(c, "PRAGMA user_version")));
}

TEST(OpenDatabase, CreatesAMissingFileAtTheCurrentSchemaInWalMode) {
    testing::TempDir dir;
    const auto file = dir.path() / "tavlen.sqlite";
    auto db = open_database(file);
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(db->schema_version, 31u);
    EXPECT_EQ(one(db->connection, "PRAGMA user_version"), "31");
    EXPECT_EQ(one(db->connection, "PRAGMA journal_mode"), "wal");
    // Foreign keys and the busy wait belong to a connection and not to the file, so they are asked
    // of the connection that open_database returned.
    EXPECT_EQ(one(db->connection, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(one(db->connection, "PRAGMA busy_timeout"), "5000");

    // A second open finds nothing to do and keeps the data.
    ASSERT_TRUE(db->connection.execute_batch("INSERT INTO settings VALUES ('k', 'v', 't')"));
    *db = Database{};
    // The assignment above dropped the first connection, so the row read below must come from the
    // file.
    auto again = open_database(file);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->schema_version, 31u);
    EXPECT_EQ(one(again->connection, "SELECT value FROM settings WHERE key = 'k'"), "v");
}

TEST(OpenDatabase, RefusesVersionsItCannotRead) {
    struct Case {
        const char* user_version;
        const char* text;
        std::uint32_t stays;
    };
    // The two cases fail at different points: 32 is read and then found to be above 31, while -1
    // does not fit an unsigned number and fails in the reading itself. The last field is the
    // version that must still be in the file afterwards.
    const Case cases[] = {
        {"32", "database schema version 32 is newer than this build supports (31)", 32},
        {"-1", "Integer -1 out of range at index 0", 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        const auto file = dir.path() / "tavlen.sqlite";
        {
            auto raw = at_version(file, 0);
            ASSERT_TRUE(raw.execute_batch(std::string("PRAGMA user_version = ") + c.user_version));
        }
        auto db = open_database(file);
        ASSERT_FALSE(db) << c.user_version;
        EXPECT_EQ(db.error().text(), c.text);
        EXPECT_EQ(user_version(file), c.stays);
    }
}

TEST(OpenDatabase, AMigrationThatFailsStopsBeforeItAndIsRetriedNextTime) {
    testing::TempDir dir;
    const auto file = dir.path() / "tavlen.sqlite";
    {
        // From 19 the next step is migration 20, which creates a table of this name and therefore
        // fails on the one planted here.
        auto c = at_version(file, 19);
        ASSERT_TRUE(c.execute_batch("CREATE TABLE model_reasoning_seen (x TEXT)"));
    }
    auto db = open_database(file);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text(), "table model_reasoning_seen already exists");
    // The failed step was rolled back together with its version number, so the next open starts at
    // 20 again.
    EXPECT_EQ(user_version(file), 19u);

    {
        sqlite3* raw = nullptr;
        sqlite3_open(file.c_str(), &raw);
        Connection c(raw);
        ASSERT_TRUE(c.execute_batch("DROP TABLE model_reasoning_seen"));
    }
    // With the obstacle gone, this call runs migrations 20 to 31.
    auto retried = open_database(file);
    ASSERT_TRUE(retried) << retried.error().text();
    EXPECT_EQ(retried->schema_version, 31u);
}

TEST(OpenDatabase, EachMigrationCommitsByItself) {
    testing::TempDir dir;
    const auto file = dir.path() / "tavlen.sqlite";
    {
        auto c = at_version(file, 12);
        // Migration 14 will fail on this; 13 must still be committed.
        ASSERT_TRUE(c.execute_batch("ALTER TABLE trust_records ADD COLUMN strikes INTEGER"));
    }
    ASSERT_FALSE(open_database(file));
    // From 12, migration 13 commits and 14 is rolled back. A single transaction around all the
    // steps would have left 12 here.
    EXPECT_EQ(user_version(file), 13u);
}

// The file path is built from the temporary folder, and members are initialised in the order they
// are declared, so dir has to stay above file.
class Upgrade : public ::testing::Test {
protected:
    testing::TempDir dir;
    std::filesystem::path file = dir.path() / "tavlen.sqlite";

    Database finish() {
        auto db = open_database(file);
        EXPECT_TRUE(db) << db.error().text();
        // The database is moved out because it owns its connection. After a failed open the test
        // is already marked as failed and gets an empty Database.
        return db ? std::move(*db) : Database{};
    }
};

TEST_F(Upgrade, Migration13TakesTheLeaderOfTheLatestOpenedWorkspace) {
    {
        auto c = at_version(file, 12);
        // Workspace c was opened last but has no model, so it is passed over. Of the two with both
        // provider and model, b was opened in February and a in January, so b supplies p2/new.
        ASSERT_TRUE(c.execute_batch(R"(
            INSERT INTO providers VALUES ('p1', 'P1', 'ollama', 'u', 'loopback', NULL, 't', 't');
            INSERT INTO providers VALUES ('p2', 'P2', 'ollama', 'u', 'loopback', NULL, 't', 't');
            INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at, leader_provider_id, leader_model_id)
              VALUES ('a', 'a', '/a', 't', '2026-01-01T00:00:00.000Z', 'p1', 'old'),
                     ('b', 'b', '/b', 't', '2026-02-01T00:00:00.000Z', 'p2', 'new'),
                     ('c', 'c', '/c', 't', '2026-03-01T00:00:00.000Z', 'p1', NULL);
        )"));
    }
    auto db = finish();
    EXPECT_EQ(one(db.connection, "SELECT provider_id || '/' || model_id FROM team_leader WHERE id = 1"), "p2/new");
    // The migration copies the leader and leaves the workspace's own columns as they were.
    EXPECT_EQ(one(db.connection, "SELECT leader_model_id FROM workspaces WHERE id = 'a'"), "old");
}

TEST_F(Upgrade, Migration13WithoutACompleteLeaderLeavesNoRow) {
    {
        auto c = at_version(file, 12);
        // The workspace names a provider but no model. Half a leader must give no row at all, not
        // a row with a NULL in it.
        ASSERT_TRUE(c.execute_batch(R"(
            INSERT INTO providers VALUES ('p1', 'P1', 'ollama', 'u', 'loopback', NULL, 't', 't');
            INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at, leader_provider_id)
              VALUES ('a', 'a', '/a', 't', 't', 'p1');
        )"));
    }
    auto db = finish();
    EXPECT_EQ(one(db.connection, "SELECT count(*) FROM team_leader"), "0");
}

TEST_F(Upgrade, Migration15NumbersTasksAcrossWorkspacesAndResetsPriority) {
    {
        auto c = at_version(file, 14);
        // Positions start at 1 in each workspace, so A and C share 1, and B and D share 2. The
        // priorities differ so that the new numbering can be seen to follow them.
        ASSERT_TRUE(c.execute_batch(R"(
            INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES ('w1','w1','/1','t','t'), ('w2','w2','/2','t','t');
            INSERT INTO tasks (id, workspace_id, title, prompt, model_id, access, priority, position, status, created_at, updated_at) VALUES
              ('A', 'w1', 'A', 'p', 'm', 'ask', 50, 1, 'queued', 't', 't'),
              ('B', 'w1', 'B', 'p', 'm', 'ask', 90, 2, 'queued', 't', 't'),
              ('C', 'w2', 'C', 'p', 'm', 'ask', 10, 1, 'queued', 't', 't'),
              ('D', 'w2', 'D', 'p', 'm', 'ask', 50, 2, 'queued', 't', 't');
        )"));
    }
    auto db = finish();
    // The order becomes B, A, D, C, with old priorities 90, 50, 50 and 10, numbered 1 to 4 without
    // starting again for the second workspace. The sorted subquery lists the tasks by id, which
    // gives A2 B1 C4 D3.
    EXPECT_EQ(one(db.connection, "SELECT group_concat(id || position, ' ') FROM (SELECT * FROM tasks ORDER BY id)"),
              "A2 B1 C4 D3");
    // A count of 4 means that every task lost its old priority, including the 90 and the 10.
    EXPECT_EQ(one(db.connection, "SELECT count(*) FROM tasks WHERE priority = 50 AND pinned = 0"), "4");
}

TEST_F(Upgrade, Migration16TurnsStrikesIntoSharesAndLiftsUntrusted) {
    {
        auto c = at_version(file, 15);
        // Each strike halves a share of 100 and the fraction is dropped: 100, 50, 25, 12. Four
        // strikes would give 6, but that row ends at 10. The untrusted row does not follow the
        // halving: it returns to probation with 25, its streak set to 0 and its date cleared.
        // Strikes become 0 in every row.
        ASSERT_TRUE(c.execute_batch(R"(
            INSERT INTO providers VALUES ('p', 'P', 'ollama', 'u', 'loopback', NULL, 't', 't');
            INSERT INTO trust_records (provider_id, model_id, job_type, level, strikes, streak, untrusted_at) VALUES
              ('p', 'm', 's0', 'trusted', 0, 3, NULL),
              ('p', 'm', 's1', 'trusted', 1, 3, NULL),
              ('p', 'm', 's2', 'trusted', 2, 3, NULL),
              ('p', 'm', 's3', 'trusted', 3, 3, NULL),
              ('p', 'm', 's4', 'probation', 4, 3, NULL),
              ('p', 'm', 's5', 'untrusted', 5, 3, '2026-01-01T00:00:00.000Z');
        )"));
    }
    auto db = finish();
    // In SQLite, joining text with NULL gives NULL, and group_concat leaves NULLs out. Without
    // coalesce, each row with no untrusted_at would vanish from the result.
    EXPECT_EQ(one(db.connection,
                  "SELECT group_concat(job_type || ':' || level || ':' || share || ':' || strikes || ':' || streak || ':' "
                  "|| coalesce(untrusted_at, '-'), ' ') FROM (SELECT * FROM trust_records ORDER BY job_type)"),
              "s0:trusted:100:0:3:- s1:trusted:50:0:3:- s2:trusted:25:0:3:- s3:trusted:12:0:3:- "
              "s4:probation:10:0:3:- s5:probation:25:0:0:-");
}

TEST_F(Upgrade, Migration24MarksOnlyCompleteAssistantNotices) {
    const std::string cut =
        "The reply was cut off before it finished, most likely because the model ran out of context. Any tool call "
        "in it was not run. Send a message to carry on.";
    {
        auto c = at_version(file, 23);
        // The first row is the notice to be marked, and the others each break a condition: status,
        // role, a number of steps, the capital S, or the text as a whole. The lower-case row needs
        // a case-sensitive match, which LIKE in SQLite is not by default for ASCII letters.
        ASSERT_TRUE(c.execute_batch(R"(
            INSERT INTO chat_sessions (id, model_id, title, created_at, updated_at) VALUES ('s', 'm', 'T', 't', 't');
            INSERT INTO chat_messages (id, session_id, role, content, status, created_at) VALUES
              ('steps', 's', 'assistant', 'Stopped after 25 steps, the limit set in Settings.', 'complete', 't'),
              ('error', 's', 'assistant', 'Stopped after 25 steps, the limit set in Settings.', 'error', 't'),
              ('user', 's', 'user', 'Stopped after 25 steps, the limit set in Settings.', 'complete', 't'),
              ('nodigit', 's', 'assistant', 'Stopped after many steps, the limit set in Settings.', 'complete', 't'),
              ('lower', 's', 'assistant', 'stopped after 2 steps, the limit set in Settings.', 'complete', 't'),
              ('plain', 's', 'assistant', 'Hello', 'complete', 't');
        )"));
        // The second kind of notice has fixed wording, so it is bound as a parameter from the
        // string above. The statement is declared after the connection and so is destroyed before
        // it.
        auto st = Statement::prepare(c, "INSERT INTO chat_messages (id, session_id, role, content, status, created_at) "
                                        "VALUES ('cut', 's', 'assistant', ?1, 'complete', 't')");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind_all(cut));
        // The row is inserted by this step; preparing and binding alone write nothing.
        ASSERT_TRUE(st->step());
    }
    auto db = finish();
    // Of the seven messages only two may carry the mark, and sorting by id puts cut before steps.
    EXPECT_EQ(one(db.connection, "SELECT group_concat(id, ' ') FROM (SELECT id FROM chat_messages WHERE notice = 1 ORDER BY id)"),
              "cut steps");
}

}  // namespace
}  // namespace tavlen::storage
