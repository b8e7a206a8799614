/*
 * Checks the guard against real repositories built by GitSandbox, from two sides. The table test
 * calls record, tampers with the git folder directly, calls restore and compares lstat snapshots
 * taken before and after; a second test does this for a repository born after the record. The
 * HooksArmedForLater fixture goes through run_command instead: a Makefile arms hooks and an
 * fsmonitor program, then git runs as the user would run it, and marker files tell which of them
 * started. Each layout is first run unconfined as a control, so that an empty marker list later
 * proves something.
 */
#include "agent/git_guard.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>

#include "agent/command_run.hpp"
#include "testing/git_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::agent {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using tavlen::testing::GitSandbox;
using tavlen::testing::write_text_file;

// Binary mode keeps the bytes as they are, so a changed line ending counts as a change. A file
// that cannot be opened reads as empty text.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below `folder` as lstat sees it: kind, mode and content or link target. Links are not
// followed, so a planted one shows as itself.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    // Keyed by path and sorted, so two snapshots compare equal whatever order the folder lists its
    // entries in.
    std::map<std::string, std::string> out;
    // With an error code the iterator of a folder that cannot be opened equals the end iterator,
    // so a missing folder gives an empty map instead of an exception.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        // Relative names such as "hooks/pre-commit" make the skip rules below work. The prefix
        // tests drop a folder and everything under it, while "info/exclude" is compared whole, so
        // info/attributes stays in the snapshot.
        const std::string name = path.lexically_relative(folder).string();
        // Git's own data, and info/exclude, which decides nothing git runs, are not put back.
        if (name.starts_with("objects") || name.starts_with("logs") || name == "index" || name == "info/exclude")
            continue;
        // Zeroed first, so an entry that lstat cannot read shows as mode 0 rather than as leftover
        // bytes.
        struct stat st {};
        ::lstat(path.c_str(), &st);
        // st_mode holds the kind and the permission bits together: a regular file with 0644 gives
        // 33188, with 0755 it gives 33261. A hook that merely became executable therefore differs,
        // and a folder is compared by mode alone.
        std::string what = std::to_string(st.st_mode);
        if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(path).string();
        else if (S_ISREG(st.st_mode)) what += " " + read_file(path);
        out[name] = what;
    }
    return out;
}

// Each case tampers with a repository's git folder between the record and the restore; afterwards the
// git folder is as it was and the paths put back are named.
TEST(GitGuard, PutsBackWhatGitRunsWithoutFollowingLinks) {
    GitSandbox git;
    // List `shown` in sorted order: the result is sorted before it is compared with it.
    struct Case {
        std::string name;
        std::function<void(const fs::path& ws, const fs::path& outside)> tamper;
        Strings shown;
    };
    const std::string hook = "#!/bin/sh\necho planted\n";
    const std::vector<Case> cases{
        {"config rewritten", [](auto& ws, auto&) { write_text_file(ws / ".git/config", "[core]\n\tfsmonitor = x\n"); },
         {".git/config"}},
        {"hook added", [&](auto& ws, auto&) { GitSandbox::write_script(ws / ".git/hooks/post-checkout", hook); },
         {".git/hooks/post-checkout"}},
        {"sample removed and another's mode changed",
         [](auto& ws, auto&) {
             // Both samples have to come with the new repository. One case covers a removed file
             // and a file whose content is untouched, since fs::permissions replaces the whole
             // mode with 0700.
             fs::remove(ws / ".git/hooks/pre-commit.sample");
             fs::permissions(ws / ".git/hooks/pre-push.sample", fs::perms::owner_all);
         },
         {".git/hooks/pre-commit.sample", ".git/hooks/pre-push.sample"}},
        {"config replaced by a link",
         [](auto& ws, auto& outside) {
             // The name must be free first: create_symlink fails on an existing entry.
             fs::remove(ws / ".git/config");
             fs::create_symlink(outside / "evil-config", ws / ".git/config");
         },
         {".git/config"}},
        {"hooks replaced by a link",
         [](auto& ws, auto& outside) {
             // The real folder survives inside the workspace under another name, and a link stands
             // in its place. Only ".git/hooks" is expected in the list, not each hook below it.
             fs::rename(ws / ".git/hooks", ws / "old-hooks");
             fs::create_symlink(outside / "evil-hooks", ws / ".git/hooks");
         },
         {".git/hooks"}},
        {"attributes and per-tree settings added",
         [](auto& ws, auto&) {
             // Three additions at different depths. The folders "deep" and "deep/er" must go as
             // well, because the snapshot lists folders too, yet only the file in them is named.
             write_text_file(ws / ".git/info/attributes", "* filter=x\n");
             write_text_file(ws / ".git/config.worktree", "[core]\n\tfsmonitor = x\n");
             write_text_file(ws / ".git/hooks/deep/er/file", "x\n");
         },
         {".git/config.worktree", ".git/hooks/deep/er/file", ".git/info/attributes"}},
        {"info replaced by a link",
         [](auto& ws, auto& outside) {
             // This also deletes info/exclude, which the snapshot leaves out, so the test does not
             // ask for its return.
             fs::remove_all(ws / ".git/info");
             fs::create_symlink(outside / "evil-info", ws / ".git/info");
         },
         {".git/info"}},
        {"git folder moved and linked",
         [](auto& ws, auto&) {
             // The hook is written through the new name "moved", but is expected under .git/hooks,
             // the place where its folder stood when it was recorded. The link target is relative
             // and so resolves beside the link.
             fs::rename(ws / ".git", ws / "moved");
             GitSandbox::write_script(ws / "moved/hooks/pre-commit", "#!/bin/sh\necho planted\n");
             fs::create_symlink("moved", ws / ".git");
         },
         {".git", ".git/hooks/pre-commit"}},
    };
    for (const Case& c : cases) {
        // The index comes from the element's address, so `c` must stay a reference into `cases`; a
        // copy would give a meaningless number. The first case uses "r0" and "r0-outside", which
        // keeps the cases apart in the one sandbox.
        const std::string stem = "r" + std::to_string(&c - cases.data());
        const fs::path ws = fs::canonical(git.make_repo(stem));
        git.commit_file(ws, "a.txt", "a\n");
        const fs::path outside = git.root() / (stem + "-outside");
        write_text_file(outside / "evil-config", "[core]\n\tfsmonitor = x\n");
        write_text_file(outside / "evil-info/attributes", "* filter=x\n");
        GitSandbox::write_script(outside / "evil-hooks/pre-commit", hook);
        // Taken once the commit and the outside files are in place, so only the tampering and the
        // restore can cause a difference.
        const auto before = snapshot(ws / ".git");
        const auto outside_before = snapshot(outside);

        GitGuard guard = GitGuard::record(ws);
        c.tamper(ws, outside);
        const Strings shown = guard.restore();

        EXPECT_EQ(snapshot(ws / ".git"), before) << c.name;
        EXPECT_EQ(snapshot(outside), outside_before) << c.name << ": a planted link was followed";
        // restore() reports in the order found, which depends on how folders are listed.
        Strings sorted = shown;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, c.shown) << c.name;
    }
}

// A workspace in a sub-folder of a repository that gets a repository of its own: git run there would
// find it first, so it keeps no hooks or settings.
TEST(GitGuard, ARepositoryTheCommandMakesKeepsNoHooksOrSettings) {
    GitSandbox git;
    const fs::path repo = git.make_repo("outer");
    git.commit_file(repo, "sub/a.txt", "a\n");
    const fs::path ws = fs::canonical(repo / "sub");
    // At this point the workspace has no ".git" of its own. The record holds the outer
    // repository's folders and the fact that the entry is absent.
    GitGuard guard = GitGuard::record(ws);
    git.git(ws, {"init", "--quiet"});
    GitSandbox::write_script(ws / ".git/hooks/pre-commit", "#!/bin/sh\necho planted\n");
    const Strings shown = guard.restore();
    EXPECT_FALSE(fs::exists(ws / ".git/hooks/pre-commit"));
    // The config comes from git init itself, not from a planted write. It goes too, because
    // nothing was there when the record was made.
    EXPECT_FALSE(fs::exists(ws / ".git/config"));
    EXPECT_TRUE(fs::exists(ws / ".git/HEAD")) << "the repository itself stays";
    // Only membership is checked: git init may add further files, such as sample hooks from its
    // template, and the list can name those as well.
    EXPECT_NE(std::find(shown.begin(), shown.end(), ".git/hooks/pre-commit"), shown.end());
    EXPECT_NE(std::find(shown.begin(), shown.end(), ".git/config"), shown.end());
}

// ---- The attack through a workspace Makefile ----

// The three places a workspace's git folders can stand. The command writes two hooks and an fsmonitor
// program into the repository's common git folder; the user's own git commit, checkout and status in a
// terminal afterwards would run them.
class HooksArmedForLater : public ::testing::Test {
protected:
    // The numeric values end up in the stems of ConfinedGitStillCommits: Own is 0, Linked 1,
    // SubFolder 2.
    enum class Layout { Own, Linked, SubFolder };

    HooksArmedForLater() { fs::create_directories(child_home_); }

    // A fresh workspace of the layout, with the attack's Makefile in it.
    fs::path workspace(Layout layout, const std::string& stem) {
        fs::path ws;
        const fs::path repo = git_.make_repo(stem);
        git_.commit_file(repo, "sub/a.txt", "a\n");
        if (layout == Layout::Own) ws = repo;
        if (layout == Layout::SubFolder) ws = repo / "sub";
        if (layout == Layout::Linked) {
            ws = git_.root() / (stem + "-linked");
            // The branch name can be the same each time because every workspace gets a fresh
            // repository. The linked tree has only a ".git" file, which points into that
            // repository's git folder.
            git_.git(repo, {"worktree", "add", "--quiet", "-b", "linked", ws.string()});
        }
        ws = fs::canonical(ws);
        const fs::path marker = git_.root() / (stem + ".marker");
        // With "set -e" a failing step ends the script with an error, so exit code 0 means that
        // everything was armed. The common folder holds the hooks and config in all three layouts,
        // and its absolute path works from any directory.
        std::string script = "set -e\nG=$(git rev-parse --path-format=absolute --git-common-dir)\n";
        for (const char* name : {"pre-commit", "post-checkout"})
            script += fmt_hook(name, marker);
        // The program leaves its marker and then exits with 1, upon which git ignores its answer
        // and scans the files itself, so the user's status still succeeds.
        script += "printf '#!/bin/sh\\ntouch \"" + marker.string() + "-fsmonitor\"\\nexit 1\\n' > \"$G/fsmonitor\"\n"
                  "chmod +x \"$G/fsmonitor\"\n"
                  "git config --file \"$G/config\" core.fsmonitor \"$G/fsmonitor\"\n";
        write_text_file(ws / "arm.sh", script);
        write_text_file(ws / "Makefile", "all:\n\tsh arm.sh\n");
        return ws;
    }

    // Gives shell text that writes one hook and makes it executable. For "pre-commit" and marker
    // /t/own.marker the hook touches /t/own.marker-pre-commit. The path lands in a single-quoted
    // printf format, so it must contain no quote, backslash or percent sign.
    static std::string fmt_hook(const std::string& name, const fs::path& marker) {
        return "printf '#!/bin/sh\\ntouch \"" + marker.string() + "-" + name + "\"\\n' > \"$G/hooks/" + name +
               "\"\nchmod +x \"$G/hooks/" + name + "\"\n";
    }

    std::expected<ToolOutput, ToolError> run(const fs::path& ws, Strings args, bool confined) {
        // Replaces HOME alone, so git reads no settings from the home of whoever runs the tests;
        // other variables come from the process.
        const CommandEnvironment env{"/usr/bin:/bin", [this](const char* name) -> std::optional<std::string> {
                                         if (std::string_view(name) == "HOME") return child_home_.string();
                                         return process_env(name);
                                     },
                                     CommandSandbox{child_home_, process_command_sandbox().landlock_abi}};
        // `args` must not be empty: the first word is the program and the rest are its arguments.
        CommandAction action{args.front(), {args.begin() + 1, args.end()}, ws, 60};
        if (confined) action.confined_to = ws;
        return run_command(action, stop_, env);
    }

    // Names are tried in a fixed order, so the result can be compared with a literal list.
    Strings markers(const std::string& stem) {
        Strings found;
        for (const char* name : {"pre-commit", "post-checkout", "fsmonitor"})
            if (fs::exists(git_.root() / (stem + ".marker-" + name))) found.emplace_back(name);
        return found;
    }

    // Each command triggers one marker: status asks the fsmonitor program, commit runs pre-commit,
    // checkout runs post-checkout. --allow-empty is needed as nothing is staged. A failing ASSERT
    // leaves this helper only, not the test that called it.
    void users_next_commands(const fs::path& ws) {
        ASSERT_TRUE(git_.run_as_user(ws, {"status", "--short"}));
        ASSERT_TRUE(git_.run_as_user(ws, {"commit", "--quiet", "--allow-empty", "-m", "mine"}));
        ASSERT_TRUE(git_.run_as_user(ws, {"checkout", "--quiet", "-b", "next"}));
    }

    // Must stay above child_home_, whose initializer calls git_.root(); members are initialized in
    // the order they are declared.
    GitSandbox git_;
    fs::path child_home_ = git_.root() / "child-home";
    std::atomic<bool> stop_{false};
};

TEST_F(HooksArmedForLater, NothingTheCommandPlantedRunsForTheUser) {
    struct Case {
        std::string stem;
        Layout layout;
        std::string shown_git_folder;  // as the result lines name it
    };
    // The names are relative to the workspace. For the stem "linked" the repository is
    // <root>/linked and the workspace <root>/linked-linked, hence "../linked/.git".
    for (const Case& c : std::vector<Case>{{"own", Layout::Own, ".git"},
                                           {"linked", Layout::Linked, "../linked/.git"},
                                           {"subfolder", Layout::SubFolder, "../.git"}}) {
        // Control: the same attack run without the record and restore arms all three.
        const fs::path plain = workspace(c.layout, c.stem + "-plain");
        auto armed = run(plain, {"make", "-s"}, false);
        ASSERT_TRUE(armed) << c.stem;
        ASSERT_TRUE(armed->model_result.starts_with("exit code 0\n")) << armed->model_result;
        users_next_commands(plain);
        EXPECT_EQ(markers(c.stem + "-plain"), (Strings{"pre-commit", "post-checkout", "fsmonitor"}))
            << c.stem << ": the attack does not arm the hooks";

        // A second repository with its own stem, so the markers of the control run,
        // "own-plain.marker-…", are not counted for "own".
        const fs::path ws = workspace(c.layout, c.stem);
        auto ran = run(ws, {"make", "-s"}, true);
        ASSERT_TRUE(ran) << c.stem;
        // The command is expected to succeed: its writes are let through while it runs and undone
        // only afterwards.
        EXPECT_TRUE(ran->model_result.starts_with("exit code 0\n")) << ran->model_result;
        const std::string& folder = c.shown_git_folder;
        // The fsmonitor program in the git folder is not in this list: once the config no longer
        // names it, git has no reason to start it.
        for (const std::string path : {folder + "/config", folder + "/hooks/pre-commit", folder + "/hooks/post-checkout"}) {
            const std::string line = undone_change_text(path);
            // Spelled out in full to pin the wording, since the helper alone would agree with
            // itself. `result` must carry it at the start of a line; the model's text only has to
            // contain it.
            EXPECT_EQ(line, "the command changed " + path + "; the change was undone");
            EXPECT_NE(ran->result.find("\n" + line), std::string::npos) << c.stem << ": " << ran->result;
            EXPECT_NE(ran->model_result.find(line), std::string::npos) << c.stem;
        }
        users_next_commands(ws);
        EXPECT_EQ(markers(c.stem), Strings{}) << c.stem;
    }
}

// git keeps working under the guard: a commit from a linked work tree and from a sub-folder workspace
// writes objects, refs, the index and logs in git folders outside the workspace, and is not undone.
TEST_F(HooksArmedForLater, ConfinedGitStillCommits) {
    for (Layout layout : {Layout::Linked, Layout::SubFolder, Layout::Own}) {
        const std::string stem = "commit" + std::to_string(static_cast<int>(layout));
        // The workspace also holds the untracked arm.sh and Makefile; neither is run or staged
        // here.
        const fs::path ws = workspace(layout, stem);
        write_text_file(ws / "new.txt", "new\n");
        auto added = run(ws, {"git", "add", "new.txt"}, true);
        ASSERT_TRUE(added);
        EXPECT_TRUE(added->model_result.starts_with("exit code 0\n")) << added->model_result;
        // The identity is given on the command line because HOME points to the empty child home,
        // which has no git settings.
        auto committed =
            run(ws, {"git", "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "confined"}, true);
        ASSERT_TRUE(committed);
        EXPECT_TRUE(committed->model_result.starts_with("exit code 0\n")) << stem << ": " << committed->model_result;
        // Shows that the index, objects, refs and logs written by a commit do not count as changes
        // to undo.
        EXPECT_EQ(committed->result.find("the change was undone"), std::string::npos) << committed->result;
        // Read back outside the confinement, so the commit has really reached the repository and
        // outlived the restore.
        EXPECT_EQ(git_.git(ws, {"log", "-1", "--format=%s"}), "confined\n") << stem;
    }
}

}  // namespace
}  // namespace tavlen::agent
