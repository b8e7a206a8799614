/*
 * Checks which GitHub repository a workspace is taken to belong to and where that answer came
 * from. The fixture opens a real database inside a git sandbox and hands it to an AppState. Each
 * case is then a folder on disk plus a workspaces row, and link_state is asked for it by id. One
 * table pairs those ids with the expected repository and source; an unknown id is checked apart,
 * because it must give an error and not an empty state.
 */
#include "app/commands/github_link.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/base/app_state.hpp"
#include "storage/database.hpp"
#include "storage/workspaces.hpp"
#include "testing/git_fixture.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;

class GitHubLinkState : public ::testing::Test {
  protected:
    GitHubLinkState() {
        auto db = storage::open_database(git_.root() / "tavlen.sqlite");
        EXPECT_TRUE(db);
        state_ = std::make_unique<AppState>(core::UniqueFd(), std::move(*db), git_.root(), ProviderContext{});
    }
    void add(const std::string& id, const fs::path& root, std::optional<std::string> link) {
        auto lock = state_->db.lock();
        ASSERT_TRUE(lock->connection.execute(
            "INSERT INTO workspaces (id, name, root_path, is_git_repo, created_at, last_opened_at) "
            "VALUES (?1, ?1, ?2, 1, 't', 't')",
            id, fs::canonical(root).string()));
        // With nullopt the row stays as inserted, so whatever link_state finds must come from the
        // folder's git remote.
        if (link) ASSERT_TRUE(storage::update_workspace_github_repo(lock->connection, id, *link));
    }
    // Declared before state_, so the state and its open database are destroyed before the sandbox
    // they live in.
    tavlen::testing::GitSandbox git_;
    std::unique_ptr<AppState> state_;
};

TEST_F(GitHubLinkState, AStoredLinkWinsOverOriginWhichWinsOverNothing) {
    const fs::path linked = git_.make_repo("linked");
    // The remote names a different repository than the stored link, so Octo/Repo in the result can
    // only have come from the database.
    git_.git(linked, {"remote", "add", "origin", "https://github.com/other/x.git"});
    const fs::path origin = git_.make_repo("origin");
    git_.git(origin, {"remote", "add", "origin", "git@github.com:a/b.git"});
    const fs::path elsewhere = git_.make_repo("elsewhere");
    git_.git(elsewhere, {"remote", "add", "origin", "https://git.example.com/a/b.git"});
    const fs::path bare = git_.make_repo("bare");
    const fs::path outside = git_.root() / "outside";
    fs::create_directories(outside);
    // A folder below the repository has no remote of its own; the lookup has to find the enclosing
    // repository's.
    fs::create_directories(origin / "sub");
    fs::create_directories(origin / "odd");
    add("linked", linked, "Octo/Repo");
    add("origin", origin, std::nullopt);
    add("subfolder", origin / "sub", std::nullopt);
    add("elsewhere", elsewhere, std::nullopt);
    add("no origin", bare, std::nullopt);
    add("outside", outside, std::nullopt);
    // A link without "/" (not one this program stores) is no link: the origin decides.
    add("odd link", origin / "odd", "nothing");

    using F = LinkState::From;
    const struct {
        std::string id;
        LinkState expected;
    } cases[] = {
        {"linked", {github::RepoRef{"Octo", "Repo"}, F::Linked}},
        {"origin", {github::RepoRef{"a", "b"}, F::Origin}},
        {"subfolder", {github::RepoRef{"a", "b"}, F::Origin}},
        {"odd link", {github::RepoRef{"a", "b"}, F::Origin}},
        {"elsewhere", {}},
        {"no origin", {}},
        {"outside", {}},
    };
    for (const auto& c : cases) {
        auto got = link_state(*state_, c.id);
        ASSERT_TRUE(got) << c.id << ": " << got.error().message;
        EXPECT_EQ(*got, c.expected) << c.id << " from " << link_from_text(got->from);
    }
    auto unknown = link_state(*state_, "nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(serialize_command_error(unknown.error()),
              R"({"code":"not_found","message":"workspace not found"})");
}

}  // namespace
}  // namespace tavlen::app
