#include "git/runner.hpp"

#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "git/attributes.hpp"
#include "testing/git_fixture.hpp"
#include "testing/probes.hpp"

namespace tavlen::git {
namespace {

using testing::process_alive;
using testing::read_text;

namespace fs = std::filesystem;
using testing::GitSandbox;

// Gives each test its own sandbox, a scratch folder inside it and a plain work folder that is not
// a repository.
class GitRunner : public ::testing::Test {
protected:
    GitRunner() {
        set_git_scratch_dir(sandbox.root() / "scratch");
        fs::create_directories(work);
    }
    // Must be declared before work, whose initializer calls sandbox.root(); members are built in
    // the order of declaration.
    GitSandbox sandbox;
    fs::path work = sandbox.root() / "work";
};

TEST_F(GitRunner, OutputAboveFourMebibytesIsTruncated) {
    // Prints as many zero bytes as the argument after the subcommand says.
    sandbox.install_stand_in_git("head -c \"$2\" /dev/zero");
    // 4 * 1024 * 1024 is 4194304, so this output fills the cap exactly and must not count as
    // truncated. One byte more, below, still succeeds with the same size but sets the flag.
    auto whole = run_git_plain(work, {"show", "4194304"});
    ASSERT_TRUE(whole) << git_error_message(whole.error());
    EXPECT_EQ(whole->stdout_data.size(), 4194304u);
    EXPECT_FALSE(whole->truncated);
    auto more = run_git_plain(work, {"show", "4194305"});
    ASSERT_TRUE(more);
    EXPECT_EQ(more->stdout_data.size(), 4194304u);
    EXPECT_TRUE(more->truncated);
}

TEST_F(GitRunner, TimeLimitKillsTheWholeProcessGroup) {
    auto pids = sandbox.root() / "pids";
    // The script notes the pid of a background sleep and then its own, so the file names a parent
    // and a child. Killing the parent alone would leave the child running.
    sandbox.install_stand_in_git("sleep 60 & echo $! > '" + pids.string() + "'; echo $$ >> '" + pids.string() +
                                 "'; sleep 60");
    auto r = run_git(work, {"status"}, std::nullopt, 1, {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GitError::failed("git status timed out"));
    std::istringstream in(read_text(pids));
    int count = 0;
    for (pid_t pid; in >> pid; ++count) EXPECT_FALSE(process_alive(pid)) << pid;
    // Without this an empty pid file would pass, as the loop above would then check nothing.
    EXPECT_EQ(count, 2);
}

TEST_F(GitRunner, StopFlagEndsTheRunNamingTheSubcommand) {
    sandbox.install_stand_in_git("sleep 60");
    std::atomic<bool> stop{false};
    // Sets the flag from a second thread because run_git blocks this one. Without the stop, the
    // run would last until its limit of 30 seconds and fail with a different text.
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = true;
    });
    GitRunOptions options;
    options.stop = &stop;
    // The leading option is skipped when the error names the subcommand, so the text says "add".
    auto r = run_git(work, {"--literal-pathspecs", "add", "--", "x"}, std::nullopt, 30, {}, options);
    // The join comes before the assertions: a failing ASSERT leaves the function, and destroying a
    // thread that is still joinable ends the whole program.
    setter.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GitError::failed("git add was stopped"));
}

TEST_F(GitRunner, FailuresAreJudgedFromExitCodeAndStandardError) {
    struct Case {
        std::string body;
        std::vector<int> accepted;
        std::optional<std::string> error;
    };
    // In the second case both streams are blank once hints are dropped, so the code is reported;
    // in the third, standard output is used after trimming. The last case dies from a signal: it
    // is reported as -1, and accepting 128 does not turn it into a success.
    const Case cases[] = {
        {"printf 'error: a\\nhint: b\\n\\nfatal: c\\n' >&2; exit 2", {}, "error: a fatal: c"},
        {"printf 'hint: only\\n\\n  \\r\\n' >&2; echo '  '; exit 3", {}, "git exited with code 3"},
        {"printf 'hint: x\\n' >&2; echo '  out text \\n'; exit 3", {}, "out text"},
        {"echo fine; exit 1", {1}, std::nullopt},
        {"exit 2", {1}, "git exited with code 2"},
        {"kill -9 $$", {1, 128}, "git exited with code -1"},
    };
    for (const auto& c : cases) {
        sandbox.install_stand_in_git(c.body);
        auto r = run_git(work, {"status"}, std::nullopt, 30, c.accepted, {});
        if (c.error) {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error(), GitError::failed(*c.error)) << c.body;
        } else {
            EXPECT_TRUE(r) << c.body;
        }
    }
}

TEST_F(GitRunner, EnvironmentIsRebuiltFromTheCopiedList) {
    ::setenv("GIT_DIR", "/elsewhere", 1);
    ::setenv("GIT_SSH_COMMAND", "evil-ssh", 1);
    ::setenv("HTTPS_PROXY", "http://proxy:1", 1);
    ::setenv("SSH_AUTH_SOCK", "/run/agent", 1);
    ::setenv("GIT_CONFIG_PARAMETERS", "'core.pager'='evil'", 1);
    // The script prints its environment, so the standard output of a run is what run_git gave the
    // child.
    sandbox.install_stand_in_git("env");
    auto env_of = [&](GitRunOptions options) {
        auto r = run_git(work, {"status"}, std::nullopt, 30, {}, options);
        EXPECT_TRUE(r);
        // A set drops the order of the lines, which is why value_of below looks the pairs up by
        // their index.
        std::set<std::string> lines;
        std::istringstream in(r ? r->stdout_data : "");
        for (std::string line; std::getline(in, line);) lines.insert(line);
        return lines;
    };
    auto plain = env_of({});
    // Besides the copied and fixed variables, this checks that the first override pair sits at
    // index 0 with its key and value under the same number.
    for (const char* expected : {"SSH_AUTH_SOCK=/run/agent", "GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0",
                                 "GIT_NO_LAZY_FETCH=1", "LC_ALL=C", "GIT_CONFIG_KEY_0=core.fsmonitor",
                                 "GIT_CONFIG_VALUE_0=false"})
        EXPECT_TRUE(plain.contains(expected)) << expected;
    for (const auto& line : plain) {
        // Includes variables set above that must not leak into a run without network, and others
        // that only an option adds.
        for (const char* absent : {"GIT_DIR=", "GIT_SSH_COMMAND=", "HTTPS_PROXY=", "GIT_ALLOW_PROTOCOL=",
                                   "GIT_CONFIG_PARAMETERS=", "GIT_LFS_SKIP_SMUDGE=", "GIT_WORK_TREE="})
            EXPECT_FALSE(line.starts_with(absent)) << line;
    }
    auto value_of = [](const std::set<std::string>& env, std::string_view key) -> std::string {
        // The value of the last override pair with this key.
        std::string value = "<absent>";
        for (int i = 0;; ++i) {
            auto k = env.find("GIT_CONFIG_KEY_" + std::to_string(i) + "=" + std::string(key));
            // Tells an index held by another key from an index that does not exist. The first
            // means go on; the second ends the list and returns the last value found, or <absent>.
            auto any = std::find_if(env.begin(), env.end(), [&](const std::string& l) {
                return l.starts_with("GIT_CONFIG_KEY_" + std::to_string(i) + "=");
            });
            if (any == env.end()) return value;
            if (k == env.end()) continue;
            auto prefix = "GIT_CONFIG_VALUE_" + std::to_string(i) + "=";
            auto v = std::find_if(env.begin(), env.end(), [&](const std::string& l) { return l.starts_with(prefix); });
            // Overwrites an earlier match, as git does when a key occurs twice. <missing> would
            // show a key whose VALUE line has no counterpart.
            value = v == env.end() ? "<missing>" : v->substr(prefix.size());
        }
    };
    EXPECT_EQ(value_of(plain, "core.sshCommand"), "false");
    EXPECT_EQ(value_of(plain, "core.hooksPath"), "/dev/null");
    EXPECT_EQ(value_of(plain, "color.showBranch"), "false");

    GitRunOptions network;
    network.network = true;
    network.skip_lfs_smudge = true;
    network.work_tree = work;
    auto net = env_of(network);
    // The variables held back from the plain run now pass through, joined by the ones that
    // skip_lfs_smudge and work_tree add.
    for (std::string expected : std::vector<std::string>{"GIT_SSH_COMMAND=evil-ssh", "HTTPS_PROXY=http://proxy:1", "SSH_AUTH_SOCK=/run/agent",
                                 "GIT_ALLOW_PROTOCOL=https:http:ssh:file", "GIT_LFS_SKIP_SMUDGE=1",
                                 "GIT_WORK_TREE=" + work.string()})
        EXPECT_TRUE(net.contains(expected)) << expected;
    // GIT_SSH is not set in this test, so the config falls back to plain ssh. The GIT_SSH_COMMAND
    // passed along takes precedence over it in git.
    EXPECT_EQ(value_of(net, "core.sshCommand"), "ssh");
    EXPECT_EQ(value_of(net, "credential.helper"), "");
}

TEST_F(GitRunner, StartFailuresAndStandardInput) {
    // A working folder that does not exist gives the same error as an absent git, because run_git
    // maps ENOENT from the start to not_installed.
    auto missing = run_git_plain(sandbox.root() / "missing", {"status"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), GitError::not_installed());
    EXPECT_EQ(git_error_message(missing.error()), "Git is not installed or not on PATH");

    auto repo = sandbox.make_repo("repo");
    // hash-object prints an id computed from the bytes it reads, so the exact id shows that the
    // input arrived whole and unchanged.
    auto hashed = run_git(repo, {"hash-object", "--stdin"}, std::string("hello\n"), 30, {}, {});
    ASSERT_TRUE(hashed) << git_error_message(hashed.error());
    EXPECT_EQ(hashed->stdout_data, "ce013625030ba8dba906f756967f9e9ca394464a\n");
    // A present but empty string: the child reads zero bytes and prints git's well-known id of the
    // empty blob.
    auto empty = run_git(repo, {"hash-object", "--stdin"}, std::string(), 30, {}, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->stdout_data, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\n");

    ::setenv("PATH", (sandbox.root() / "empty-bin").c_str(), 1);
    // PATH now names a folder that was not created, so git cannot be found. This comes last
    // because the runs above need the real one.
    auto no_git = run_git_plain(repo, {"status"});
    ASSERT_FALSE(no_git);
    EXPECT_EQ(no_git.error(), GitError::not_installed());
}

TEST(CheckGitRelativePath, RefusesEmptyAbsoluteAndParentComponents) {
    for (std::string_view bad : {"", "/x", "../x", "a/../b", "a\\..\\b", "..", "a/.."})
        EXPECT_EQ(check_git_relative_path(bad), std::unexpected(GitError::invalid(fmt::format("invalid path {}", bad))))
            << bad;
    // Dots count only as a whole component, so "..a" and "a/..b" pass. Only a leading slash makes
    // a path absolute here, which lets "\x" and "C:/x" through.
    for (std::string_view good : {"a/b", "..a", "a/..b", "\\x", "C:/x", "a/./b"})
        EXPECT_TRUE(check_git_relative_path(good)) << good;
}

TEST(GitErrorMessage, TextsOfEachKind) {
    EXPECT_EQ(git_error_message(GitError::not_a_repository()), "this folder is not a Git repository");
    EXPECT_EQ(git_error_message(GitError::output_too_large("status")),
              "git status output is too large; ignore or clean up large untracked folders");
    EXPECT_EQ(git_error_message(GitError::invalid("no files given")), "no files given");
}

TEST_F(GitRunner, RepositoryToplevelPinsARedirectedWorkTree) {
    auto repo = sandbox.make_repo("repo");
    fs::create_directories(repo / "sub");
    // Being in a subfolder is not enough: the work tree git reports is the root itself, so nothing
    // needs pinning.
    EXPECT_EQ(repository_toplevel(repo / "sub"), std::nullopt);
    EXPECT_EQ(repository_toplevel(work), std::nullopt);
    fs::create_directories(sandbox.root() / "elsewhere");
    sandbox.git(repo, {"config", "core.worktree", (sandbox.root() / "elsewhere").string()});
    // The question is asked from sub, but the answer is the root of the repository, the folder a
    // caller then passes as work_tree.
    EXPECT_EQ(repository_toplevel(repo / "sub"), repo);
}

// A repository made by someone else names programs everywhere git might run one; none may start.
TEST_F(GitRunner, AHostileRepositoryRunsNoProgramOfItsOwn) {
    auto repo = sandbox.make_repo("repo");
    auto markers = sandbox.root() / "markers";
    fs::create_directories(markers);
    // Writes a script that leaves a marker file under its own name and then copies its input
    // through, so a filter that did start would not break the git command and the marker alone
    // would tell.
    auto program = [&](const std::string& name) {
        auto path = sandbox.root() / "programs" / name;
        GitSandbox::write_script(path, "touch '" + (markers / name).string() + "'\ncat");
        return path.string();
    };
    fs::create_directories(repo / ".git" / "evil-hooks");
    // The hooks lie outside the usual .git/hooks folder and are reached only through
    // core.hooksPath, the key that a run without hooks points at /dev/null.
    for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "post-checkout", "pre-auto-gc", "post-index-change"})
        GitSandbox::write_script(repo / ".git" / "evil-hooks" / hook, "touch '" + (markers / hook).string() + "'");
    sandbox.git(repo, {"config", "core.hooksPath", (repo / ".git" / "evil-hooks").string()});
    sandbox.git(repo, {"config", "core.fsmonitor", program("fsmonitor")});
    sandbox.git(repo, {"config", "diff.external", program("external-diff")});
    sandbox.git(repo, {"config", "filter.evil.clean", program("clean")});
    sandbox.git(repo, {"config", "filter.evil.smudge", program("smudge")});
    sandbox.git(repo, {"config", "diff.evil.textconv", program("textconv")});
    sandbox.git(repo, {"config", "core.pager", program("pager")});
    sandbox.git(repo, {"config", "pager.log", program("log-pager")});
    sandbox.git(repo, {"config", "core.alternateRefsCommand", program("alternate-refs")});
    // Git resolves a relative include.path against the folder of the config file that names it, so
    // this file has to lie beside .git/config. It checks that settings reached through an include
    // are neutralized like direct ones.
    GitSandbox::write(repo / ".git", "more.cfg",
                      "[filter \"inc\"]\n\tclean = " + program("inc-clean") + "\n\tsmudge = " + program("inc-smudge") +
                          "\n[diff \"inc\"]\n\tcommand = " + program("inc-diff") + "\n[core]\n\tfsmonitor = " +
                          program("inc-fsmonitor") + "\n\tsshCommand = " + program("inc-ssh") + "\n");
    sandbox.git(repo, {"config", "include.path", "more.cfg"});
    // Ties the drivers to files: without these attributes git would have no reason to use a filter
    // or diff driver, and the test would prove nothing. The .txt files use the direct drivers, the
    // .md files the included ones.
    GitSandbox::write(repo, ".gitattributes", "*.txt filter=evil diff=evil\n*.md filter=inc diff=inc\n");
    GitSandbox::write(repo, "a.txt", "one\n");
    GitSandbox::write(repo, "b.md", "one\n");

    auto run = [&](std::vector<std::string> args) {
        // Exit code 1 is accepted as well; any other failure is reported with the subcommand and
        // git's message.
        auto r = run_git(repo, args, std::nullopt, 30, {1}, {});
        EXPECT_TRUE(r) << args[0] << ": " << (r ? "" : git_error_message(r.error()));
    };
    run({"status", "--porcelain=v2"});
    run({"add", "--", ".gitattributes", "a.txt", "b.md"});
    run({"commit", "-q", "-m", "first"});
    // Changes both files after the commit, so the diffs have content to show and the stash has
    // something to put away.
    GitSandbox::write(repo, "a.txt", "two\n");
    GitSandbox::write(repo, "b.md", "two\n");
    // Callers ask for diffs without external programs; a plain diff fails on the emptied driver
    // instead of running it.
    run({"diff", "--no-ext-diff", "--no-textconv"});
    run({"diff", "--no-ext-diff", "--no-textconv", "--cached"});
    run({"log", "--no-ext-diff", "--no-textconv", "-p"});
    (void)run_git(repo, {"diff"}, std::nullopt, 30, {}, {});
    (void)run_git(repo, {"log", "-p"}, std::nullopt, 30, {}, {});
    // Checkout and stash write files and switch branches, which covers the smudge side and the
    // checkout hook, where add and commit covered the clean side and the commit hooks.
    run({"checkout", "-q", "-b", "topic"});
    run({"stash"});
    run({"checkout", "-q", "main"});
    run({"gc", "--auto"});

    // Collects the marker names, so a failure prints exactly which programs were started.
    std::vector<std::string> started;
    for (const auto& e : fs::directory_iterator(markers)) started.push_back(e.path().filename().string());
    EXPECT_TRUE(started.empty()) << ::testing::PrintToString(started);
}

}  // namespace
}  // namespace tavlen::git
