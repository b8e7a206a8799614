#pragma once

// Test support for the storage tests: a migrated database in a fresh temporary folder, and the few rows
// that the table tests hang their records on.

#include <string>

#include <gtest/gtest.h>

#include "storage/database.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::storage {

class TestDb {
  public:
    TestDb() {
        auto db = open_database(dir_.path() / "tavlen.sqlite");
        EXPECT_TRUE(db) << db.error().text();
        if (db) db_ = std::move(*db);
    }

    Connection& conn() { return db_.connection; }

    // Runs SQL that the test needs to set up or tamper with rows directly.
    void exec(const std::string& sql) {
        auto r = conn().execute_batch(sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().text();
    }

    // The first column of the first row as text ("NULL" for null, integers in decimal).
    std::string one(const std::string& sql) {
        auto st = Statement::prepare(conn(), sql);
        EXPECT_TRUE(st) << sql << ": " << st.error().text();
        if (!st) return "";
        auto s = st->step();
        EXPECT_TRUE(s && *s) << sql;
        if (!s || !*s) return "";
        auto row = st->row();
        if (row.is_null(0)) return "NULL";
        if (auto t = row.text(0)) return *t;
        return std::to_string(*row.i64(0));
    }

    void add_provider(const std::string& id) {
        exec("INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) VALUES ('" +
             id + "', 'p', 'ollama', 'http://127.0.0.1:11434', 'loopback', 't', 't')");
    }
    void add_workspace(const std::string& id) {
        exec("INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES ('" + id +
             "', 'w', '/w/" + id + "', 't', 't')");
    }

  private:
    testing::TempDir dir_;
    Database db_;
};

}  // namespace tavlen::storage
