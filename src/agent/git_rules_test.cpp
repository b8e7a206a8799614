#include "agent/confine.hpp"

#include "agent/confine_test_support.hpp"

#include <gtest/gtest.h>

namespace tavlen::agent {
namespace {

using testing::check_line;
using testing::words;

const std::string kRunsAny =
    " can run any command, which isn't allowed while commands are kept inside the project folder "
    "(Settings \u2192 Agent)";
const std::string kMayNotUse =
    ", so commands may not use it while they are kept inside the project folder (Settings \u2192 Agent)";

std::vector<std::string> git_args(std::string_view line) {
    std::vector<std::string> all = words(line);
    return {all.begin() + 1, all.end()};
}

TEST(CheckGitRunsCommands, OptionsAndSubcommandsThatRunPrograms) {
    const std::pair<std::string_view, std::string> cases[] = {
        {"git -c user.name=x commit", "git -c" + kRunsAny},
        {"git -c core.pager=x log", "git -c" + kRunsAny},
        {"git --exec-path=x log", "git --exec-path=x" + kRunsAny},
        {"git clone --config core.hooksPath=x url", "git clone --config" + kRunsAny},
        {"git clone -uc x url", "git clone -c or -u" + kRunsAny},
        {"git clone --template=t url", "git --template" + kRunsAny},
        {"git config user.name X", "git config" + kRunsAny},
        {"git config --unset user.name", "git config" + kRunsAny},
        {"git config set user.name X", "git config" + kRunsAny},
        {"git config core", "git config" + kRunsAny},
        {"git push origin --receive-pack=x", "git --receive-pack=x" + kRunsAny},
        {"git fetch origin --upload-pack=x", "git --upload-pack=x" + kRunsAny},
        {"git fetch ext::sh", "git ext::sh" + kRunsAny},
        {"git ls-remote fd::3", "git fd::3" + kRunsAny},
        {"git submodule foreach ls", "git submodule foreach" + kRunsAny},
        {"git submodule update --exec=x", "git --exec=x" + kRunsAny},
        {"git bisect run make", "git bisect run" + kRunsAny},
        {"git mergetool", "git mergetool" + kRunsAny},
        {"git filter-branch x", "git filter-branch" + kRunsAny},
        {"git init --template=t", "git --template" + kRunsAny},
        {"git rebase -ix make main", "git rebase --exec" + kRunsAny},
        {"git rebase --exec=make main", "git rebase --exec" + kRunsAny},
        {"git grep --open-files-in-pager=less x", "git grep --open-files-in-pager" + kRunsAny},
        {"git grep -nO x", "git grep --open-files-in-pager" + kRunsAny},
        {"git log --exec=x", "git --exec=x" + kRunsAny},
        {"git log --exec-path", "git --exec-path" + kRunsAny},
        // Passing.
        {"git --no-pager -C sub log", ""},
        {"git --git-dir=.git status", ""},
        {"git --git-dir .git --work-tree . status", ""},
        {"git clone -b main url", ""},
        {"git config user.name", ""},
        {"git config --get user.email", ""},
        {"git config --get-regexp alias", ""},
        {"git config get --global user.name", ""},
        {"git config --file x --list", ""},
        {"git grep -e O x", ""},
        {"git rebase -s ours main", ""},
        {"git bisect start", ""},
        {"git --version", ""},
    };
    for (const auto& [line, expected] : cases) {
        EXPECT_EQ(check_git_runs_commands(git_args(line)).value_or(""), expected) << line;
    }
}

TEST(CheckGitCommand, ProtectedPathsNamedByArguments) {
    struct Case {
        std::string_view line;
        bool plain_args_are_paths;
        std::string_view arg;  // "" for no answer
        std::string_view reason;
    };
    const Case cases[] = {
        {"git show HEAD~1:config/.env.production", false, "HEAD~1:config/.env.production", "may contain secrets"},
        {"git show :2:id_ed25519", false, ":2:id_ed25519", "may contain secrets"},
        {"git show :0:.env", false, ":0:.env", "may contain secrets"},
        {"git show HEAD:.env", false, "HEAD:.env", "may contain secrets"},
        {"git show HEAD:./a/../.ssh/id", false, "HEAD:./a/../.ssh/id", "may contain SSH keys"},
        {"git diff -- .ssh/config", false, ".ssh/config", "may contain SSH keys"},
        {"git log -- .git/config", false, ".git/config", "Tavlen never writes inside .git"},
        {"git log -- :(top)/.env", false, ":(top)/.env", "may contain secrets"},
        {"git diff server.pem", true, "server.pem", "may contain secrets"},
        {"git diff server.pem", false, "", ""},
        {"git show HEAD:src/main.rs", false, "", ""},
        {"git log -- src", false, "", ""},
        {"git log -- :!.env", false, "", ""},
        {"git commit -m .env a.txt", true, "", ""},
        {"git fetch https://x/.env", true, "", ""},
        {"git log --format=x:.env", false, "", ""},
        {"git --no-pager", true, "", ""},
    };
    for (const Case& c : cases) {
        auto answer = check_git_command(git_args(c.line), c.plain_args_are_paths);
        EXPECT_EQ(answer ? answer->first : "", c.arg) << c.line;
        EXPECT_EQ(answer ? answer->second : "", c.reason) << c.line;
    }
}

TEST(CheckConfinedProgram, GitRulesRefuseOnlyWithAProjectFolder) {
    const std::pair<std::string_view, std::string> cases[] = {
        {"git -c core.pager=x log", "git -c" + kRunsAny},
        {"git show HEAD~1:config/.env.production", "HEAD~1:config/.env.production: may contain secrets" + kMayNotUse},
        {"/usr/bin/Git diff -- .ssh/config", ".ssh/config: may contain SSH keys" + kMayNotUse},
        {"git diff server.pem", ""},
        {"git status", ""},
    };
    for (const auto& [line, expected] : cases) {
        EXPECT_EQ(check_line(line, true), expected) << line;
        EXPECT_EQ(check_line(line, false), "") << line;
    }
    EXPECT_EQ(check_line("nice git -c x=1 log", true), "git -c" + kRunsAny);
}

}  // namespace
}  // namespace tavlen::agent
