/*
 * Checks whole command lines through check_line and compares the objection text, once with a
 * project folder and once without. A second test covers the search for the runner's subcommand by
 * itself.
 */
#include "agent/confine.hpp"

#include "agent/confine_test_support.hpp"

#include <gtest/gtest.h>

namespace tavlen::agent {
namespace {

using testing::check_line;
using testing::kInlineCode;
using testing::kNeverRun;
using testing::kRunAnything;

// One command line with the exact text expected in each of the two modes.
struct RunnerCase {
    std::string_view line;
    std::string confined;      // with a project folder; "" for no objection
    std::string not_confined;  // without one
};

TEST(CheckPackageRunner, TheCommandARunnerRunsIsCheckedAsAProgram) {
    // Programs expected with kNeverRun are refused in both modes, while inline code and
    // kRunAnything programs are refused only with a project folder. In `npx -p sudo eslint .` sudo
    // is a package name, so nothing is refused, but in `npx sudo` it is the command. In `npm exec
    // --foo x -- -c` the `-c` stands after the dashes and is not read as a flag of npm.
    const RunnerCase cases[] = {
        {"npx --call=x", "npx --call" + kInlineCode, ""},
        {"npx -c x", "npx -c" + kInlineCode, ""},
        {"npx -yc x", "npx -c" + kInlineCode, ""},
        {"bunx -c x", "bunx -c" + kInlineCode, ""},
        {"pnpx --shell-mode x", "pnpx --shell-mode" + kInlineCode, ""},
        {"npx --package=doas eslint .", "", ""},
        {"npx -p sudo eslint .", "", ""},
        {"npx --package sudo eslint .", "", ""},
        {"npx sudo", "sudo" + kNeverRun, "sudo" + kNeverRun},
        {"bunx doas", "doas" + kNeverRun, "doas" + kNeverRun},
        {"bun x --foo bar dash", "dash" + kRunAnything, ""},
        {"pnpm dlx --foo bar sh", "sh" + kRunAnything, ""},
        {"pnpm dlx --foo=bar x sh", "", ""},  // the value is attached: x is the command
        {"npx --yes sh", "sh" + kRunAnything, ""},
        {"npx -- fish", "fish" + kRunAnything, ""},
        {"npx --", "", ""},
        {"npm exec -- bash", "bash" + kRunAnything, ""},
        {"npm exec --foo x -- -c", "", ""},
        {"npm exec --foo x y -c z", "npm -c" + kInlineCode, ""},
        {"npm run exec zsh", "zsh" + kRunAnything, ""},
        {"npm run build", "", ""},
        {"bun x", "", ""},
        {"bun x cowsay -e 1", "", ""},
        {"yarn node --eval=x", "node --eval" + kInlineCode, ""},
        {"yarn --silent node -e 1", "node -e" + kInlineCode, ""},
        {"yarn build", "", ""},
        {"yarn dlx sudo", "sudo" + kNeverRun, "sudo" + kNeverRun},
        {"yarn node sudo", "", ""},
    };
    // The line is added to each message because the loop would otherwise not show which case
    // failed.
    for (const RunnerCase& c : cases) {
        EXPECT_EQ(check_line(c.line, true), c.confined) << c.line << " (confined)";
        EXPECT_EQ(check_line(c.line, false), c.not_confined) << c.line << " (not confined)";
    }
}

// The match is on the whole word and the earliest one wins: `exec` at 1 beats `x` at 2, and
// `--exec` does not count.
TEST(RunnerSubcommandPosition, FirstOfXDlxOrExec) {
    const std::vector<std::string> run_exec{"run", "exec", "x"};
    EXPECT_EQ(runner_subcommand_position(run_exec), 1u);
    const std::vector<std::string> none{"install", "--exec"};
    EXPECT_EQ(runner_subcommand_position(none), std::nullopt);
}

}  // namespace
}  // namespace tavlen::agent
