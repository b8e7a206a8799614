/*
 * Checks how workspace rows are read and updated and how the list of open workspaces is kept in
 * the settings table. Rows and settings are set up directly in the fixture's database, then the
 * storage functions run, and the stored text is read back beside the returned value, so a load
 * that also writes, or a save that does not, shows up. Results have two layers: the outer one says
 * whether the query worked, the inner one whether there was a row.
 */
#include "storage/workspaces.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/query.hpp"
#include "storage/settings.hpp"
#include "storage/test_db.hpp"

namespace tavlen::storage {
namespace {

class WorkspacesTable : public ::testing::Test {
protected:
    Connection& c() { return db_.conn(); }

    // The row the workspace code writes when a folder is opened (trust and Git switch at their defaults).
    void add(std::string_view id, std::string_view root) {
        // A failed ASSERT here leaves only this helper, not the test that called it. The two times
        // differ by a millisecond so that swapped columns would be noticed.
        ASSERT_TRUE(c().execute("INSERT INTO workspaces (id, name, root_path, is_git_repo, created_at, last_opened_at) "
                                "VALUES (?1, 'proj', ?2, 1, '2026-01-02T03:04:05.006Z', '2026-01-02T03:04:05.007Z')",
                                id, root));
    }
    // The star removes the query layer; what is left is nullopt when the key has no row.
    std::optional<std::string> setting(std::string_view key) { return *get_setting(c(), key); }
    std::optional<std::string> updated_at(std::string_view key) {
        return *query_optional<std::string>(
            c(), "SELECT updated_at FROM settings WHERE key = ?1", [](const Row& r) { return r.text(0); }, key);
    }

    TestDb db_;
};

TEST_F(WorkspacesTable, ANewWorkspaceReadsBackUntrustedWithGitOnInJsonOrder) {
    add("w1", "/p");
    auto w = get_workspace(c(), "w1");
    // The error may be read only when the outer layer failed, so the message picks its text by
    // that layer.
    ASSERT_TRUE(w && *w) << (w ? "no row" : w.error().text());
    EXPECT_EQ(**w, (Workspace{"w1", "proj", "/p", WorkspaceTrust::Untrusted, true, true, "2026-01-02T03:04:05.006Z",
                              "2026-01-02T03:04:05.007Z"}));
    // An ordered_json keeps the order in which fields were added; the plain json type would sort
    // the keys and hide a changed order.
    nlohmann::ordered_json j = **w;
    EXPECT_EQ(j.dump(),
              R"({"id":"w1","name":"proj","root_path":"/p","trust_level":"untrusted","is_git_repo":true,)"
              R"("git_enabled":true,"created_at":"2026-01-02T03:04:05.006Z","last_opened_at":"2026-01-02T03:04:05.007Z"})");

    auto off = update_workspace_git(c(), "w1", false);
    ASSERT_TRUE(off && *off);
    EXPECT_FALSE((*off)->git_enabled);
}

TEST_F(WorkspacesTable, UnknownIdsGiveNoneAndTheRepositoryLinkSetsAndClears) {
    add("w1", "/p");
    EXPECT_EQ(*get_workspace(c(), "nope"), std::nullopt);
    EXPECT_EQ(*update_workspace_git(c(), "nope", false), std::nullopt);
    EXPECT_EQ(*get_workspace_github_repo(c(), "nope"), std::nullopt);
    // An existing workspace without a link answers just like an unknown id, so callers cannot tell
    // the two apart by this function.
    EXPECT_EQ(*get_workspace_github_repo(c(), "w1"), std::nullopt);

    ASSERT_TRUE(update_workspace_github_repo(c(), "w1", "octo/cat"));
    EXPECT_EQ(*get_workspace_github_repo(c(), "w1"), std::optional<std::string>("octo/cat"));
    ASSERT_TRUE(update_workspace_github_repo(c(), "w1", std::nullopt));
    EXPECT_EQ(*get_workspace_github_repo(c(), "w1"), std::nullopt);
}

TEST_F(WorkspacesTable, AnUnknownTrustLevelIsAnInvalidStoredValue) {
    // SQLite skips CHECK constraints while this is on, which lets the unknown level below be
    // stored.
    db_.exec("PRAGMA ignore_check_constraints = 1");
    add("w1", "/p");
    ASSERT_TRUE(c().execute("UPDATE workspaces SET trust_level = 'sure' WHERE id = 'w1'"));
    auto w = get_workspace(c(), "w1");
    // The whole read fails; a bad level does not fall back to untrusted.
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "stored value is invalid: unknown trust level sure");
}

TEST_F(WorkspacesTable, TheOlderSingleIdBecomesTheListOnFirstLoad) {
    ASSERT_TRUE(put_setting(c(), kLegacyActiveWorkspaceKey, "w1"));
    auto first = load_open_workspaces(c());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, std::vector<std::string>{"w1"});
    // Loading is also a write here: the single id is stored as a one-element array and the older
    // key is removed.
    EXPECT_EQ(setting(kOpenWorkspacesKey), R"(["w1"])");
    EXPECT_EQ(setting(kLegacyActiveWorkspaceKey), std::nullopt);

    // The second load reads the new key.
    ASSERT_TRUE(put_setting(c(), kOpenWorkspacesKey, R"(["w2","w1"])"));
    EXPECT_EQ(*load_open_workspaces(c()), (std::vector<std::string>{"w2", "w1"}));
}

TEST_F(WorkspacesTable, WithTheListPresentTheOlderKeyIsIgnoredAndGoesAtTheNextSave) {
    // An empty list still counts as present. Were it treated as absent, the load would bring back
    // w1 from the older key.
    ASSERT_TRUE(put_setting(c(), kOpenWorkspacesKey, "[]"));
    ASSERT_TRUE(put_setting(c(), kLegacyActiveWorkspaceKey, "w1"));
    EXPECT_TRUE(load_open_workspaces(c())->empty());
    EXPECT_EQ(setting(kLegacyActiveWorkspaceKey), "w1");
    const std::vector<std::string> none;
    ASSERT_TRUE(save_open_workspaces(c(), none));
    EXPECT_EQ(setting(kOpenWorkspacesKey), "[]");
    EXPECT_EQ(setting(kLegacyActiveWorkspaceKey), std::nullopt);
}

TEST_F(WorkspacesTable, AStoredListThatIsNoArrayOfStringsReadsEmptyAndStays) {
    // One wrong element spoils the whole list: ["a",null] reads as empty, not as "a". Text after a
    // complete array spoils it too.
    for (const char* stored : {"{}", "[1]", "[\"a\",null]", "not json", "[\"a\"] x"}) {
        ASSERT_TRUE(put_setting(c(), kOpenWorkspacesKey, stored));
        auto ids = load_open_workspaces(c());
        ASSERT_TRUE(ids);
        EXPECT_TRUE(ids->empty()) << stored;
        EXPECT_EQ(setting(kOpenWorkspacesKey), stored);
    }
}

TEST_F(WorkspacesTable, RemovingAnOpenWorkspaceTakesEveryCopyAndWritesOnlyOnAChange) {
    ASSERT_TRUE(put_setting(c(), kOpenWorkspacesKey, R"(["a","b","a","c"])"));
    // The marker is no real time, so finding it unchanged shows that the row was not written
    // again.
    ASSERT_TRUE(c().execute("UPDATE settings SET updated_at = 'then'"));
    EXPECT_EQ(*remove_open_workspace(c(), "x"), false);
    EXPECT_EQ(setting(kOpenWorkspacesKey), R"(["a","b","a","c"])");
    EXPECT_EQ(updated_at(kOpenWorkspacesKey), "then");

    // Both copies of "a" go, and the remaining ids keep their order.
    EXPECT_EQ(*remove_open_workspace(c(), "a"), true);
    EXPECT_EQ(setting(kOpenWorkspacesKey), R"(["b","c"])");
}

}  // namespace
}  // namespace tavlen::storage
