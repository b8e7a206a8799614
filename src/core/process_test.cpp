#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "testing/probes.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::core {
namespace {

using testing::process_alive;
using testing::read_text;

using namespace std::chrono_literals;

ProcessRequest shell(std::string script) {
    ProcessRequest request;
    request.program = "sh";
    request.search_path = "/usr/bin:/bin";
    request.args = {"-c", std::move(script)};
    request.environment = {"PATH=/usr/bin:/bin"};
    return request;
}

TEST(RunProcess, StandardInputReachesTheChildWhole) {
    auto request = shell("cat; echo done >&2");
    std::string big(3 * 1024 * 1024 + 7, 'x');
    request.stdin_data = big;
    auto r = run_process(request);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->end, ProcessEnd::Exited);
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->stdout_data.size(), big.size());
    EXPECT_FALSE(r->stdout_over_cap);
    EXPECT_EQ(r->stderr_data, "done\n");
}

TEST(RunProcess, WithoutStdinTheChildReadsTheNullDevice) {
    auto r = run_process(shell("wc -c"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_data, "0\n");
}

TEST(RunProcess, OutputIsCappedButReadToItsEnd) {
    struct Case {
        int bytes;
        std::size_t kept;
        bool over;
    };
    for (Case c : {Case{10, 10, false}, Case{11, 10, true}, Case{200000, 10, true}}) {
        auto request = shell("head -c " + std::to_string(c.bytes) + " /dev/zero; exit 3");
        request.output_cap = 10;
        auto r = run_process(request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->stdout_data.size(), c.kept) << c.bytes;
        EXPECT_EQ(r->stdout_over_cap, c.over) << c.bytes;
        EXPECT_EQ(r->exit_code, 3);
    }
}

TEST(RunProcess, TheChildSeesOnlyTheGivenEnvironment) {
    ::setenv("TAVLEN_PARENT_ONLY", "1", 1);
    auto request = shell("env");
    request.environment.push_back("ONE=a b");
    auto r = run_process(request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_data.find("TAVLEN_PARENT_ONLY"), std::string::npos);
    EXPECT_NE(r->stdout_data.find("ONE=a b\n"), std::string::npos);
}

TEST(RunProcess, CopyEnvironmentKeepsOrderAndSkipsUnset) {
    ::setenv("TAVLEN_B", "", 1);
    ::setenv("TAVLEN_A", "x=y", 1);
    ::unsetenv("TAVLEN_NONE");
    EXPECT_EQ(copy_environment({"TAVLEN_B", "TAVLEN_NONE", "TAVLEN_A"}),
              (std::vector<std::string>{"TAVLEN_B=", "TAVLEN_A=x=y"}));
}

TEST(RunProcess, NoDescriptorOfTheParentLeaks) {
    testing::TempDir dir;
    int fd = ::open((dir.path() / "f").c_str(), O_CREAT | O_WRONLY, 0600);  // deliberately inheritable
    ASSERT_GE(fd, 0);
    auto r = run_process(shell("ls /proc/$$/fd"));
    ::close(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_data, "0\n1\n2\n");
}

TEST(RunProcess, WorkingFolderAndSignalDefaults) {
    testing::TempDir dir;
    ::signal(SIGPIPE, SIG_IGN);  // as the program does; the child must not inherit it
    auto request = shell("pwd; grep SigIgn /proc/$$/status | cut -f2");
    request.working_dir = dir.path();
    auto r = run_process(request);
    ASSERT_TRUE(r);
    auto lines = r->stdout_data;
    ASSERT_EQ(lines.substr(0, dir.path().string().size() + 1), dir.path().string() + "\n");
    unsigned long long ignored = std::stoull(lines.substr(dir.path().string().size() + 1), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(RunProcess, StartFailuresCarryTheSystemError) {
    auto missing = shell("true");
    missing.program = "tavlen-no-such-program";
    auto r = run_process(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error_number, ENOENT);

    auto no_dir = shell("true");
    no_dir.working_dir = "/nonexistent/tavlen";
    r = run_process(no_dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error_number, ENOENT);
}

TEST(RunProcess, TimeLimitEndsTheWholeGroup) {
    testing::TempDir dir;
    auto pids = dir.path() / "pids";
    // The child ignores SIGTERM, so only the SIGKILL after the grace period ends it.
    auto request = shell("sleep 60 & echo $! > '" + pids.string() + "'; echo $$ >> '" + pids.string() +
                      "'; trap '' TERM; while :; do sleep 1; done");
    request.time_limit = 300ms;
    request.kill_grace = 200ms;
    auto r = run_process(request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->end, ProcessEnd::TimedOut);
    EXPECT_EQ(r->exit_code, -1);
    std::istringstream in(read_text(pids));
    pid_t pid;
    int count = 0;
    while (in >> pid) {
        ++count;
        EXPECT_FALSE(process_alive(pid)) << pid;
    }
    EXPECT_EQ(count, 2);
}

TEST(RunProcess, StopFlagEndsTheRun) {
    std::atomic<bool> stop{false};
    auto request = shell("sleep 60");
    request.stop = &stop;
    std::thread setter([&] {
        std::this_thread::sleep_for(50ms);
        stop = true;
    });
    auto r = run_process(request);
    setter.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->end, ProcessEnd::Stopped);
}

TEST(RunProcess, ABackgroundHolderOfThePipeDoesNotBlockCollection) {
    auto request = shell("sleep 60 & echo $!; exit 0");
    request.collect_wait = 100ms;
    auto r = run_process(request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->end, ProcessEnd::Exited);
    pid_t holder = std::stoi(r->stdout_data);
    EXPECT_GT(holder, 0);
    ::kill(holder, SIGKILL);
}

TEST(RunProcess, AChildDiesWithTheProcessThatStartedIt) {
    // A go-between process starts a long child, hands over its pid and ends without a word, as a killed
    // program would. This process takes in the orphan, so it sees how the orphan ends.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int link[2];
    ASSERT_EQ(::pipe(link), 0);
    const pid_t between = ::fork();
    ASSERT_GE(between, 0);
    if (between == 0) {
        auto child = spawn_process(shell("exec sleep 300"));
        const pid_t pid = child ? child->pid : -1;
        (void)!::write(link[1], &pid, sizeof pid);
        ::_exit(0);
    }
    ::close(link[1]);
    pid_t orphan = -1;
    ASSERT_EQ(::read(link[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
    ::close(link[0]);
    ASSERT_GT(orphan, 0);
    int status = 0;
    ::waitpid(between, &status, 0);

    // Waits for the orphan, giving up (and ending it) only long after it should have gone.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(orphan, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (reaped == 0) {
        ::kill(orphan, SIGKILL);
        ::waitpid(orphan, &status, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_EQ(reaped, orphan) << "the child outlived its parent";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace tavlen::core
