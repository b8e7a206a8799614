/*
 * Starts /bin/sh scripts under a Landlock ruleset and compares what they print with the exact
 * lines expected. Each test first asks landlock_abi() and skips where the kernel offers too
 * little, then hands its rules to confined_run, which builds the ruleset and runs the script
 * through run_process. The rules start from kSystem, without which the shell could not start, and
 * a test adds the folders it wants to probe.
 */
#include "core/landlock.hpp"

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "testing/probes.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::core {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text_file;

// What a child started with `rules` manages; the script reports each try on standard output.
std::string confined_run(const std::vector<PathRule>& rules, const std::string& script) {
    auto ruleset = build_landlock_ruleset(landlock_abi(), rules);
    EXPECT_TRUE(ruleset) << ruleset.error();
    // EXPECT_TRUE does not leave the function, so this return keeps an error from being used as a
    // ruleset; the empty string then fails the caller's comparison too.
    if (!ruleset) return {};
    ProcessRequest request;
    request.program = "/bin/sh";
    request.args = {"-c", script};
    request.environment = {"PATH=/usr/bin:/bin"};
    // Only the descriptor's number goes into the request: `ruleset` still owns it and has to stay
    // alive until run_process has started the child.
    request.landlock_ruleset = ruleset->get();
    auto r = run_process(request);
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->stdout_data : std::string();
}

const std::vector<PathRule> kSystem = {
    {"/usr", PathAccess::ReadRun}, {"/bin", PathAccess::ReadRun}, {"/lib", PathAccess::ReadRun},
    {"/lib64", PathAccess::ReadRun}, {"/etc", PathAccess::ReadRun}, {"/dev/null", PathAccess::Device}};

TEST(Landlock, TheChildReachesOnlyWhatTheRulesGive) {
    if (landlock_abi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
    testing::TempDir dir;
    const fs::path open = dir.path() / "open";
    const fs::path readable = dir.path() / "readable";
    const fs::path closed = dir.path() / "closed";
    write_text_file(open / "a.txt", "open\n");
    write_text_file(readable / "r.txt", "readable\n");
    write_text_file(closed / "secret.txt", "secret\n");
    auto rules = kSystem;
    rules.push_back({open, PathAccess::Full});
    rules.push_back({readable, PathAccess::ReadRun});
    rules.push_back({dir.path() / "missing", PathAccess::Full});  // left out, not an error

    // Each try gets a sh of its own, so a refused redirection ends only that try. Order matters:
    // a.txt is read, then renamed to b.txt, which the later ln and mv take as their source.
    const std::string out = confined_run(
        rules, "cd '" + dir.path().string() + "'; " +
                   "for try in 'echo w > open/new.txt' 'cat open/a.txt' 'mv open/a.txt open/b.txt' "
                   "'cat readable/r.txt' 'echo w > readable/new.txt' 'truncate -s 0 readable/r.txt' "
                   "'cat closed/secret.txt' "
                   "'echo w > closed/new.txt' 'ln open/b.txt closed/l' 'mv open/b.txt closed/b.txt' "
                   "'ls closed' 'echo w >/dev/null'; do "
                   "if sh -c \"$try\" >/dev/null 2>&1; then echo \"yes $try\"; else echo \"no $try\"; fi; done");
    EXPECT_EQ(out,
              "yes echo w > open/new.txt\n"
              "yes cat open/a.txt\n"
              "yes mv open/a.txt open/b.txt\n"
              "yes cat readable/r.txt\n"
              "no echo w > readable/new.txt\n"
              "no truncate -s 0 readable/r.txt\n"
              "no cat closed/secret.txt\n"
              "no echo w > closed/new.txt\n"
              "no ln open/b.txt closed/l\n"
              "no mv open/b.txt closed/b.txt\n"
              "no ls closed\n"
              "yes echo w >/dev/null\n");
    // Checked from the unconfined test process, not by the script's word: the refused move must
    // also have left its source in place.
    EXPECT_FALSE(fs::exists(closed / "new.txt"));
    EXPECT_EQ(read_text(open / "b.txt"), "open\n");
}

TEST(Landlock, TheChildCannotSignalOutsideItsOwnTree) {
    if (landlock_abi() < 6) GTEST_SKIP() << "signal scopes need Landlock ABI 6";
    // Signal 0 delivers nothing and only asks whether sending is permitted. The number is the test
    // process's own, outside the confinement, while $! was started inside it.
    const std::string out = confined_run(kSystem, "if kill -0 " + std::to_string(::getpid()) +
                                                      " 2>/dev/null; then echo reached; else echo refused; fi; "
                                                      "sleep 0 & if kill -0 $! 2>/dev/null; then echo own; fi");
    EXPECT_EQ(out, "refused\nown\n");
}

}  // namespace
}  // namespace tavlen::core
