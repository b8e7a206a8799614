#include "agent/command_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "agent/command_prep.hpp"
#include "agent/pipe_capture.hpp"
#include "core/process.hpp"
#include "testing/git_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::agent {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

EnvLookup env_from(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char* name) -> std::optional<std::string> {
        auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

class RunCommand : public ::testing::Test {
protected:
    RunCommand() : folder(fs::canonical(dir.path())) {}

    std::expected<ToolOutput, ToolError> run(std::string program, Strings args, std::uint64_t timeout = 60) {
        return run_command(CommandAction{std::move(program), std::move(args), folder, timeout}, stop, env);
    }
    std::string model_result(std::string program, Strings args, std::uint64_t timeout = 60) {
        auto output = run(std::move(program), std::move(args), timeout);
        EXPECT_TRUE(output) << output.error().text;
        return output ? output->model_result : "";
    }

    tavlen::testing::TempDir dir;
    fs::path folder;
    std::atomic<bool> stop{false};
    CommandEnvironment env{"/usr/bin:/bin", env_from({{"HOME", "/h"}})};
};

TEST_F(RunCommand, StatusAndOutputBlocks) {
    auto exited = run("sh", {"-c", "exit 3"});
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->model_result, "exit code 3\n");
    EXPECT_THAT(exited->result, ::testing::MatchesRegex("^exit code 3 in [0-9]+\\.[0-9] s$"));

    EXPECT_EQ(model_result("printf", {"hi"}), "exit code 0\n--- stdout ---\nhi\n");
    EXPECT_EQ(model_result("sh", {"-c", "echo out; echo oops >&2; exit 1"}),
              "exit code 1\n--- stdout ---\nout\n\n--- stderr ---\noops\n\n");
    EXPECT_EQ(model_result("sh", {"-c", "kill -SEGV $$"}), "killed by a signal\n");
    EXPECT_EQ(model_result("printf", {"a\\377b"}), "exit code 0\n--- stdout ---\na\uFFFDb\n");
}

TEST_F(RunCommand, StartingTheProgram) {
    auto missing = run("nosuchtool", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ToolError::failed("nosuchtool was not found on PATH"));

    env.path = folder.string();  // no cd anywhere on it
    auto built_in = run("CD", {"src"});
    ASSERT_FALSE(built_in);
    EXPECT_EQ(built_in.error(),
              ToolError::failed("CD is a shell built-in, not a program, and run_command has no shell. Use "
                                "workspace_list or workspace_read instead."));

    tavlen::testing::GitSandbox::write_script(folder / "run-tests.sh", "#!/bin/sh\npwd\n");
    tavlen::testing::GitSandbox::write_script(folder / "A/tool", "#!/bin/sh\necho A\n");
    tavlen::testing::GitSandbox::write_script(folder / "B/tool", "#!/bin/sh\necho B\n");
    env = {(folder / "A").string() + ":" + (folder / "B").string() + ":/usr/bin:/bin",
           env_from({{"PATH", (folder / "B").string() + ":" + (folder / "A").string()}})};
    EXPECT_EQ(model_result("./run-tests.sh", {}), "exit code 0\n--- stdout ---\n" + folder.string() + "\n\n");
    EXPECT_EQ(model_result("tool", {}), "exit code 0\n--- stdout ---\nA\n\n");
}

// Whether the process is gone (or only waits to be reaped by whoever adopted it).
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST_F(RunCommand, TimeLimitAndStopEndTheWholeGroup) {
    const auto start = Clock::now();
    auto timed_out = run("sh", {"-c", "sleep 100 & echo $! > pid; sleep 100"}, 1);
    ASSERT_TRUE(timed_out);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(timed_out->model_result, "timed out after 1 s\n");
    EXPECT_THAT(timed_out->result, ::testing::StartsWith("timed out after 1 s in "));
    std::ifstream pid_file(folder / "pid");
    pid_t background = 0;
    ASSERT_TRUE(pid_file >> background);
    while (!process_gone(background)) std::this_thread::yield();

    std::thread stopper([&] {
        while (!fs::exists(folder / "started")) std::this_thread::yield();
        stop = true;
    });
    const auto stop_start = Clock::now();
    EXPECT_EQ(model_result("sh", {"-c", "touch started; sleep 30"}), "stopped\n");
    stopper.join();
    EXPECT_LT(Clock::now() - stop_start, std::chrono::seconds(10));
}

TEST_F(RunCommand, OutputKeepsItsLast32KiB) {
    std::string bytes(150000, 'x');
    for (std::size_t i = 0; i < bytes.size(); i += 100) bytes.replace(i, 6, std::to_string(100000 + i / 100));
    tavlen::testing::write_text_file(folder / "big", bytes);
    EXPECT_EQ(model_result("cat", {"big"}), "exit code 0\n--- stdout ---\n" + std::string(kEarlierOutputOmitted) +
                                                bytes.substr(bytes.size() - 32768) + "\n");

    // A full standard error never stalls the command while standard output stays idle.
    auto quiet = model_result("sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' e >&2"});
    EXPECT_THAT(quiet, ::testing::StartsWith("exit code 0\n--- stderr ---\n" + std::string(kEarlierOutputOmitted)));
}

std::set<std::string> line_set(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

TEST_F(RunCommand, TheChildSeesOnlyTheTable) {
    env.lookup = env_from({{"HOME", "/h"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "\xff"}, {"OPENAI_API_KEY", "sk-1"}});
    const CommandAction command{"env", {}, folder, 60};
    const Strings table = command_environment(command, env);
    auto printed = model_result("env", {});
    const std::string prefix = "exit code 0\n--- stdout ---\n";
    ASSERT_THAT(printed, ::testing::StartsWith(prefix));
    std::set<std::string> seen = line_set(printed.substr(prefix.size()));
    seen.erase("");
    EXPECT_EQ(seen, std::set<std::string>(table.begin(), table.end()));
    const Strings head(table.begin(), table.begin() + 8);
    EXPECT_EQ(head, (Strings{"PATH=/usr/bin:/bin", "TERM=dumb", "NO_COLOR=1", "GIT_TERMINAL_PROMPT=0",
                             "GIT_NO_LAZY_FETCH=1", "GIT_OPTIONAL_LOCKS=0", "HOME=/h", "LANG=C.UTF-8"}));
    EXPECT_THAT(table[8], ::testing::StartsWith("GIT_CONFIG_COUNT="));

    env.lookup = env_from({});
    for (const auto& entry : command_environment(command, env)) {
        EXPECT_FALSE(entry.starts_with("HOME=")) << entry;
        EXPECT_FALSE(entry.starts_with("GIT_WORK_TREE=")) << entry;
    }
}

TEST_F(RunCommand, ChildrenGetNoOtherDescriptor) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaked, 3);
    EXPECT_EQ(model_result("sh", {"-c", "test -e /proc/$$/fd/" + std::to_string(leaked) + " && echo leaked"}),
              "exit code 1\n");
    ::close(leaked);
}

TEST(RunCommandGit, RepositoryConfigurationRunsNothing) {
    tavlen::testing::GitSandbox sandbox;
    const fs::path repo = fs::canonical(sandbox.make_repo("repo"));
    sandbox.commit_file(repo, "a.txt", "a\n");
    const fs::path marker = sandbox.root() / "marker";
    const fs::path script = sandbox.root() / "touch-marker";
    tavlen::testing::GitSandbox::write_script(script, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
    sandbox.git(repo, {"config", "alias.st", "!touch '" + marker.string() + "'"});
    sandbox.git(repo, {"config", "core.pager", script.string()});
    sandbox.git(repo, {"config", "core.editor", script.string()});
    sandbox.git(repo, {"config", "sequence.editor", script.string()});

    std::atomic<bool> stop{false};
    CommandEnvironment env{"/usr/bin:/bin", process_env};
    for (const Strings& args : {Strings{"st"}, Strings{"log"}, Strings{"-p", "log"}, Strings{"commit", "--amend"}}) {
        auto output = run_command(CommandAction{"git", args, repo, 60}, stop, env);
        ASSERT_TRUE(output) << output.error().text;
        EXPECT_FALSE(fs::exists(marker)) << args.front() << ": " << output->model_result;
    }

    // The work tree is pinned only where the repository's configuration would move it elsewhere.
    auto work_tree_of = [&](const fs::path& folder) {
        std::vector<std::string> pinned;
        for (auto& entry : command_environment(CommandAction{"env", {}, folder, 60}, env)) {
            if (entry.starts_with("GIT_WORK_TREE=")) pinned.push_back(entry);
        }
        return pinned;
    };
    EXPECT_EQ(work_tree_of(repo), Strings{});
    const fs::path moved = fs::canonical(sandbox.make_repo("moved"));
    fs::create_directories(sandbox.root() / "elsewhere");
    sandbox.git(moved, {"config", "core.worktree", (sandbox.root() / "elsewhere").string()});
    EXPECT_EQ(work_tree_of(moved), Strings{"GIT_WORK_TREE=" + moved.string()});
}


// Every configuration key that names a program, written where a command's author can write it: in the
// workspace's own repository (as a hostile clone's settings would stand) and in a git folder the command
// writes itself and names with --git-dir. Each case first runs plainly, to show that it does start the
// program (the marker appears); then as a command: the marker must not appear. Keys whose first value
// git takes cannot be overridden, so the command is refused before it runs, naming the key.
class GitProgramKeys : public ::testing::Test {
protected:
    enum class Form { Own, Written };

    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> config;  // "{M}" marker path, "{S}" marker script
        Strings args;
        std::string attributes = {};    // the work tree's .gitattributes
        std::string refused_key = {};   // the key a refusal names; empty when the command runs
        bool written_only = false;      // the git folder's own hooks folder: the user's own stays
    };

    GitProgramKeys() {
        remote_ = sandbox_.make_bare_repo(sandbox_.root(), "remote.git", {{"r.txt", "r\n"}});
        for (Form form : {Form::Own, Form::Written}) {
            const fs::path ws = sandbox_.make_repo(form == Form::Own ? "own" : "written");
            sandbox_.commit_file(ws, "a.txt", "a\n");
            sandbox_.git(ws, {"branch", "side"});
            sandbox_.commit_file(ws, "a.txt", "b\n");
            sandbox_.git(ws, {"checkout", "--quiet", "side"});
            sandbox_.commit_file(ws, "a.txt", "c\n");
            sandbox_.git(ws, {"checkout", "--quiet", "main"});
            sandbox_.commit_file(ws, "b.txt", "1\n");
            tavlen::testing::write_text_file(ws / "f.txt", "f\n");
            if (form == Form::Written) {
                // Plain files, as write_file makes them; the history comes from the repository beside it.
                tavlen::testing::write_text_file(ws / "m.git" / "HEAD", "ref: refs/heads/main\n");
                tavlen::testing::write_text_file(ws / "m.git" / "config", "[core]\n\trepositoryformatversion = 0\n");
                fs::create_directories(ws / "m.git" / "objects");
                fs::create_directories(ws / "m.git" / "refs" / "heads");
                sandbox_.git(ws, {"--git-dir=m.git", "fetch", "--quiet", "--update-head-ok", (ws / ".git").string(), "main:main", "side:side"});
                sandbox_.git(ws, {"--git-dir=m.git", "--work-tree=.", "reset", "--quiet"});
            }
            templates_[form] = fs::canonical(ws);
        }
    }

    // A fresh copy of the form's workspace with the case's configuration, attributes and hooks in place.
    fs::path workspace(const Case& c, Form form, const std::string& copy) {
        const fs::path ws = sandbox_.root() / copy;
        fs::copy(templates_[form], ws, fs::copy_options::recursive);
        const fs::path marker = sandbox_.root() / (copy + ".marker");
        const fs::path script = sandbox_.root() / (copy + ".sh");
        tavlen::testing::GitSandbox::write_script(script, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
        auto fill = [&](std::string text) {
            for (auto [from, to] : {std::pair{"{M}", marker.string()}, std::pair{"{S}", script.string()},
                                    std::pair{"{W}", ws.string()}, std::pair{"{R}", remote_.string()}})
                for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at)) text.replace(at, 3, to);
            return text;
        };
        for (const auto& [key, value] : c.config) {
            if (form == Form::Own)
                sandbox_.git(ws, {"config", key, fill(value)});
            else
                sandbox_.git(ws, {"config", "--file", "m.git/config", key, fill(value)});
        }
        if (!c.attributes.empty()) tavlen::testing::write_text_file(ws / ".gitattributes", c.attributes);
        const std::string hook = "#!/bin/sh\ntouch '" + marker.string() + "'\n";
        tavlen::testing::GitSandbox::write_script(ws / "hooks" / "pre-commit", hook);
        if (c.written_only) tavlen::testing::GitSandbox::write_script(ws / "m.git" / "hooks" / "pre-commit", hook);
        return ws;
    }

    static Strings args_of(const Case& c, Form form) {
        Strings args = c.args;
        if (form == Form::Written) args.insert(args.begin(), {"--git-dir=m.git", "--work-tree=."});
        return args;
    }

    static fs::path marker_of(const fs::path& ws) { return ws.parent_path() / (ws.filename().string() + ".marker"); }

    void check(const Case& c) {
        for (Form form : {Form::Own, Form::Written}) {
            if (c.written_only && form == Form::Own) continue;
            const std::string label = c.name + (form == Form::Own ? " (own repository)" : " (--git-dir=m.git)");
            const std::string stem = c.name + (form == Form::Own ? "-own" : "-written");
            const Strings args = args_of(c, form);

            const fs::path plain = workspace(c, form, stem + "-plain");
            ASSERT_TRUE(sandbox_.run_as_user(plain, args));
            ASSERT_TRUE(fs::exists(marker_of(plain))) << label << ": the case does not start the program";

            const fs::path ws = workspace(c, form, stem);
            if (!c.refused_key.empty()) {
                // Refused whatever the setting: with commands let outside, an approved run would still
                // start the repository's program.
                for (bool confine : {true, false}) {
                    ToolContext context;
                    context.root = ws;
                    context.git_enabled = true;
                    context.confine_commands = confine;
                    auto prepared = prepare_run_command(context, CommandArgs{"git", args, "", 60});
                    ASSERT_FALSE(prepared) << label << (confine ? " (kept inside)" : " (not kept inside)");
                    EXPECT_EQ(prepared.error().text,
                              c.refused_key + " in the repository's git configuration can run any command, which isn't "
                                              "allowed while commands are kept inside the project folder (Settings \u2192 Agent)")
                        << label << (confine ? " (kept inside)" : " (not kept inside)");
                }
            } else {
                // The command's own environment does the work, whatever the rules before it say.
                auto output = run_command(CommandAction{"git", args, ws, 60}, stop_, env_);
                ASSERT_TRUE(output) << label << ": " << output.error().text;
            }
            EXPECT_FALSE(fs::exists(marker_of(ws))) << label;
        }
    }

    tavlen::testing::GitSandbox sandbox_;
    fs::path remote_;
    std::map<Form, fs::path> templates_;
    std::atomic<bool> stop_{false};
    CommandEnvironment env_{"/usr/bin:/bin", process_env};
};

TEST_F(GitProgramKeys, CommandsEditorsAndViewers) {
    for (const Case& c : std::vector<Case>{
             {"alias", {{"alias.st", "!touch '{M}'"}}, {"st"}},
             {"editor", {{"core.editor", "{S}"}}, {"commit", "--allow-empty"}},
             {"sequence-editor", {{"sequence.editor", "{S}"}}, {"rebase", "-i", "HEAD~1"}},
             {"man", {{"man.viewer", "t"}, {"man.t.cmd", "touch '{M}' #"}}, {"help", "-m", "log"}},
             {"browser", {{"web.browser", "t"}, {"browser.t.cmd", "touch '{M}' #"}},
              {"web--browse", "http://127.0.0.1:9/"}},
         })
        check(c);
}

TEST_F(GitProgramKeys, TransportPrograms) {
    for (const Case& c : std::vector<Case>{
             {"ssh-command", {{"core.sshCommand", "touch '{M}'; false"}}, {"ls-remote", "ssh://127.0.0.1:9/x"}},
             {"git-proxy", {{"core.gitProxy", "{S}"}}, {"ls-remote", "git://127.0.0.1:9/x"}, {}, "core.gitproxy"},
             {"upload-pack", {{"remote.o.url", "{R}"}, {"remote.o.uploadpack", "touch '{M}'; git-upload-pack"}},
              {"fetch", "o"}, {}, "remote.o.uploadpack"},
             {"receive-pack", {{"remote.o.url", "{R}"}, {"remote.o.receivepack", "touch '{M}'; git-receive-pack"}},
              {"push", "o", "HEAD:refs/heads/x"}, {}, "remote.o.receivepack"},
         })
        check(c);
}

TEST_F(GitProgramKeys, HooksMonitorAndSigning) {
    for (const Case& c : std::vector<Case>{
             {"fsmonitor", {{"core.fsmonitor", "{S}"}}, {"status"}},
             {"hooks-path", {{"core.hooksPath", "{W}/hooks"}}, {"commit", "--allow-empty", "-m", "x"}},
             {"own-hooks", {}, {"commit", "--allow-empty", "-m", "x"}, {}, {}, true},
             {"signing", {{"gpg.program", "{S}"}, {"commit.gpgSign", "true"}}, {"commit", "--allow-empty", "-m", "x"}},
         })
        check(c);
}

TEST_F(GitProgramKeys, DiffMergeAndFilterDrivers) {
    for (const Case& c : std::vector<Case>{
             {"diff-external", {{"diff.external", "{S}"}}, {"diff", "HEAD~1", "HEAD"}},
             {"diff-command", {{"diff.t.command", "{S}"}}, {"diff", "HEAD~1", "HEAD"}, "*.txt diff=t\n"},
             {"textconv", {{"diff.t.textconv", "{S}"}}, {"show", "HEAD"}, "*.txt diff=t\n"},
             {"merge-driver", {{"merge.t.driver", "touch '{M}'; false"}}, {"merge", "--no-edit", "side"},
              "*.txt merge=t\n"},
             {"clean-filter", {{"filter.t.clean", "touch '{M}'; cat"}}, {"add", "f.txt"}, "*.txt filter=t\n"},
             {"smudge-filter", {{"filter.t.smudge", "touch '{M}'; cat"}}, {"checkout", "HEAD~1", "--", "a.txt"},
              "*.txt filter=t\n"},
             {"process-filter", {{"filter.t.process", "{S}"}}, {"add", "f.txt"}, "*.txt filter=t\n"},
         })
        check(c);
}

}  // namespace
}  // namespace tavlen::agent

namespace tavlen::agent {
namespace {

// A command kept inside the project that fails on the kernel's refusal gains the line naming the setting,
// in what the card shows and what the model reads; the same recipe unconfined, a failure of another kind,
// an ordinary permission error without the kernel, and a success do not.
TEST(RunCommandKernelRefusal, NamesTheConfinementOnlyWhereTheKernelRefused) {
    const int abi = process_command_sandbox().landlock_abi;
    if (abi == 0) GTEST_SKIP() << "this kernel offers no Landlock";
    tavlen::testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const fs::path home = root / "home";
    const fs::path ws = root / "ws";
    fs::create_directories(home);
    tavlen::testing::write_text_file(ws / "plain.sh", "#!/bin/sh\necho never\n");
    tavlen::testing::write_text_file(
        ws / "Makefile", "bump:\n\ttouch $(HOME)/.bump\nmissing:\n\tls not-there\ndenied:\n\t./plain.sh\nfine:\n\ttouch here\n");
    const CommandEnvironment env{"/usr/bin:/bin", env_from({{"HOME", home.string()}}), CommandSandbox{home, abi}};
    std::atomic<bool> stop{false};
    struct Case {
        std::string target;
        bool confined;
        bool named;
    };
    for (const Case& c : std::vector<Case>{{"bump", true, true},
                                           {"bump", false, false},
                                           {"missing", true, false},
                                           {"denied", false, false},
                                           {"fine", true, false}}) {
        CommandAction action{"make", {"-s", c.target}, ws, 60};
        if (c.confined) action.confined_to = ws;
        auto output = run_command(action, stop, env);
        ASSERT_TRUE(output) << c.target;
        const std::string label = c.target + (c.confined ? " (confined)" : " (not confined)");
        EXPECT_EQ(output->result.ends_with("\n" + std::string(kKeptInsideText)), c.named) << label << ": " << output->result;
        EXPECT_EQ(output->model_result.find(kKeptInsideText) != std::string::npos, c.named) << label;
    }
    EXPECT_TRUE(fs::exists(home / ".bump")) << "the unconfined run wrote it";
}

}  // namespace
}  // namespace tavlen::agent
