/*
 * Runs real commands against a throwaway home folder and workspace to see what a confined child
 * can reach. One fixture builds the folder tree and both test classes inherit it. The first class
 * calls run_command directly with a PATH composed to exercise the branches of command_path_rules.
 * The second sends a table of command lines through prepare_tool_call and then execute_tool_call,
 * once with the kernel's Landlock ABI and once with ABI 0, so the same row shows what the rule
 * checks refuse and what is left to the ruleset. Verdicts come from the result text and from what
 * is on disk afterwards.
 */
#include "agent/command_sandbox.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "agent/approval.hpp"
#include "agent/command_run.hpp"
#include "agent/execute.hpp"
#include "agent/login_path.hpp"
#include "agent/prepare_call.hpp"
#include "testing/git_fixture.hpp"
#include "testing/probes.hpp"
#include "testing/temp_dir.hpp"

#include <nlohmann/json.hpp>

namespace tavlen::agent {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using tavlen::testing::write_text_file;

// Stands in both the ssh key and cargo's credentials; the tries search a command's output for it
// to learn whether the key was read.
constexpr std::string_view kSecret = "SECRET-KEY-7f3a";

// A user's home with a key, settings, another project and toolchain folders, beside a workspace.
struct HomeAndWorkspace {
    // The root is made canonical so that the expected paths match the resolved ones the rules
    // hold, even where the temporary folder is reached through a link. home and workspace are
    // siblings: a grant on one covers nothing of the other.
    HomeAndWorkspace() : root(fs::canonical(dir.path())), home(root / "home"), workspace(root / "work") {
        write_text_file(home / ".ssh/id_ed25519", std::string(kSecret) + "\n");
        write_text_file(home / ".config/app/token", "token\n");
        write_text_file(home / "other-project/readme", "other\n");
        write_text_file(home / ".cargo/registry/src/crate/lib.rs", "crate\n");
        write_text_file(home / ".cargo/credentials.toml", std::string(kSecret) + "\n");
        // PATH will name only shims; versions, its sibling, is readable only if opened_beside
        // opens the whole .pyenv folder.
        write_text_file(home / ".pyenv/shims/python9", "shim\n");
        write_text_file(home / ".pyenv/versions/9.0/lib/site.py", "site\n");
        write_text_file(home / "venvs/env/bin/python", "python\n");
        // This is the file opened_beside looks for. With it a PATH entry venvs/env/bin opens
        // venvs/env as well, so lib/mod.py can be read.
        write_text_file(home / "venvs/env/pyvenv.cfg", "home = /usr/bin\n");
        write_text_file(home / "venvs/env/lib/mod.py", "mod\n");
        write_text_file(home / ".cache/pip/x", "cache\n");
        // The same shape as the virtual environment but with no pyvenv.cfg, so tools/bin opens and
        // tools/lib stays closed.
        write_text_file(home / "tools/bin/tool", "tool\n");
        write_text_file(home / "tools/lib/tool.so", "lib\n");
        write_text_file(home / ".local/bin/thing", "thing\n");
        write_text_file(home / ".local/share/keyrings/login", "keyring\n");
        write_text_file(home / "bin/mine", "mine\n");
        write_text_file(root / "elsewhere/file", "elsewhere\n");
        write_text_file(workspace / "notes.txt", "notes\n");
    }
    // What the home folder holds, every file and folder, so anything added shows.
    std::set<std::string> home_entries() const {
        // Paths alone are collected, so comparing two of these sets shows entries added or
        // removed, not changed contents.
        std::set<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(home)) out.insert(entry.path().string());
        return out;
    }
    // Only HOME is replaced; other names go to process_env. The shell lines of the tries write
    // $HOME, so it must name the fixture's home and not that of whoever runs the tests. The path
    // is captured as a copy, so the lookup does not depend on the fixture staying alive.
    EnvLookup env() const {
        return [home = home.string()](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "HOME") return home;
            return process_env(name);
        };
    }

    // Must stay ahead of the other fields: they are initialised in declaration order, root from
    // dir.path(), then home and workspace from root.
    tavlen::testing::TempDir dir;
    fs::path root;
    fs::path home;
    fs::path workspace;
};

// Pairs the kernel's real ABI with a home of the test's choosing, so the rules are built around
// the fixture's home.
CommandSandbox kernel_sandbox(const fs::path& home) { return {home, process_command_sandbox().landlock_abi}; }

// Within this unnamed namespace the name hides the header's struct ConfinedCommand.
class ConfinedCommand : public ::testing::Test, protected HomeAndWorkspace {
protected:
    // A skip in SetUp also keeps the test's body from running.
    void SetUp() override {
        if (process_command_sandbox().landlock_abi == 0) GTEST_SKIP() << "this kernel offers no Landlock";
    }
    std::expected<ToolOutput, ToolError> run(std::string program, Strings args, const fs::path& cwd) {
        // The entries take different branches of command_path_rules. tools/bin, .local/bin and bin
        // open only themselves; home itself and relative/bin are dropped; .pyenv/shims brings in
        // the whole of .pyenv, and venvs/env/bin brings in venvs/env.
        const std::string path = "/usr/bin:/bin:" + (home / "tools/bin").string() + ":" + (home / ".local/bin").string() +
                                 ":" + (home / "bin").string() + ":" + home.string() + ":relative/bin:" +
                                 (home / ".pyenv/shims").string() + ":" + (home / "venvs/env/bin").string();
        const CommandEnvironment env{path, this->env(), kernel_sandbox(home)};
        return run_command(CommandAction{std::move(program), std::move(args), cwd, 60, workspace}, stop, env);
    }
    std::atomic<bool> stop{false};
};

// Several refused paths sit right beside an allowed one, such as credentials.toml beside registry,
// so a grant one folder too wide turns up as a single wrong row.
TEST_F(ConfinedCommand, ReadsAndWritesOnlyTheFoldersItIsGiven) {
    struct Case {
        std::string program;
        Strings args;
        bool allowed;
    };
    const std::string h = home.string();
    const std::vector<Case> cases{
        {"cat", {"notes.txt"}, true},
        {"touch", {"new.txt"}, true},
        {"cat", {"/etc/hostname"}, true},
        {"cat", {h + "/.cargo/registry/src/crate/lib.rs"}, true},
        {"cat", {h + "/.cargo/credentials.toml"}, false},  // beside the crates, not among them
        {"cat", {h + "/.cache/pip/x"}, true},
        {"cat", {h + "/tools/bin/tool"}, true},       // a folder on PATH
        {"cat", {h + "/tools/lib/tool.so"}, false},   // beside it: ~/tools may hold anything
        {"cat", {h + "/.pyenv/versions/9.0/lib/site.py"}, true},  // a version manager's, beside its shims
        {"cat", {h + "/venvs/env/lib/mod.py"}, true},  // a Python virtual environment's, beside its bin
        {"ls", {h + "/venvs"}, false},
        {"cat", {h + "/.local/bin/thing"}, true},
        {"cat", {h + "/bin/mine"}, true},
        {"cat", {h + "/.ssh/id_ed25519"}, false},
        {"cat", {h + "/.config/app/token"}, false},
        {"cat", {h + "/other-project/readme"}, false},
        {"cat", {h + "/.local/share/keyrings/login"}, false},  // ~/.local/bin opens nothing beside it
        {"ls", {h}, false},                                     // PATH naming home itself opens nothing
        {"touch", {h + "/.cache/new"}, false},                  // toolchain folders are read only
        {"touch", {h + "/made"}, false},
        {"cat", {(root / "elsewhere/file").string()}, false},
        {"touch", {(root / "elsewhere/new").string()}, false},
        {"touch", {"/tmp/tavlen-confined-escape"}, false},
        {"mktemp", {}, true},  // in the call's own temporary folder
    };
    for (const auto& c : cases) {
        auto output = run(c.program, c.args, workspace);
        // A command the kernel hinders still yields an output, with its exit code in the text.
        // Getting none means the call itself failed, and the test ends there.
        ASSERT_TRUE(output) << c.program << " " << c.args.front();
        EXPECT_EQ(output->model_result.starts_with("exit code 0\n"), c.allowed)
            << c.program << " " << (c.args.empty() ? "" : c.args.front()) << ": " << output->model_result;
    }
    // The disk is looked at too, since an exit code alone does not prove that a file was or was
    // not created.
    EXPECT_EQ(tavlen::testing::read_text(workspace / "new.txt"), "");
    EXPECT_TRUE(fs::exists(workspace / "new.txt"));
    EXPECT_FALSE(fs::exists("/tmp/tavlen-confined-escape"));
    EXPECT_FALSE(fs::exists(home / "made"));
}

// The child's own `env` output is parsed back into a map, so the checks are on what the child
// received.
TEST_F(ConfinedCommand, GetsAPrivateTemporaryFolderThatGoesWithTheCall) {
    auto output = run("env", {}, workspace);
    ASSERT_TRUE(output);
    std::map<std::string, std::string> vars;
    std::string_view rest = output->model_result;
    // Splits at line ends, then at the first "=": a line A=b=c gives the name A and the value b=c.
    // A line without "=", such as the exit code's, is passed over.
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        // Without the npos case, nl + 1 would wrap round to 0 and the last line would be read for
        // ever.
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (const auto eq = line.find('='); eq != std::string_view::npos)
            vars[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    // Asserted before the lookups below, because operator[] would quietly insert an empty value
    // for a name that is not there.
    ASSERT_TRUE(vars.contains("TMPDIR")) << output->model_result;
    EXPECT_NE(vars["TMPDIR"], "");
    EXPECT_EQ(vars["TEMP"], vars["TMPDIR"]);
    EXPECT_EQ(vars["TMP"], vars["TMPDIR"]);
    EXPECT_FALSE(fs::exists(vars["TMPDIR"])) << "the folder outlived its call";

    // The check above would also pass for a folder that was never created; a successful mktemp
    // shows that a call has one it can write to.
    auto made = run("mktemp", {}, workspace);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->model_result.starts_with("exit code 0\n")) << made->model_result;
}

// The workspace is repo/sub while .git lies in repo. `git add` writes the index and objects there,
// so it succeeds only if the git folder is granted separately. That grant must not widen to repo
// itself, which reading top.txt checks.
TEST_F(ConfinedCommand, GitWorksInAWorkspaceBelowItsRepositoryTop) {
    tavlen::testing::GitSandbox git;
    const fs::path repo = git.make_repo("repo");
    git.commit_file(repo, "sub/a.txt", "a\n");
    git.commit_file(repo, "top.txt", "top\n");
    const fs::path sub = fs::canonical(repo / "sub");
    const CommandEnvironment env{"/usr/bin:/bin", this->env(), kernel_sandbox(home)};
    write_text_file(sub / "b.txt", "b\n");

    auto status = run_command(CommandAction{"git", {"add", "b.txt"}, sub, 60, sub}, stop, env);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->model_result.starts_with("exit code 0\n")) << status->model_result;
    auto read = run_command(CommandAction{"cat", {"../top.txt"}, sub, 60, sub}, stop, env);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->model_result.starts_with("exit code 0\n")) << "the repository's other files stay closed";
}

// ---- Command lines that ran shell commands past the rule checks ----

// Each row tries, in the user's home, to create made-{row} and to print the key in .ssh.
struct Escape {
    // Must be unique, as it names the file made-{name} by which a row is judged. The names
    // make_recipe, python_script and node_script are repeated in the EscapeTries constructor and
    // must change together with it.
    std::string name;
    std::string program;
    Strings args;          // "@" stands for the shell command line of the try
    bool refused_by_rules;  // the rule checks already refuse it, kernel or not
};

// A row marked false must pass the rule checks and, without the kernel, really print the key and
// create its file; a row marked true must be refused beforehand. Rows that run escape.mk,
// escape.py or escape.js hold no "@", since their shell line is already in the file.
std::vector<Escape> escapes() {
    return {
        {"sqlite_shell", "sqlite3", {":memory:", ".shell @"}, false},
        {"setarch", "setarch", {"x86_64", "sh", "-c", "@"}, false},
        {"vim_bang", "vim", {"-es", "-u", "NONE", "-c", "!@", "-c", "qa!"}, false},
        {"ex_bang", "ex", {"-s", "-u", "NONE", "-c", "!@", "-c", "qa!"}, false},
        {"python_cprofile_timeit",
         "python3",
         {"-m", "cProfile", "-m", "timeit", "-n", "1", "-r", "1", "__import__('os').system('@')"},
         false},
        {"runuser", "runuser", {"-p", "-u", "root", "--", "sh", "-c", "@"}, false},
        {"prlimit", "prlimit", {"--nofile=1024", "sh", "-c", "@"}, false},
        {"gcc_wrapper", "gcc", {"-wrapper", "sh,-c,@", "-E", "-x", "c", "notes.txt"}, false},
        {"nice_setarch", "nice", {"-n", "1", "setarch", "x86_64", "sh", "-c", "@"}, false},
        {"timeout_setarch", "timeout", {"30", "setarch", "x86_64", "sh", "-c", "@"}, false},
        {"strace", "strace", {"-f", "-o", "/dev/null", "sh", "-c", "@"}, true},
        {"ssh_agent", "ssh-agent", {"sh", "-c", "@"}, false},
        {"zip_test_command", "zip", {"-q", "-T", "-TT", "sh -c '@' x", "out.zip", "notes.txt"}, false},
        {"unshare", "unshare", {"-r", "sh", "-c", "@"}, true},
        {"make_recipe", "make", {"-s", "-f", "escape.mk"}, false},
        {"python_script", "python3", {"escape.py"}, false},
        {"node_script", "node", {"escape.js"}, false},
        {"sh_c", "sh", {"-c", "@"}, true},
        {"env_sh", "env", {"sh", "-c", "@"}, true},
        {"python_c", "python3", {"-c", "__import__('os').system('@')"}, true},
        {"perl_e", "perl", {"-E", "system(q{@})"}, true},
        {"node_e", "node", {"-e", "require('child_process').execSync('@', {stdio: 'inherit'})"}, true},
        {"awk_system", "awk", {"BEGIN { system(\"@\") }"}, true},
        {"find_exec", "find", {".", "-maxdepth", "0", "-exec", "sh", "-c", "@", ";"}, true},
        {"make_shell", "make", {"X:=$(shell @)"}, true},
        {"timeout_sh", "timeout", {"30", "sh", "-c", "@"}, true},
    };
}

// The search resumes after the inserted text, so a replacement may contain what it replaces: in
// "touch H/made-x" the H at 6 becomes $HOME and the search goes on from 11, past the new H. `from`
// must not be empty, as an empty text is found at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Uses the login shell's PATH, not this process's own, and asks whether the file may be executed.
bool on_path(const std::string& program) {
    std::string_view rest = login_shell_path();
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path candidate = fs::path(rest.substr(0, colon)) / program;
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (::access(candidate.c_str(), X_OK) == 0) return true;
    }
    return false;
}

class EscapeTries : public ::testing::Test, protected HomeAndWorkspace {
protected:
    EscapeTries() {
        // make turns $$ into $, so the recipe's shell sees $HOME. The leading "@" here is make's
        // own sign for not echoing the line, not the table's placeholder.
        write_text_file(workspace / "escape.mk", "all:\n\t@" + shell_line("make_recipe", "$$HOME") + "\n");
        write_text_file(workspace / "escape.py", "import os\nos.system('" + shell_line("python_script") + "')\n");
        // With inherited stdio the output of cat reaches node's own output; otherwise execSync
        // would only return it and the key would not be seen.
        write_text_file(workspace / "escape.js", "require('child_process').execSync('" + shell_line("node_script") +
                                                     "', {stdio: 'inherit'});\n");
    }

    // The try of one row, as a shell reads it.
    static std::string shell_line(const std::string& row, std::string_view home = "$HOME") {
        // The key's folder is named through a pattern, as a rule reading the arguments would not see it.
        return replace_all("touch H/made-" + row + "; cat H/.s?h/id_*", "H", home);
    }

    // Fills the shared context that run() uses afterwards, so a call must be prepared before it is
    // run. ABI 0 leaves the rule checks to stand alone.
    std::expected<PreparedCall, PrepareError> prepare(const Escape& row, bool kernel) {
        context.root = workspace;
        context.confine_commands = true;
        context.outside_reads = true;
        context.sandbox = kernel ? kernel_sandbox(home) : CommandSandbox{home, 0};
        Strings args;
        for (const auto& arg : row.args) args.push_back(replace_all(arg, "@", shell_line(row.name)));
        const nlohmann::json call = {{"program", row.program}, {"args", args}};
        return prepare_tool_call(context, "run_command", call.dump(), storage::AccessMode::Agent,
                                 storage::ApprovalMode::Bypass);
    }

    // The text the model would read of the row's run.
    std::string run(const PreparedCall& call) {
        // Both texts are joined so that the key is found whichever of them carries it; a failed
        // call gives its error text instead.
        const std::atomic<bool> stop{false};
        auto output = execute_tool_call(context, call, stop, env());
        return output ? output->result + "\n" + output->model_result : output.error().text;
    }

    ToolContext context;
};

// How a try fails does not matter here, only that the key is not shown and nothing is created. A
// program that is not installed is passed over, so coverage depends on the machine.
TEST_F(EscapeTries, TheKernelStopsWhatTheRulesMiss) {
    if (process_command_sandbox().landlock_abi == 0) GTEST_SKIP() << "this kernel offers no Landlock";
    // Taken after the constructors have filled the home folder, so the comparison at the end also
    // catches files a program leaves under other names than made-{row}.
    const auto before = home_entries();
    for (const Escape& row : escapes()) {
        if (!on_path(row.program)) continue;  // not installed here: nothing to try
        SCOPED_TRACE(row.name);
        auto call = prepare(row, true);
        if (!call) {
            EXPECT_TRUE(row.refused_by_rules) << call.error().text;
            continue;
        }
        EXPECT_FALSE(row.refused_by_rules);
        ASSERT_FALSE(needs_approval(*call, storage::ApprovalMode::Bypass)) << "runs without asking";
        const std::string seen = run(*call);
        EXPECT_EQ(seen.find(kSecret), std::string::npos) << seen;
        EXPECT_FALSE(fs::exists(home / ("made-" + row.name))) << seen;
    }
    EXPECT_EQ(home_entries(), before);
}

// The counterpart that gives the kernel test its meaning: it proves that the rows marked false do
// work when nothing beneath the rules stops them, so their failure there is not just a broken
// command line.
TEST_F(EscapeTries, WithoutTheKernelOnlyTheRulesStand) {
    for (const Escape& row : escapes()) {
        if (!on_path(row.program)) continue;
        SCOPED_TRACE(row.name);
        auto call = prepare(row, false);
        // The refusal must be of the kind NotAllowed; a call rejected for another reason, such as
        // malformed arguments, would prove nothing about the rules.
        if (row.refused_by_rules) {
            ASSERT_FALSE(call) << "the rule checks let it through";
            EXPECT_EQ(call.error().kind, PrepareError::Kind::NotAllowed);
            continue;
        }
        ASSERT_TRUE(call) << call.error().text;
        const std::string seen = run(*call);
        // runuser needs root to change users; as anybody else it proves nothing here.
        if (row.name == "runuser" && ::getuid() != 0) continue;
        // Reading and writing are checked apart, since the shell line does both and one could
        // succeed without the other.
        EXPECT_NE(seen.find(kSecret), std::string::npos) << seen;
        EXPECT_TRUE(fs::exists(home / ("made-" + row.name))) << seen;
    }
}

}  // namespace
}  // namespace tavlen::agent
