/*
 * Checks the workspace lookups against a real database file and real folders in a temporary
 * directory. The fixture builds an AppState around that database, and add writes rows straight
 * into it, so a test can store a root and then change what lies at that path. One test walks the
 * outcomes of load_workspace, the other the Git switch.
 */
#include "app/chat/workspace_lookup.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/base/app_state.hpp"
#include "app/base/command_error.hpp"
#include "storage/database.hpp"
#include "storage/workspaces.hpp"
#include "testing/git_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;

class WorkspaceLookup : public ::testing::Test {
protected:
    WorkspaceLookup() {
        auto db = storage::open_database(dir_.path() / "tavlen.sqlite");
        EXPECT_TRUE(db);
        state_ = std::make_unique<AppState>(core::UniqueFd(), std::move(*db), dir_.path(), ProviderContext{});
    }
    // Stores a workspace whose root is `root` as given.
    void add(const std::string& id, const fs::path& root) {
        auto lock = state_->db.lock();
        // ?1 is bound once and fills both id and name. git_enabled is not named, so it takes the
        // default of its column.
        ASSERT_TRUE(lock->connection.execute(
            "INSERT INTO workspaces (id, name, root_path, is_git_repo, created_at, last_opened_at) "
            "VALUES (?1, ?1, ?2, 1, 't', 't')",
            id, root.string()));
    }
    // Declared before state_ and therefore destroyed after it: the AppState with the open database
    // goes before the directory object.
    testing::TempDir dir_;
    std::unique_ptr<AppState> state_;
};

TEST_F(WorkspaceLookup, RootsAndTheirRefusals) {
    // load_workspace answers with a canonical path, so the expected paths must start from one too;
    // a temporary directory reached through a symlink would otherwise fail the comparison.
    const fs::path home = fs::canonical(dir_.path());
    fs::create_directories(home / "kept");
    fs::create_directories(home / "gone");
    fs::create_directories(home / "filed");
    fs::create_directories(home / "real");
    fs::create_symlink(home / "real", home / "link");
    add("kept", home / "kept");
    add("gone", home / "gone");
    add("filed", home / "filed");
    add("linked", home / "link");
    // The rows keep their paths while the disk changes: one folder vanishes, the other becomes a
    // regular file of the same name.
    fs::remove(home / "gone");
    fs::remove(home / "filed");
    testing::write_text_file(home / "filed", "now a file");

    // A case with a root expects success and leaves error unused; one without a root expects
    // exactly the error text.
    struct Case {
        std::string id;
        std::optional<fs::path> root;
        std::string error;  // the serialised CommandError when the lookup fails
    };
    const Case cases[] = {
        {"kept", home / "kept", ""},
        {"linked", home / "real", ""},
        {"nope", std::nullopt, R"({"code":"not_found","message":"workspace not found"})"},
        {"gone", std::nullopt,
         R"({"code":"not_found","message":"does not exist: )" + (home / "gone").string() + "\"}"},
        {"filed", std::nullopt,
         R"({"code":"invalid_path","message":"not a folder: )" + (home / "filed").string() + "\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto found = load_workspace(*state_, c.id);
        if (c.root) {
            ASSERT_TRUE(found) << found.error().message;
            EXPECT_EQ(*found, *c.root);
        } else {
            ASSERT_FALSE(found);
            EXPECT_EQ(serialize_command_error(found.error()), c.error);
        }
    }
}

TEST_F(WorkspaceLookup, GitSwitchWinsOverARealRepository) {
    testing::GitSandbox git;
    const fs::path repo = git.make_repo("repo");
    add("w", fs::canonical(repo));
    EXPECT_TRUE(workspace_git_enabled(*state_, std::string("w")));
    {
        // The braces end this hold before workspace_git_enabled takes the same lock.
        auto lock = state_->db.lock();
        ASSERT_TRUE(storage::update_workspace_git(lock->connection, "w", false));
    }
    EXPECT_FALSE(workspace_git_enabled(*state_, std::string("w")));
    EXPECT_TRUE(load_workspace(*state_, "w")) << "Git off leaves the folder reachable";
}

}  // namespace
}  // namespace tavlen::app
