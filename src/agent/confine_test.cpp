#include "agent/confine.hpp"

#include "agent/confine_test_support.hpp"

#include <gtest/gtest.h>

namespace tavlen::agent {
namespace {

using testing::check_line;
using testing::kInlineCode;
using testing::kNeverRun;
using testing::kRunAnything;

using Case = testing::LineCase;

void expect_cases(std::span<const Case> cases, bool confined) {
    for (const Case& c : cases) {
        EXPECT_EQ(check_line(c.line, confined), c.expected) << c.line << (confined ? " (confined)" : " (not confined)");
    }
}

TEST(ProgramKey, StemOfTheLastComponentInAsciiLowerCase) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/usr/bin/Python3.11", "python3"},
        {"mkfs.vfat", "mkfs"},
        {"mkfs.ext4", "mkfs"},
        {"node.exe", "node"},
        {".hidden", ".hidden"},
        {".a.b", ".a"},
        {"..", ".."},
        {"", ""},
        {"/", "/"},
        {".", "."},
        {"bin/..", "bin/.."},
        {"SUDO", "sudo"},
        {"/usr/bin/sudo", "sudo"},
        {"./tools/Run.SH/", "run"},
        {"tools/./", "tools"},
        {"\xC3\x84RGER.py", "\xC3\x84rger"},  // only ASCII letters fold
    };
    for (const auto& [program, key] : cases) EXPECT_EQ(program_key(program), key) << program;
}

TEST(LookupKey, VersionedNamesFallBackToTheirFamily) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"python3", "python3"},  // known as it stands: no retry
        {"pypy3", "pypy3"},
        {"ruby3", "ruby"},
        {"lua5", "lua"},
        {"tclsh8", "tclsh"},
        {"gawk-5", "gawk"},
        {"perl5.36", "perl"},
        {"nodejs", "node"},
        {"nodejs18", "node"},
        {"eslint", "eslint"},
        {"x.5", "x."},
        {"7zip", "7zip"},
        {"42", ""},
    };
    for (const auto& [key, lookup] : cases) EXPECT_EQ(lookup_key(key), lookup) << key;
}

TEST(CheckConfinedProgram, WithoutAProjectFolderOnlyNeverRunProgramsRefuseThroughEveryWrapper) {
    const Case cases[] = {
        {"Doas", "doas" + kNeverRun},
        {"/sbin/shutdown", "shutdown" + kNeverRun},
        {"mkfs.vfat", "mkfs" + kNeverRun},
        {"SUDO", "sudo" + kNeverRun},
        {"ionice -c 3 reboot", "reboot" + kNeverRun},
        {"taskset 0x3 su", "su" + kNeverRun},
        {"pipenv run fdisk -l", "fdisk" + kNeverRun},
        {"env LANG=C doas ls", "doas" + kNeverRun},
        {"bunx doas", "doas" + kNeverRun},
        {"nice -n 5 sudo ls", "sudo" + kNeverRun},
        {"timeout 10 sudo make", "sudo" + kNeverRun},
        {"nice -n 5 pkexec x", "pkexec" + kNeverRun},
        {"uv run sudo ls", "sudo" + kNeverRun},
        {"uv --directory x run sudo ls", "sudo" + kNeverRun},
        {"env FOO=1 sudo ls", "sudo" + kNeverRun},
        {"env -u HOME sudo ls", "sudo" + kNeverRun},
        {"xargs -0 nohup sudo", "sudo" + kNeverRun},
        {"uvx sudo", "sudo" + kNeverRun},
        {"mise x -- sudo", "sudo" + kNeverRun},
        {"npx --yes -- dd if=x", "dd" + kNeverRun},
        {"npm exec -- nice sudo", "sudo" + kNeverRun},
        {"yarn node -e 1 sudo", ""},
        // A never-run program behind rules that refuse only with a project folder: the walk goes on.
        {"bash -c x", ""},
        {"zsh -c x", ""},
        {"node -e 1", ""},
        {"python -c 1", ""},
        {"env A=1 bash -c 'rm'", ""},
        {"nohup node -e 1", ""},
        {"xargs sudo", "sudo" + kNeverRun},
        {"deno run https://example.com/m.ts", ""},
        {"npx -c sudo", "sudo" + kNeverRun},
        {"sudo2", "sudo2" + kNeverRun},
    };
    expect_cases(cases, false);
}

TEST(CheckConfinedProgram, WithAProjectFolderRunAnythingAndPrefixProgramsRefuse) {
    const Case cases[] = {
        {"watch -n 1 ls", "watch" + kRunAnything},
        {"hyperfine make", "hyperfine" + kRunAnything},
        {"timeout 5", ""},
        {"timeout 5 node -e 1", "node -e" + kInlineCode},
        {"bash", "bash" + kRunAnything},
        {"/bin/SH -c x", "sh" + kRunAnything},
        {"env FOO=1 ls", "env" + kRunAnything},
        {"xargs ls", "xargs" + kRunAnything},
        {"nohup ls", "nohup" + kRunAnything},
        {"flock /tmp/l ls", "flock" + kRunAnything},
        {"nice -n 5 ls", ""},
        {"nice -n 5 bash", "bash" + kRunAnything},
        {"chrt 5 zsh", "zsh" + kRunAnything},
        {"stdbuf -oL fish", "fish" + kRunAnything},
        {"cross-env A=1 B=2", ""},
        {"cross-env A=1 node -e 1", "node -e" + kInlineCode},
        {"mise x -- python -c 1", "python -c" + kInlineCode},
        {"mise exec -- ruby -e 1", "ruby -e" + kInlineCode},
        {"poetry --quiet run pytest -x", ""},
        {"poetry run -v bash", "bash" + kRunAnything},
        {"bundle exec rake", ""},
        {"uvx --from x sh", "sh" + kRunAnything},
        {"sudo ls", "sudo" + kNeverRun},
        {"cargo build", ""},
        // Programs that run whatever they are handed, and versioned names.
        {"tclsh8.6", "tclsh8" + kRunAnything},
        {"strace ls", "strace" + kRunAnything},
        {"gdb -batch -ex run ./a.out", "gdb" + kRunAnything},
        {"setpriv --reuid=1000 ls", "setpriv" + kRunAnything},
        {"xvfb-run make test", "xvfb-run" + kRunAnything},
        {"bash5.2", "bash5" + kRunAnything},
    };
    expect_cases(cases, true);
}

TEST(CheckConfinedProgram, EnvWithOnlyAssignmentsHasNothingToRun) {
    EXPECT_EQ(check_line("env A=1 B=2", false), "");
    EXPECT_EQ(check_line("env A=1 B=2", true), "env" + kRunAnything);
}

// Each positional of a prefix program may be the command, so a chain of them has exponentially many
// readings; the memo of argument counts checks every tail once.
TEST(CheckConfinedProgram, ManyReadingsOfOneLineCheckEachTailOnce) {
    std::vector<std::string> args;
    for (int i = 0; i < 200; ++i) {
        args.push_back("-n");
        args.push_back("nice");
    }
    ConfineContext ctx = testing::context(false);
    EXPECT_EQ(check_confined_program("nice", args, ctx), std::nullopt);
    EXPECT_EQ(ctx.seen_arg_counts.size(), 201u);

    args.push_back("sudo");
    ConfineContext fresh = testing::context(false);
    EXPECT_EQ(check_confined_program("nice", args, fresh).value_or(""), "sudo" + kNeverRun);
}

TEST(CheckConfinedProgram, ASeenArgumentCountIsNotCheckedAgain) {
    ConfineContext ctx = testing::context(true);
    ctx.seen_arg_counts.insert(1);
    const std::vector<std::string> args{"-c"};
    EXPECT_EQ(check_confined_program("bash", args, ctx), std::nullopt);
}

}  // namespace
}  // namespace tavlen::agent
