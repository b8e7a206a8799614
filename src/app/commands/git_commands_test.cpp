/*
 * Runs the git commands against real repositories in a temporary sandbox, with workspaces stored
 * in a real database and a fake shell that records the events sent. The tests prepare files with
 * plain git, run a command through the fixture's run(), and check the reply, the state of the
 * repository and the recorded events. Events pile up within a test until clear_events is called,
 * and later steps build on what earlier ones left behind, so the order of the steps matters.
 */
#include "app/commands/git_commands.hpp"

#include <fstream>
#include <future>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "core/runtime.hpp"
#include "storage/database.hpp"
#include "testing/fake_shell.hpp"
#include "testing/git_fixture.hpp"
#include "testing/temp_dir.hpp"
#include "testing/job_entries.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;
using tavlen::testing::FakeShell;
using tavlen::testing::GitSandbox;
using tavlen::testing::TempDir;

// Compared as text with dump(), so the order of the keys counts as much as their values, and a
// field added to the status would show up here.
constexpr std::string_view kEmptyStatus =
    R"({"is_repo":false,"prefix":"","branch":null,"upstream":null,"ahead":0,"behind":0,"files":[]})";

// Members are built in the order they are declared and depend on it: `app` takes `shell` and
// `runtime`, and `repo` is made by `sandbox`.
struct GitCommandsTest : ::testing::Test {
    GitSandbox sandbox;
    TempDir data;
    core::Runtime runtime{2, 2};
    FakeShell shell;
    App app{shell, runtime};
    fs::path repo = sandbox.make_repo("repo");

    GitCommandsTest() {
        auto db = storage::open_database(data.path() / "tavlen.sqlite");
        // EXPECT is used because the ASSERT macros return from the function they stand in, which a
        // constructor doesn't allow.
        EXPECT_TRUE(db);
        // The state has to be registered before add_workspace, which reaches the database through
        // app.state().
        app.register_state(std::make_unique<AppState>(core::UniqueFd(), std::move(*db), data.path(), ProviderContext{}));
        add_workspace("w1", repo);
    }
    // Stops the runtime before any member goes away. `app` and `shell` are destroyed ahead of
    // `runtime`, so tasks still running by then could touch them.
    ~GitCommandsTest() override { runtime.stop(); }

    void add_workspace(const std::string& id, const fs::path& root) {
        // The id serves as the name too, and one timestamp fills both date columns. The folder is
        // not looked at, which lets a test register a root that doesn't exist. The database lock
        // lasts until the end of this statement.
        auto r = app.state()->db.lock()->connection.execute(
            "INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES (?1, ?1, ?2, ?3, ?3)", id,
            root.string(), "2026-01-01T00:00:00.000Z");
        ASSERT_TRUE(r) << r.error().text();
    }

    // Runs one command on the runtime, as the router does, and waits for its result.
    GitCommandResult run(core::Task<GitCommandResult> task) {
        std::promise<GitCommandResult> done;
        auto result = done.get_future();
        // The lambda captures nothing on purpose. Captures of a coroutine lambda live in the
        // lambda object, here a temporary that is gone after this statement, while parameters are
        // kept in the coroutine's frame.
        runtime.spawn([](core::Task<GitCommandResult> t, std::promise<GitCommandResult>* out) -> core::Task<void> {
            out->set_value(co_await std::move(t));
        }(std::move(task), &done));
        // Blocks the test's own thread while the runtime's threads do the work.
        return result.get();
    }

    std::string git(const std::vector<std::string>& args) { return sandbox.git(repo, args); }
    // One path per line. It is empty when the index matches HEAD or, before the first commit, when
    // the index holds nothing.
    std::string staged_names() { return git({"diff", "--cached", "--name-only"}); }

    std::vector<std::string> events() { return shell.events(); }
    // Doubled braces are fmt's way to write literal ones; the single pair inside the quotes takes
    // the id.
    static std::string git_changed(std::string_view id) {
        return fmt::format(R"({{"version":1,"event":{{"type":"git_changed","workspace_id":"{}"}}}})", id);
    }
};

// The codes are compared as text so that a mismatch prints readable names. The assertion at the
// top leaves the helper when the command succeeded, since there is no error to read then.
void expect_error(const GitCommandResult& r, ErrorCode code, std::string_view message) {
    ASSERT_FALSE(r) << r->dump();
    EXPECT_EQ(error_code_text(r.error().code), error_code_text(code));
    EXPECT_EQ(r.error().message, message);
}

TEST_F(GitCommandsTest, StatusOfNoRepositoryUnknownIdOrMissingFolderIsTheEmptyStatus) {
    const fs::path plain = sandbox.root() / "plain";
    fs::create_directories(plain);
    add_workspace("plain", plain);
    add_workspace("gone", sandbox.root() / "gone");
    // Three different causes: "plain" is a folder without a repository, "nope" has no row in the
    // database, and "gone" has a row whose folder is missing.
    for (const std::string id : {"plain", "nope", "gone"}) {
        auto r = run(git_status(app, id));
        ASSERT_TRUE(r) << id << ": " << r.error().message;
        EXPECT_EQ(r->dump(), kEmptyStatus) << id;
    }
}

TEST_F(GitCommandsTest, StatusMarksFilesThatMayHoldSecretsAndKeepsOtherEntriesUnmarked) {
    sandbox.commit_file(repo, ".env", "KEY=1\n");
    // The file is committed first so that git sees a rename. The new name is harmless, and the
    // mark can only come from orig_path.
    git({"mv", ".env", "notes.txt"});
    sandbox.write(repo, "id_ed25519", "key");
    sandbox.write(repo, "src/app.js", "x\n");
    auto r = run(git_status(app, "w1"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["is_repo"], true);
    EXPECT_EQ((*r)["branch"], "main");
    std::map<std::string, Json> by_path;
    for (const auto& f : (*r)["files"]) by_path[f["path"].get<std::string>()] = f;
    // The rename counts as one entry, and src/app.js is listed by itself instead of being folded
    // into its folder.
    ASSERT_EQ(by_path.size(), 3u) << r->dump();
    EXPECT_EQ(by_path["notes.txt"]["orig_path"], ".env");
    EXPECT_EQ(by_path["notes.txt"]["staged"], "renamed");
    EXPECT_EQ(by_path["notes.txt"]["protection"], "may contain secrets");
    EXPECT_EQ(by_path["id_ed25519"]["protection"], "may contain secrets");
    EXPECT_TRUE(by_path["src/app.js"]["protection"].is_null());
    // Reading the status changes nothing, so no event goes out.
    EXPECT_TRUE(events().empty());
}

TEST_F(GitCommandsTest, StagingAFileThatMayHoldSecretsNeedsConfirmation) {
    sandbox.write(repo, "src/app.js", "x\n");
    sandbox.write(repo, ".env", "KEY=1\n");
    const std::vector<std::string> paths = {"src/app.js", ".env"};

    expect_error(run(git_stage(app, "w1", paths, false)), ErrorCode::InvalidInput,
                 ".env: may contain secrets, so it needs your confirmation");
    // src/app.js comes first in the list and needs no confirmation, yet it is not staged either:
    // one refused path stops the whole request.
    EXPECT_EQ(staged_names(), "");
    EXPECT_TRUE(events().empty());

    // The secret-file check comes before the path checks.
    expect_error(run(git_stage(app, "w1", {"../x", ".env"}, false)), ErrorCode::InvalidInput,
                 ".env: may contain secrets, so it needs your confirmation");
    // With the confirmation given, the protection checks are skipped and the errors of the path
    // checks come through.
    expect_error(run(git_stage(app, "w1", {}, true)), ErrorCode::InvalidInput, "no files given");
    expect_error(run(git_stage(app, "w1", {"../x"}, true)), ErrorCode::InvalidInput, "invalid path ../x");
    EXPECT_TRUE(events().empty());

    auto r = run(git_stage(app, "w1", paths, true));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->is_null());
    // The names come in the index's byte order, where "." sorts before "s", not in the order they
    // were passed.
    EXPECT_EQ(staged_names(), ".env\nsrc/app.js\n");
    // One event for the whole request, although two files were staged.
    EXPECT_EQ(events(), std::vector<std::string>{git_changed("w1")});
}

TEST_F(GitCommandsTest, CommitChecksStagedPathsAndTheirOriginalPaths) {
    sandbox.commit_file(repo, "id_rsa", "key");
    git({"mv", "id_rsa", "notes.txt"});
    sandbox.write(repo, ".env", "untracked, never checked\n");
    // The blank message would be refused as well; getting the id_rsa error shows that the staged
    // paths are checked first. The untracked .env is not named.
    expect_error(run(git_commit(app, "w1", "   ", false)), ErrorCode::InvalidInput,
                 "id_rsa: may contain secrets, so it needs your confirmation");
    EXPECT_TRUE(events().empty());

    // Undoes the rename by hand: reset brings the index back to HEAD, checkout restores id_rsa,
    // and notes.txt, by then untracked, has to be deleted separately.
    git({"reset", "-q"});
    git({"checkout", "-q", "--", "id_rsa"});
    fs::remove(repo / "notes.txt");
    sandbox.write(repo, "README", "hello\n");
    git({"add", "README"});
    // Nothing protected is staged any more, so the same kind of blank message now gets as far as
    // its own check.
    expect_error(run(git_commit(app, "w1", " \n ", false)), ErrorCode::InvalidInput, "write a commit message");
    EXPECT_TRUE(events().empty());

    auto r = run(git_commit(app, "w1", "Add the readme", false));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["subject"], "Add the readme");
    // rev-parse prints 40 hex digits and a line break; substr drops the break.
    EXPECT_EQ((*r)["hash"], sandbox.git(repo, {"rev-parse", "HEAD"}).substr(0, 40));
    std::vector<std::string> keys;
    for (const auto& [k, v] : r->items()) keys.push_back(k);
    // Fixes the order of the reply's keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"hash", "short_hash", "subject", "author", "date"}));
    EXPECT_EQ(events(), std::vector<std::string>{git_changed("w1")});
    // The commit takes in what was staged and leaves .env untracked.
    EXPECT_EQ(git({"status", "--porcelain"}), "?? .env\n");
}

TEST_F(GitCommandsTest, UnstageWorksBeforeAndAfterTheFirstCommit) {
    sandbox.write(repo, "a.txt", "a\n");
    git({"add", "a.txt"});
    // Without a HEAD: the index entry goes, the file stays, and a path never staged is no failure.
    auto r = run(git_unstage(app, "w1", {"a.txt", "never.txt"}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(staged_names(), "");
    EXPECT_TRUE(fs::exists(repo / "a.txt"));

    // Gives the repository its first commit, so the next unstage takes the way through `restore
    // --staged`.
    sandbox.commit_file(repo, "a.txt", "a\n");
    sandbox.write(repo, "a.txt", "changed\n");
    git({"add", "a.txt"});
    r = run(git_unstage(app, "w1", {"a.txt"}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(staged_names(), "");
    // The edit is still in the work tree; only the index went back to HEAD.
    EXPECT_EQ(git({"diff", "--name-only"}), "a.txt\n");
    expect_error(run(git_unstage(app, "w1", {})), ErrorCode::InvalidInput, "no files given");
    // One event for each of the two successful calls. The refused empty list added none.
    EXPECT_EQ(events(), (std::vector<std::string>{git_changed("w1"), git_changed("w1")}));
}

TEST_F(GitCommandsTest, DiffFormsAndRefusals) {
    sandbox.commit_file(repo, "tracked.txt", "one\n");
    sandbox.write(repo, "tracked.txt", "two\n");
    sandbox.write(repo, "staged.txt", "staged\n");
    git({"add", "staged.txt"});
    sandbox.write(repo, "new.txt", "brand new\n");
    fs::create_directories(repo / "folder");
    // The link's target lies inside the workspace, so it passes the check that refuses links
    // leading out.
    fs::create_symlink("new.txt", repo / "link");

    struct Case {
        std::string path;
        bool staged, untracked;
        std::string contains;
    };
    for (const auto& c : std::vector<Case>{
             {"tracked.txt", false, false, "+two"},
             {"staged.txt", true, false, "+staged"},
             {"new.txt", true, true, "+brand new"},  // untracked wins over staged; git exits 1 here
             {"link", false, true, "+new.txt"},
         }) {
        auto r = run(git_diff(app, "w1", c.path, c.staged, c.untracked));
        ASSERT_TRUE(r) << c.path << ": " << r.error().message;
        // For the link, the added line is "new.txt", the target's name; following the link would
        // have shown "brand new".
        EXPECT_NE(r->get<std::string>().find(c.contains), std::string::npos) << c.path << ": " << r->dump();
    }
    // The file matches its copy in the index, so the work tree form has nothing to show. That is a
    // success with an empty string, not an error.
    auto unchanged = run(git_diff(app, "w1", "staged.txt", false, false));
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(*unchanged, "");

    // A folder would pass the name checks; it is the lstat in diff_text that stops it.
    expect_error(run(git_diff(app, "w1", "folder", false, true)), ErrorCode::InvalidInput,
                 "folder is not a regular file");
    // A missing untracked file: git exits 1 with nothing on standard output, which is its failure.
    auto missing = run(git_diff(app, "w1", "missing.txt", false, true));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::Git);
    // git's own error output goes into the message, which is how the file's name gets there.
    EXPECT_NE(missing.error().message.find("missing.txt"), std::string::npos) << missing.error().message;
    EXPECT_TRUE(events().empty());
}

TEST_F(GitCommandsTest, DiffRefusesBadAndSecretPathsWithoutRunningTheDiff) {
    sandbox.commit_file(repo, ".env", "KEY=1\n");
    sandbox.write(repo, ".env", "KEY=2\n");
    sandbox.install_stand_in_git("exec '" + sandbox.real_git() + "' \"$@\"");
    // Covers a step upwards, an empty path, an absolute path and backslashes as separators. For
    // the empty one the expected message ends in a space.
    for (const std::string path : {"a/../b", "", "/etc/passwd", "a\\..\\b"})
        expect_error(run(git_diff(app, "w1", path, false, false)), ErrorCode::InvalidInput,
                     fmt::format("invalid path {}", path));
    // .env is tracked here, yet asking for the untracked form gives the same refusal, since the
    // name is checked before the form is chosen.
    for (bool untracked : {false, true})
        expect_error(run(git_diff(app, "w1", ".env", false, untracked)), ErrorCode::InvalidInput,
                     ".env: may contain secrets");
    // The same rule covers the repository's own folder, with a reason of its own.
    expect_error(run(git_diff(app, "w1", "sub/.git/config", false, false)), ErrorCode::InvalidInput,
                 "sub/.git/config: Tavlen never writes inside .git");
    std::ifstream log(sandbox.invocations_log());
    std::stringstream calls;
    calls << log.rdbuf();
    // The spaces around the word make it match a whole argument. Other git calls are expected in
    // the log, since the top-level folder is looked up first.
    EXPECT_EQ(calls.str().find(" diff "), std::string::npos) << calls.str();
}

TEST_F(GitCommandsTest, LogAndBranchesReadTheRepository) {
    // A repository without commits has an empty log, which is a success and not a failure of git.
    auto empty = run(git_log(app, "w1", 10));
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(*empty, Json::array());

    sandbox.commit_file(repo, "a", "1", "first");
    sandbox.commit_file(repo, "a", "2", "second");
    // A limit of 0 still gives one commit, and it is the newest.
    auto one = run(git_log(app, "w1", 0));
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0]["subject"], "second");
    // A huge limit is accepted and gives both commits.
    auto all = run(git_log(app, "w1", 100000));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);

    git({"branch", "topic"});
    // The workspace's Git switch is not consulted.
    ASSERT_TRUE(app.state()->db.lock()->connection.execute("UPDATE workspaces SET git_enabled = 0"));
    auto branches = run(git_branches(app, "w1"));
    ASSERT_TRUE(branches);
    EXPECT_EQ(branches->dump(),
              R"([{"name":"main","current":true,"upstream":null},{"name":"topic","current":false,"upstream":null}])");

    const fs::path plain = sandbox.root() / "plain";
    fs::create_directories(plain);
    add_workspace("plain", plain);
    // What git_status answers with an empty status is an error here. The code is the same for both
    // cases below, but one message comes from git's side and the other from the workspace lookup.
    expect_error(run(git_log(app, "plain", 1)), ErrorCode::NotFound, "this folder is not a Git repository");
    expect_error(run(git_branches(app, "nope")), ErrorCode::NotFound, "workspace not found");
    EXPECT_TRUE(events().empty());
}

TEST_F(GitCommandsTest, SwitchingBranches) {
    sandbox.commit_file(repo, "a", "1");
    auto made = run(git_switch_branch(app, "w1", "topic", true));
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_TRUE(made->is_null());
    EXPECT_EQ(git({"branch", "--show-current"}), "topic\n");

    auto back = run(git_switch_branch(app, "w1", "main", false));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(back->is_null());
    EXPECT_EQ(git({"branch", "--show-current"}), "main\n");
    EXPECT_EQ(events(), (std::vector<std::string>{git_changed("w1"), git_changed("w1")}));
    // Cleared so that the last check of this test counts only the switches made from here on.
    shell.clear_events();

    expect_error(run(git_switch_branch(app, "w1", "bad..name", true)), ErrorCode::InvalidInput,
                 "bad..name is not a valid branch name");

    // A run that may change files in this workspace keeps the branch where it is, and so does a reader
    // with a worker's direct edits under way on its behalf, or a worker's direct job itself; a reader
    // does not, nor does a run in another workspace or a worker that has not started.
    AppState& state = *app.state();
    // Registers a run under `key`; `may_change` is the flag that makes the run hold the branch in
    // place.
    auto registry = [&](const std::string& key, std::optional<std::string> ws, bool may_change) {
        ASSERT_TRUE(register_run(state, key, {std::move(ws), "p", std::nullopt, may_change, false}));
    };
    registry("reader", "w1", false);
    registry("other", "w2", true);
    // A direct job whose run has ended holds no worker.
    agent::register_job(*state.job_registry.lock(), tavlen::testing::job_entry("ended-job", "reader", "w1", agent::JobDone{}, true),
                        {});
    // The reader, the run in w2 and the ended job are all registered at this point, and none of
    // them blocks the switch.
    ASSERT_TRUE(run(git_switch_branch(app, "w1", "topic", false)));
    const std::string refused = "a chat or task is changing this workspace; wait for it before moving the branch";

    // Only the run carries the mark so far and no live job is registered, so the refusal comes
    // from the look at the runs and has the Busy code.
    with_run(state, "reader", [](ActiveRun* r) { r->direct_edit_run = job_run_key("j1"); });
    expect_error(run(git_switch_branch(app, "w1", "main", false)), ErrorCode::Busy, refused);
    agent::register_job(*state.job_registry.lock(), tavlen::testing::job_entry("j1", "reader", "w1", agent::JobWaiting{"p"}, true),
                        {});
    // Both conditions hold now. The jobs are asked first, so the error changes to InvalidInput and
    // names the job.
    expect_error(run(git_switch_branch(app, "w1", "main", false)), ErrorCode::InvalidInput,
                 "a worker is changing files in this workspace (job j1); wait for it to finish");
    // Takes both obstacles away again, leaving the writer registered below as the sole cause of
    // the next refusal.
    state.job_registry.lock()->jobs.clear();
    with_run(state, "reader", [](ActiveRun* r) { r->direct_edit_run.reset(); });

    registry("writer", "w1", true);
    expect_error(run(git_switch_branch(app, "w1", "main", false)), ErrorCode::Busy, refused);
    EXPECT_EQ(git({"branch", "--show-current"}), "topic\n");
    // The single event belongs to the one switch that succeeded after the list was cleared; the
    // refused ones sent nothing.
    EXPECT_EQ(events(), std::vector<std::string>{git_changed("w1")});
}

}  // namespace
}  // namespace tavlen::app
