/*
 * Checks the allow/ask decision by running whole command lines through is_harmless_command and
 * comparing the verdict with a fixed expectation. Two small helpers turn a line of text into the
 * command preview that the function takes, so a new case is usually one more string in a table.
 * The accepted and refused tables work as a pair: many refused lines differ from an accepted one
 * by a single argument, which pins down where the boundary lies. The last test skips the helpers
 * and calls two of the git argument checks directly, one argument or revision piece at a time.
 */
#include "agent/harmless_command.hpp"

#include "agent/confine_test_support.hpp"

#include <gtest/gtest.h>

namespace tavlen::agent {
namespace {

using testing::words;

// The first word becomes the program and the rest its arguments, so "go vet --race" gives "go"
// with {"vet", "--race"}. The line must hold at least one word, because front() and begin() + 1
// are undefined on an empty vector.
storage::ActionPreview command_preview(std::string_view line, std::string cwd = ".") {
    std::vector<std::string> all = words(line);
    return {storage::ActionPreview::Command{all.front(), {all.begin() + 1, all.end()}, std::move(cwd), std::nullopt}};
}

// Nothing is added to the line on the way, so git diff, show, log and blame cases must spell out
// the read guard options themselves.
bool harmless(std::string_view line, std::string cwd = ".") {
    return is_harmless_command(command_preview(line, std::move(cwd)));
}

// Refused cases build on these prefixes so that the appended argument is what gets them refused. A
// bare "git diff" is already refused for lacking the guards and would prove nothing about the
// argument.
constexpr std::string_view kGitRead = "git diff --no-ext-diff --no-textconv";
constexpr std::string_view kGitLog = "git log --no-ext-diff --no-textconv";

TEST(IsHarmlessCommand, KnownToolsWithSafeOptions) {
    const std::string_view lines[] = {
        // Version probes.
        "cargo --version", "python3 -V", "go version", "git version", "java -version", "node -v",
        // cargo.
        "cargo fmt --check", "cargo fmt --all --check -p core", "cargo test -p core -- --nocapture",
        "cargo clippy -- -D warnings", "cargo clippy -- -Dclippy::all", "cargo clippy --all-targets -- -W x -A y_z",
        "cargo build --release --features=a,b", "cargo check -p", "cargo test my_filter -- --exact name",
        // npm and friends.
        "npm test", "npm t", "npm run lint", "npm run-script build -w pkg --if-present", "pnpm run type-check",
        "yarn test name", "bun run check",
        // Python.
        "python3 -m pytest tests/test_api.py::TestX -q", "pytest -xvs", "pytest", "pytest -k expr tests/a_test.py",
        "pytest -kfoo tests", "python -m unittest tests.test_models", "python -m unittest tests/test_x.py",
        "python -m unittest discover -s tests -p test_*.py", "python -m unittest discover tests test*.py .",
        "py -m unittest -v", "python -m unittest discover",
        // TypeScript, .NET, Go, Deno, node, bun.
        "tsc --noEmit", "tsc --noEmit -p tsconfig.app.json", "dotnet test", "dotnet build -c Release --no-restore",
        "dotnet test --filter Category=Unit", "go test ./...", "go vet --race", "go build -tags=x ./cmd/...",
        "deno test", "deno test --filter name src/", "node --test", "node --test src/a.test.mjs",
        "node --test src/test.js", "node -c app.js", "node --check app.js", "bun test", "bun test math",
        "bun test src/math.test.ts", "bun test --bail=3 x.spec.tsx",
        // git reads.
        "git status", "git rev-parse HEAD", "git ls-files", "git diff --no-ext-diff --no-textconv HEAD~1",
        "git show --no-ext-diff --no-textconv HEAD --stat", "git log --no-ext-diff --no-textconv -p main..HEAD",
        "git log --no-ext-diff --no-textconv --submodule=short", "git log --no-ext-diff --no-textconv --diff-merges=off",
        "git blame --no-ext-diff --no-textconv src/main.rs",
    };
    // EXPECT rather than ASSERT keeps the loop going after a failure, and the streamed line tells
    // which command got the wrong verdict.
    for (std::string_view line : lines) EXPECT_TRUE(harmless(line)) << line;
}

TEST(IsHarmlessCommand, AnythingThatCouldChangeWhatRunsOrWhereOutputGoes) {
    // These are std::string, not string_view as in the accepted table, because the git entries are
    // concatenated at run time and a view would dangle once the temporary is gone. Several entries
    // are near misses: "cargo fmt" without --check rewrites sources, "tsc" without --noEmit writes
    // output, and "--bina" is an abbreviation that git would still accept.
    const std::string lines[] = {
        // cargo.
        "cargo", "cargo fmt", "cargo fmt --check src", "cargo fmt --check -- x", "cargo build -- x",
        "cargo test --config x", "cargo test -p --release", "cargo clippy -- -D", "cargo clippy -- -D -x",
        "cargo clippy -- -Dwarn;x", "cargo clippy -- --cap-lints", "cargo run", "cargo install x",
        // npm and friends.
        "npm run deploy", "npm test --script-shell=x", "npm test --node-options -x", "npm run", "npm",
        "pnpm test --watch", "npm test --foo", "npm test data:text/javascript,x", "yarn run lint -x",
        // Python.
        "pytest conftest.py", "pytest @args.txt", "pytest ../x", "pytest -n4", "pytest -p plugin", "pytest /abs",
        "pytest tests/*.py", "python -m unittest mypkg.tests", "python -m unittest discover -s /tmp",
        "python -m unittest discover -s tests -p conf.py", "python -m unittest discover a test_x.py b c",
        "python -m unittest discover -v=1", "python script.py", "python -m pip install x",
        // TypeScript, .NET, Go, Deno, node, bun.
        "tsc", "tsc --noemit false", "tsc -p x", "tsc --noemit --outdir out", "tsc --noemit @args",
        "dotnet run", "dotnet test --filter a;b", "dotnet test -c Re/lease", "dotnet test /p:X=1", "dotnet test @rsp",
        "go test -exec x", "go run .", "go", "go test -o x", "deno test https://x/a.ts", "deno test --allow-all",
        "deno test a:b", "deno run x.ts", "node", "node app.js", "node --test src/a.mjs", "node --test test.ts",
        "node --test -r x a.test.js", "node -c -e", "node -c app.js x", "bun test src/math.ts", "bun test src/*.test.ts",
        "bun test --preload x", "bun x.ts", "bun test --timeout -1",
        // git.
        "git diff", "git push", "git -C x status", "git commit -m x", std::string(kGitRead) + " -a",
        std::string(kGitRead) + " --text", std::string(kGitRead) + " --output=f", std::string(kGitRead) + " --ext",
        std::string(kGitRead) + " --bina", std::string(kGitRead) + " -m", std::string(kGitRead) + " HEAD:src/main.rs",
        std::string(kGitRead) + " HEAD:.env", std::string(kGitRead) + " 1a2b3c4", std::string(kGitRead) + " HEAD^{tree}",
        std::string(kGitRead) + " main...1a2b3c4d", std::string(kGitRead) + " --no-index a b",
        std::string(kGitRead) + " --submodule", std::string(kGitRead) + " --diff-merges=all",
        std::string(kGitRead) + " -- .env", std::string(kGitLog) + " -L1,5:file", std::string(kGitLog) + " -Sfoo",
        std::string(kGitLog) + " -Gfoo", std::string(kGitLog) + " --pickaxe-r", "git log -p", "git status .env",
        // A program named by a path.
        "./node_modules/.bin/tsc --noEmit", "bin\\tsc --noEmit", "/usr/bin/git status",
    };
    for (const std::string& line : lines) EXPECT_FALSE(harmless(line)) << line;
}

TEST(IsHarmlessCommand, WorkingFolderAndPreviewKind) {
    // The command stays the same throughout, so the folder alone decides. A .git component counts
    // at any depth and in any letter case, as "sub/.GIT/hooks" shows. An absolute path is no
    // reason to refuse: /home/dev/project passes, and adding .ssh to it does not.
    EXPECT_FALSE(harmless("cargo build", ".git"));
    EXPECT_FALSE(harmless("cargo build", "sub/.GIT/hooks"));
    EXPECT_FALSE(harmless("cargo build", "/home/dev/project/.ssh"));
    EXPECT_TRUE(harmless("cargo build", "crates/core"));
    EXPECT_TRUE(harmless("cargo build", "/home/dev/project"));

    // No preview at all, and previews of other kinds, must end in asking the user.
    EXPECT_FALSE(is_harmless_command(std::nullopt));
    EXPECT_FALSE(is_harmless_command(storage::ActionPreview{storage::ActionPreview::Patch{}}));
    EXPECT_FALSE(is_harmless_command(storage::ActionPreview{storage::ActionPreview::Commit{"m", {}}}));
}

TEST(GitReadArguments, AbbreviationsAndExceptions) {
    // Git accepts unambiguous prefixes of long options, so "--o" and "--outp=x" must count as
    // --output. A prefix must not catch too much, though: "--ignore-rev=x" names a commit and
    // passes, while "--ignore-revs" shortens the option that reads a file. Values matter too,
    // since "--su=short" passes but "--submodule=log" does not. "--text" is false here because
    // git_args_force_text covers it, and "-nG" shows that a pickaxe letter is found inside a
    // bundle of short options.
    const std::pair<std::string_view, bool> unsafe[] = {
        {"--o", true},           {"--outp=x", true},      {"--ext-diff", true},     {"--textc", true},
        {"--text", false},       {"--ignore-rev=x", false}, {"--ignore-revs", true}, {"--git-dir=x", true},
        {"--work", true},        {"--config-env=a=b", true}, {"--remerge", true},    {"--su=short", false},
        {"--submodule=log", true}, {"--diff-m=cc", false}, {"--diff-merges", true},  {"--stat", false},
        {"-S", true},            {"-nG", true},           {"--", false},            {"S", false},
    };
    for (const auto& [arg, expected] : unsafe) {
        const std::vector<std::string> args{std::string(arg)};
        EXPECT_EQ(git_args_unsafe(args), expected) << arg;
    }

    // An object id can name a blob directly, so hex-looking pieces count as able to show a file.
    // Four digits is git's shortest abbreviation: "abc" passes, while "abcd~1" is caught despite
    // its suffix and "^deadbeef" despite its leading caret. "main@{1}" is a reflog entry and
    // passes, whereas "HEAD^{blob}" uses the peeling form and does not.
    const std::pair<std::string_view, bool> shows_file[] = {
        {"HEAD", false}, {"HEAD~2", false}, {"main@{1}", false}, {"^deadbeef", true}, {"abc", false},
        {"abcd~1", true}, {"v1:x", true}, {"HEAD^{blob}", true}, {".feature", false},
    };
    for (const auto& [piece, expected] : shows_file) EXPECT_EQ(revision_may_show_file(piece), expected) << piece;
}

}  // namespace
}  // namespace tavlen::agent
