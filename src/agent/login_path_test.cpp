/*
 * Tests the PATH computation with small shell scripts written to a temporary folder in place of a
 * real login shell. The environment comes from a map, so the variables of the machine running the
 * tests do not decide which shell is asked or which folders are expected. Most checks go through
 * compute, which joins the real ask_login_shell to that map; the others use a counting probe or
 * call ask_login_shell directly.
 */
#include "agent/login_path.hpp"

#include <gtest/gtest.h>

#include <map>

#include "testing/git_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::agent {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

EnvLookup lookup_in(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char* name) -> std::optional<std::string> {
        auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

class LoginShellPath : public ::testing::Test {
protected:
    // A stand-in login shell with `body` as its script.
    std::string shell(const std::string& name, const std::string& body) {
        const fs::path path = dir.path() / name;
        tavlen::testing::GitSandbox::write_script(path, "#!/bin/sh\n" + body);
        return path.string();
    }

    std::string compute(std::map<std::string, std::string> env, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
        return compute_login_shell_path(lookup_in(std::move(env)),
                                         [&](const std::string& s) { return ask_login_shell(s, limit); });
    }

    tavlen::testing::TempDir dir;
};

TEST_F(LoginShellPath, MergesTheShellsPathTheProgramsAndTheToolFolders) {
    // /usr/bin is missing here because each input that uses this tail already names it earlier,
    // and a repeat is dropped.
    const std::string tail = ":/opt/homebrew/bin:/usr/local/bin:/bin:/h/.cargo/bin:/h/.local/bin:/h/.bun/bin";
    // The stand-in insists on being asked as a login shell running one command.
    const std::string login = shell("login", "[ \"$1 $2\" = '-l -c' ] && printf '/tools/a:/usr/bin'\n");
    EXPECT_EQ(compute({{"SHELL", login}, {"PATH", "/usr/bin:/tools/b"}, {"HOME", "/h"}}),
              "/tools/a:/usr/bin:/tools/b" + tail);
    // A shell that prints only white space counts as no answer, so the program's own PATH comes
    // first.
    EXPECT_EQ(compute({{"SHELL", shell("blank", "printf '  \\n\\t'\n")}, {"PATH", "/usr/bin"}, {"HOME", "/h"}}),
              "/usr/bin" + tail);
    // "", "." and "b" fall out as not absolute and the second /a as a repeat. The own PATH then
    // adds nothing new.
    EXPECT_EQ(compute({{"SHELL", shell("messy", "printf '/a::.:b:/a:/usr/bin'\n")}, {"PATH", ":/usr/bin:."}, {"HOME", "/h"}}),
              "/a:/usr/bin" + tail);
    // Without HOME the last three folders are built on an empty string and so start at "/".
    EXPECT_EQ(compute({}), "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/.cargo/bin:/.local/bin:/.bun/bin");
}

TEST_F(LoginShellPath, StartsOnlyAnAbsoluteShell) {
    int asked = 0;
    auto probe = [&](const std::string&) -> std::optional<std::string> {
        ++asked;
        return "/from/shell";
    };
    compute_login_shell_path(lookup_in({{"SHELL", "bash"}}), probe);
    compute_login_shell_path(lookup_in({{"SHELL", ""}}), probe);
    compute_login_shell_path(lookup_in({{"SHELL", "/bin/\xff"}}), probe);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(compute_login_shell_path(lookup_in({{"SHELL", "/bin/sh"}}), probe).substr(0, 11), "/from/shell");
}

TEST_F(LoginShellPath, AHangingShellIsKilledAndLeftOut) {
    // The script prints first, so output that arrived before the kill must be discarded too. With
    // exec the sleeper takes over the script's process, and the kill reaches it directly.
    const std::string hanging = shell("hanging", "echo /never; exec sleep 10\n");
    const auto start = Clock::now();
    EXPECT_EQ(ask_login_shell(hanging, std::chrono::milliseconds(300)), std::nullopt);
    // Five seconds lies well above the 300 ms limit and well below the ten seconds of sleep.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(ask_login_shell(dir.path().string() + "/missing"), std::nullopt);
}

}  // namespace
}  // namespace tavlen::agent
