/*
 * Runs the workspace functions against real folders in a temporary directory and a test database.
 * Most tests open a folder through the fixture, which chains the check and the storing, and then
 * look at the returned row, the table or the list of open ids. Others insert rows or settings
 * directly to reach states that opening alone would not produce, such as a root stored as a link
 * or an unreadable trust level. The fixture's members are made anew for each test, so no test
 * depends on another.
 */
#include "workspace/workspace_records.hpp"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/chats.hpp"
#include "storage/settings.hpp"
#include "storage/test_db.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::workspace {
namespace {

namespace fs = std::filesystem;
using storage::Workspace;

class WorkspaceRecords : public ::testing::Test {
protected:
    // Expected roots are compared with `root_.string()`, which holds only if the temporary
    // directory's own path is already canonical.
    WorkspaceRecords() {
        root_ = dir_.path() / "proj";
        fs::create_directories(root_);
    }

    // Checks the folder and stores its opening, as opening by path does.
    storage::StoreResult<Workspace> open(const std::string& path) {
        auto folder = inspect_workspace_folder(path);
        // The streamed part is evaluated only when the expectation fails, so `error()` is not read
        // from a folder that was accepted.
        EXPECT_TRUE(folder) << path << ": " << folder.error().message();
        if (!folder) return std::unexpected(storage::StoreError::message("folder refused"));
        return store_opened_workspace(db_.conn(), *folder);
    }

    std::vector<std::string> open_list() {
        auto ids = storage::load_open_workspaces(db_.conn());
        EXPECT_TRUE(ids);
        return ids.value_or(std::vector<std::string>{});
    }

    // Message and code are joined as "message | code", so one comparison covers both. An accepted
    // path fails the expectation and gives an empty string.
    std::string error_of(const std::string& path) {
        auto r = inspect_workspace_folder(path);
        EXPECT_FALSE(r) << path;
        return r ? "" : r.error().message() + " | " + std::string(r.error().code());
    }

    testing::TempDir dir_;
    fs::path root_;
    storage::TestDb db_;
};

// The spellings below all resolve to the same canonical text, so the row is found by text and the
// comparison of device and inode isn't needed.
TEST_F(WorkspaceRecords, OneRowPerFolderWhateverPathReachesIt) {
    fs::create_symlink(root_, dir_.path() / "link");
    auto first = open(root_.string());
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->root_path, root_.string());
    EXPECT_EQ(first->name, "proj");
    EXPECT_EQ(first->trust_level, storage::WorkspaceTrust::Untrusted);
    EXPECT_TRUE(first->git_enabled);
    EXPECT_FALSE(first->is_git_repo);
    EXPECT_EQ(first->created_at, first->last_opened_at);

    // Put the stored times in the past so a later opening shows as a change without waiting.
    db_.exec("UPDATE workspaces SET created_at = '2000-01-01T00:00:00.000Z', "
             "last_opened_at = '2000-01-01T00:00:00.000Z', git_enabled = 0");
    for (const auto& path : {root_.string() + "/", root_.string() + "/./.", (dir_.path() / "link").string(),
                             (root_ / ".." / "proj").string()}) {
        auto again = open(path);
        ASSERT_TRUE(again) << path;
        EXPECT_EQ(again->id, first->id) << path;
        EXPECT_EQ(again->root_path, root_.string()) << path;
        EXPECT_EQ(again->created_at, "2000-01-01T00:00:00.000Z") << path;
        // Comparing strings works here because the year leads the text: a present time sorts after
        // one that starts with 2000.
        EXPECT_GT(again->last_opened_at, "2000-01-01T00:00:00.000Z") << path;
        EXPECT_FALSE(again->git_enabled) << "reopening keeps the Git switch";
    }
    EXPECT_EQ(db_.one("SELECT COUNT(*) FROM workspaces"), "1");
    EXPECT_EQ(open_list(), std::vector<std::string>{first->id});
    // The raw setting is read as well, which fixes its stored form as a JSON array of id strings.
    EXPECT_EQ(*storage::get_setting(db_.conn(), storage::kOpenWorkspacesKey), "[\"" + first->id + "\"]");
}

TEST_F(WorkspaceRecords, StoredRootUnderAnotherPathKeepsItsRow) {
    // A stored root that reaches the same folder by another path (here a link, as a second mount
    // would) is matched by device and inode and keeps its text and name.
    const auto other = dir_.path() / "other-name";
    fs::create_symlink(root_, other);
    db_.exec("INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES "
             "('w1', 'other-name', '" + other.string() + "', 't', 't')");
    // The canonical text ends in "proj" and equals no stored root, so the match has to come from
    // opening the stored link, which leads to the same inode. The upsert then runs with the stored
    // text and updates "w1".
    auto w = open(root_.string());
    ASSERT_TRUE(w);
    EXPECT_EQ(w->id, "w1");
    EXPECT_EQ(w->root_path, other.string());
    // The name is taken from the matched root's last part; taken from the opened folder it would
    // be "proj".
    EXPECT_EQ(w->name, "other-name");
    EXPECT_EQ(db_.one("SELECT COUNT(*) FROM workspaces"), "1");
}

TEST_F(WorkspaceRecords, RepositoryFlagAndNames) {
    fs::create_directories(root_ / "sub");
    // A plain file named ".git" counts as much as a folder, since only its existence is tested.
    std::ofstream(root_ / ".git") << "gitdir: /elsewhere\n";
    fs::create_directories(dir_.path() / "dangling");
    // Following this link fails because its target doesn't exist, so the folder is expected not to
    // count as a repository.
    fs::create_symlink(dir_.path() / "nowhere", dir_.path() / "dangling" / ".git");

    struct Case {
        fs::path path;
        bool repo;
        std::string name;
    };
    // "sub" has a repository as its parent but no ".git" of its own, which shows that parents
    // aren't searched. The row for "/" assumes that the machine has no "/.git".
    const Case cases[] = {
        {root_, true, "proj"},
        {root_ / "sub", false, "sub"},
        {dir_.path() / "dangling", false, "dangling"},
        {"/", false, "/"},
    };
    for (const auto& c : cases) {
        auto folder = inspect_workspace_folder(c.path.string());
        ASSERT_TRUE(folder) << c.path;
        EXPECT_EQ(folder->is_git_repo, c.repo) << c.path;
        auto w = store_opened_workspace(db_.conn(), *folder);
        ASSERT_TRUE(w) << c.path;
        EXPECT_EQ(w->name, c.name) << c.path;
        EXPECT_EQ(w->is_git_repo, c.repo) << c.path;
    }
    // Four different folders were opened, so the list has four ids; a wrong match between two of
    // them would make it shorter.
    EXPECT_EQ(open_list().size(), 4u);
}

TEST_F(WorkspaceRecords, FolderRefusals) {
    std::ofstream(root_ / "file.txt") << "x";
    fs::create_directories(dir_.path() / "locked" / "inner");
    fs::permissions(dir_.path() / "locked", fs::perms::none);
    // A privileged user passes the missing permissions and can reach the inner folder. The refusal
    // can't be provoked then, so its check is left out.
    const bool privileged = ::access((dir_.path() / "locked" / "inner").c_str(), F_OK) == 0;

    EXPECT_EQ(error_of((root_ / "file.txt").string()),
              "not a folder: " + (root_ / "file.txt").string() + " | invalid_path");
    // The message must repeat "proj/../missing" as passed, not the shortened path.
    EXPECT_EQ(error_of((dir_.path() / "proj/../missing").string()),
              "does not exist: " + (dir_.path() / "proj/../missing").string() + " | not_found");
    EXPECT_EQ(error_of(""), "does not exist:  | not_found");
    // The text before the NUL names an existing folder; it must not be opened in the named one's place.
    const std::string with_nul = root_.string() + std::string("\0/elsewhere", 11);
    EXPECT_EQ(error_of(with_nul),
              "invalid path: " + with_nul + ": file names must not contain a NUL character | invalid_path");
    if (!privileged) {
        const auto locked = (dir_.path() / "locked" / "inner").string();
        EXPECT_EQ(error_of(locked), "cannot resolve " + locked + ": Permission denied (os error 13) | invalid_path");
    }
    // The permissions are given back so that an ordinary user can remove the folder and its
    // contents afterwards.
    fs::permissions(dir_.path() / "locked", fs::perms::owner_all);
}

TEST_F(WorkspaceRecords, OpenListAppendsOnceAndReplacesUnreadableValues) {
    fs::create_directories(dir_.path() / "b");
    // The value is valid JSON but an object, not an array. Opening must treat it as an empty list
    // and replace it instead of failing.
    ASSERT_TRUE(storage::put_setting(db_.conn(), storage::kOpenWorkspacesKey, "{\"not\":\"a list\"}"));
    auto a = open(root_.string());
    ASSERT_TRUE(a);
    EXPECT_EQ(open_list(), std::vector<std::string>{a->id});
    auto b = open((dir_.path() / "b").string());
    ASSERT_TRUE(b);
    // The list goes from [a] to [a, b], and opening the first folder again leaves it at [a, b].
    ASSERT_TRUE(open(root_.string()));
    EXPECT_EQ(open_list(), (std::vector<std::string>{a->id, b->id})) << "reopening does not move an id";
}

TEST_F(WorkspaceRecords, LegacyOpenKeyMovesToTheList) {
    db_.add_workspace("old");
    ASSERT_TRUE(storage::put_setting(db_.conn(), storage::kLegacyActiveWorkspaceKey, "old"));
    // Reading the list is what moves the old key, so `open_list()` has to run before the settings
    // are checked. The temporary list it returns lives until the end of this statement, long
    // enough for the span that refers to it.
    auto ws = load_workspaces(db_.conn(), open_list());
    ASSERT_TRUE(ws);
    ASSERT_EQ(ws->size(), 1u);
    EXPECT_EQ((*ws)[0].id, "old");
    EXPECT_EQ(*storage::get_setting(db_.conn(), storage::kOpenWorkspacesKey), "[\"old\"]");
    EXPECT_EQ(*storage::get_setting(db_.conn(), storage::kLegacyActiveWorkspaceKey), std::nullopt);
}

TEST_F(WorkspaceRecords, LoadKeepsTheOrderOfIdsAndSkipsMissingRows) {
    db_.add_workspace("a");
    db_.add_workspace("b");
    // The ids cover an unknown one, a repeated one and an order that isn't alphabetical; four ids
    // give three records.
    const std::vector<std::string> ids{"b", "missing", "a", "b"};
    auto ws = load_workspaces(db_.conn(), ids);
    ASSERT_TRUE(ws);
    std::vector<std::string> got;
    for (const auto& w : *ws) got.push_back(w.id);
    EXPECT_EQ(got, (std::vector<std::string>{"b", "a", "b"}));

    db_.exec("PRAGMA ignore_check_constraints = ON; UPDATE workspaces SET trust_level = 'odd' WHERE id = 'a'");
    auto bad = load_workspaces(db_.conn(), ids);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "stored value is invalid: unknown trust level odd");
}

TEST_F(WorkspaceRecords, RecentListIsNewestFirstAndLimited) {
    // The formula mixes the days so that insertion order can't pass for time order: w0 to w4 get
    // days 1, 4, 2, 5 and 3. The newest three are thus w3, w1 and w4.
    for (int i = 0; i < 5; ++i) {
        db_.exec(fmt::format("INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES "
                             "('w{0}', 'w', '/w/{0}', 't', '2020-01-0{1}T00:00:00.000Z')",
                             i, (i * 3) % 5 + 1));
    }
    auto recent = load_recent_workspaces(db_.conn(), 3);
    ASSERT_TRUE(recent);
    std::vector<std::string> got;
    for (const auto& w : *recent) got.push_back(w.id);
    EXPECT_EQ(got, (std::vector<std::string>{"w3", "w1", "w4"}));
}

TEST_F(WorkspaceRecords, DeleteTakesTheChatsWithIt) {
    db_.add_workspace("w");
    db_.add_provider("p");
    auto chat = storage::insert_session(db_.conn(), std::string("w"), "p", "m", "t", storage::ChatMode::Chat,
                                        storage::AccessMode::Ask, {});
    ASSERT_TRUE(chat) << chat.error().text();
    // The first call removes the row and the second finds none, which separates true from false.
    EXPECT_EQ(delete_workspace(db_.conn(), "w"), true);
    EXPECT_EQ(delete_workspace(db_.conn(), "w"), false);
    // SQLite runs cascades only with foreign keys switched on for the connection, so this also
    // fails if that setting is lost.
    EXPECT_EQ(db_.one("SELECT COUNT(*) FROM chat_sessions"), "0");
}

TEST_F(WorkspaceRecords, ResolvingAStoredRoot) {
    fs::create_symlink(root_, dir_.path() / "link");
    std::ofstream(dir_.path() / "file") << "x";

    EXPECT_EQ(resolve_workspace_root(root_.string()), root_);
    // The stored text may be a link, but callers get the folder behind it.
    EXPECT_EQ(resolve_workspace_root((dir_.path() / "link").string()), root_) << "a linked root gives its target";

    const auto gone = (dir_.path() / "gone").string();
    auto missing = resolve_workspace_root(gone);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "does not exist: " + gone);
    EXPECT_EQ(missing.error().code(), "not_found");

    // The file exists and resolves, so the refusal comes from the folder check and not from the
    // resolution.
    auto file = resolve_workspace_root((dir_.path() / "file").string());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), "not a folder: " + (dir_.path() / "file").string());
    EXPECT_EQ(file.error().code(), "invalid_path");
}

// The byte 0xE9 alone is not valid UTF-8. The folder opens through its raw path, while the row
// holds the text with three bytes, EF BF BD, in that byte's place.
TEST_F(WorkspaceRecords, InvalidUtf8FolderIsStoredLossily) {
    const std::string raw = (dir_.path() / "caf\xE9").string();
    fs::create_directories(raw);
    auto w = open(raw);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->name, "caf\xEF\xBF\xBD");
    EXPECT_EQ(w->root_path, (dir_.path() / "caf\xEF\xBF\xBD").string());
    // The stored text names a folder that isn't on disk, so resolving it reports a missing folder.
    // The test fixes this as the expected outcome for such names.
    auto reopened = resolve_workspace_root(w->root_path);
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error().message(), "does not exist: " + w->root_path);
}

}  // namespace
}  // namespace tavlen::workspace
